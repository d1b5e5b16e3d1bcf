// DOSBox sessions for the tests of the DOS program.
#include "end_to_end/dosbox.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "support/command.hpp"
#include "support/dos_text_model.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace fs = std::filesystem;

namespace {

// A hung program would otherwise hold the whole suite; a session takes seconds.
constexpr std::chrono::seconds session_timeout{300};

bool same_ignoring_case(const std::string& left, const std::string& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
}

constexpr std::size_t screen_columns = 80;

// What SCREEN.COM wrote, as the text that was written to the screen: a line that fills the width
// went on in the next, and the empty lines below the text are none of it.
std::string screen_text(const std::string& dump) {
    std::string text;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        text += line;
        if (line.size() != screen_columns) {
            text += '\n';
        }
    }
    while (text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n') {
        text.pop_back();
    }
    return text == "\n" ? "" : text;
}

}  // namespace

std::string dos_program_missing() {
    if (std::string(QUELVANT_COM).empty() || !fs::exists(QUELVANT_COM)) {
        return "QUELVANT.COM was not built: clang++ or GNU ld is missing";
    }
    if (find_tool("dosbox").empty()) {
        return "dosbox is not installed: it runs the DOS program";
    }
    return "";
}

std::vector<fs::path> dos_matches(const fs::path& root, const std::string& relative) {
    std::vector<fs::path> found{root};
    std::istringstream components(relative);
    std::string component;
    while (std::getline(components, component, '/')) {
        std::vector<fs::path> next;
        for (const fs::path& directory : found) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(directory, error)) {
                if (same_ignoring_case(entry.path().filename().string(), component)) {
                    next.push_back(entry.path());
                }
            }
        }
        found = next;
    }
    return found;
}

// "if errorlevel N" means N or more, so the statuses are tested from the highest down.
std::string recorded_run(const std::string& directory, const std::string& command,
                         const std::string& name) {
    const std::string result = "C:\\RESULTS\\" + name;
    // DOS sends standard error to the console alone: the screen, cleared before the run, keeps it.
    return "cd " + directory + "\n" + "cls\n" + command + " > " + result + ".OUT\n" +
           "if errorlevel 2 goto " + name + "_2\n" + "if errorlevel 1 goto " + name + "_1\n" +
           "echo status 0 > " + result + ".ST\n" + "goto " + name + "_E\n" + ":" + name + "_1\n" +
           "echo status 1 > " + result + ".ST\n" + "goto " + name + "_E\n" + ":" + name + "_2\n" +
           "echo status 2 > " + result + ".ST\n" + ":" + name + "_E\n" + "C:\\SCREEN.COM > " +
           result + ".ERR\n" + "cd \\\n";
}

DosRun read_recorded_run(const fs::path& drive_c, const std::string& name) {
    DosRun run;
    const fs::path results = drive_c / "RESULTS";
    const auto output = dos_matches(results, name + ".OUT");
    const auto status = dos_matches(results, name + ".ST");
    if (output.size() != 1 || status.size() != 1) {
        return run;
    }
    run.output = read_file(output.front());
    const auto screen = dos_matches(results, name + ".ERR");
    if (screen.size() == 1) {
        run.errors = screen_text(read_file(screen.front()));
    }
    int value = -1;
    if (std::sscanf(read_file(status.front()).c_str(), "status %d", &value) == 1) {
        run.ran = true;
        run.status = value;
    }
    return run;
}

DosboxResult run_dosbox(const DosboxSession& session) {
    fs::create_directories(session.drive_c / "RESULTS");
    fs::create_directories(session.home);
    const fs::path configuration = session.home / "dosbox.conf";
    // DOSBox paces a real-mode program at a few thousand cycles a millisecond unless told to run
    // it as fast as the host can.
    write_file(configuration, "[cpu]\ncore=dynamic\ncycles=max\n");
    write_file(session.drive_c / "RUN.BAT", dos_writing_of("@echo off\n" + session.batch));
    fs::copy_file(QUELVANT_DOS_SCREEN, session.drive_c / "SCREEN.COM",
                  fs::copy_options::overwrite_existing);
    Command dosbox;
    dosbox.words = {
        find_tool("dosbox"),    "-noconsole", "-conf",
        configuration.string(), "-c",         "mount c \"" + session.drive_c.string() + "\""};
    if (!session.drive_d.empty()) {
        dosbox.words.insert(dosbox.words.end(),
                            {"-c", "mount d \"" + session.drive_d.string() + "\""});
    }
    dosbox.words.insert(dosbox.words.end(), {"-c", "c:", "-c", "call RUN.BAT", "-c", "exit"});
    // No window and no sound; DOSBox keeps its own settings file under HOME.
    dosbox.environment = {{"SDL_VIDEODRIVER", "dummy"},
                          {"SDL_AUDIODRIVER", "dummy"},
                          {"HOME", session.home.string()}};
    if (!session.fixed_date.empty()) {
        preload_faketime(dosbox, find_faketime_library(), session.fixed_date);
    }
    dosbox.timeout = session_timeout;
    const CommandResult run = run_command(dosbox);
    DosboxResult result{"", run.output + run.errors};
    if (run.timed_out) {
        result.failure = "DOSBox was killed after " + std::to_string(session_timeout.count()) +
                         " seconds:\n" + result.log;
    } else if (run.status != 0) {
        result.failure =
            "DOSBox failed (status " + std::to_string(run.status) + "):\n" + result.log;
    }
    return result;
}
