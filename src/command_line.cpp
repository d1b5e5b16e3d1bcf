// Reading the command line and answering a request for help or the version.
#include "command_line.hpp"

#include <cstring>

#include "output.hpp"
#include "platform_limits.hpp"

namespace {

using platform::Stream;

constexpr const char* usage_spellings[] = {"--help", "-h", "-?", "/?"};
constexpr const char* dry_run_spellings[] = {"--dry-run", "-n"};
constexpr char version_spelling[] = "--version";

// QUELVANT_VERSION is the project's version, given to this file alone by the build.
constexpr char version_line[] = "quelvant " QUELVANT_VERSION "\n";

// The usage text in its parts; the host fills in its option marks and where its manual is.
constexpr char usage_start[] =
    "Usage: quelvant [--dry-run | -n]\n"
    "       quelvant --help | -h | -? | /?\n"
    "       quelvant --version\n"
    "Trims a DOS text log to the records of its last days. Run it from the\n"
    "directory that holds quelvant.cfg, which names the log (LOG FILE), the days\n"
    "to keep (NUMBER OF DAYS) and whether to report the count (DEBUG).\n"
    "  --dry-run, -n  read the configuration and the whole log, print what a run\n"
    "                 would keep and purge, and change nothing\n"
    "  --help         print this text; --version prints the version\n"
    "Any other word that starts with ";
constexpr char usage_middle[] =
    " stops the program with status 2\n"
    "before it opens a file; words that do not are ignored.\n"
    "The manual: ";
constexpr char usage_end[] = ".\n";

template <std::size_t count>
bool is_one_of(const char* word, const char* const (&spellings)[count]) {
    for (const char* spelling : spellings) {
        if (std::strcmp(word, spelling) == 0) {
            return true;
        }
    }
    return false;
}

bool looks_like_option(const char* word) {
    const char* marks = platform::capabilities.option_marks;
    return word[0] != '\0' && std::memchr(marks, word[0], std::strlen(marks)) != nullptr;
}

bool print_usage(Stream stream) {
    return print_text(stream, usage_start) &&
           print_text(stream, platform::capabilities.option_marks_in_words) &&
           print_text(stream, usage_middle) &&
           print_text(stream, platform::capabilities.manual_place) && print_text(stream, usage_end);
}

}  // namespace

CommandLine read_command_line(int argument_count, const char* const arguments[]) {
    bool usage = false;
    bool version = false;
    bool dry_run = false;
    for (int index = 1; index < argument_count; ++index) {
        const char* word = arguments[index];
        if (is_one_of(word, usage_spellings)) {
            usage = true;
        } else if (std::strcmp(word, version_spelling) == 0) {
            version = true;
        } else if (is_one_of(word, dry_run_spellings)) {
            dry_run = true;
        } else if (looks_like_option(word)) {
            return {Request::unknown_option, word};
        }
    }
    if (usage) {
        return {Request::usage};
    }
    if (version) {
        return {Request::version};
    }
    return {dry_run ? Request::dry_run : Request::trim};
}

const char* version_text() {
    return version_line;
}

int answer_request(const CommandLine& command_line) {
    // Nothing was asked but the text: when it cannot be written, the status is all that is left.
    switch (command_line.request) {
        case Request::usage:
            return print_usage(Stream::output) ? 0 : 1;
        case Request::version:
            return print_text(Stream::output, version_text()) ? 0 : 1;
        case Request::unknown_option:
            // Nothing can be said of a failed write to standard error; the status says it all.
            print_usage(Stream::error);
            print_text(Stream::error, "quelvant: unknown option '");
            print_text(Stream::error, command_line.unknown_option);
            print_text(Stream::error, "'\n");
            return 2;
        case Request::trim:
        case Request::dry_run:
            break;
    }
    return 0;
}
