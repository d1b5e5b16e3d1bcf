// Reading the command line and answering a request for help or the version.
#include "command_line.hpp"

#include <cstring>

#include "output.hpp"

namespace {

constexpr const char* usage_spellings[] = {"--help", "-h", "-?", "/?"};
constexpr char version_spelling[] = "--version";

// QUELVANT_VERSION is the project's version, given to this file alone by the build.
constexpr char version_line[] = "quelvant " QUELVANT_VERSION "\n";

constexpr char usage[] =
    "Usage: quelvant\n"
    "Trims a DOS text log to the records of its last days. Run it from the\n"
    "directory that holds quelvant.cfg, which names the log (LOG FILE), the days\n"
    "to keep (NUMBER OF DAYS) and whether to report the count (DEBUG). Every\n"
    "other command line is ignored; a lone --help, -h, -? or /? prints this text\n"
    "and --version the version, and neither opens a file.\n"
    "The manual: man quelvant, or quelvant.txt beside quelvant.exe.\n";

}  // namespace

Request request_of(int argument_count, const char* const arguments[]) {
    if (argument_count != 2) {
        return Request::trim;
    }
    const char* argument = arguments[1];
    for (const char* spelling : usage_spellings) {
        if (std::strcmp(argument, spelling) == 0) {
            return Request::usage;
        }
    }
    return std::strcmp(argument, version_spelling) == 0 ? Request::version : Request::trim;
}

const char* usage_text() {
    return usage;
}

const char* version_text() {
    return version_line;
}

int answer_request(Request request) {
    const char* text = request == Request::usage ? usage_text() : version_text();
    // Nothing was asked but the text: when it cannot be written, the status is all that is left.
    return print_text(text) ? 0 : 1;
}
