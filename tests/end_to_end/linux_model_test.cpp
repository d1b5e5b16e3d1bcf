// The built program on thousands of random configurations and logs, each run in a directory of
// its own under a fixed date, against the model of the rules: its status, what it printed and
// every file it left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "support/command.hpp"
#include "support/rules_model.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace {

// The Linux build's read block: the long shapes reach past it.
constexpr std::size_t read_block_size = 1024 * 1024;
// The count comes from the build as a macro and goes through model_case_count, which gives the
// number of cases the loop makes.
constexpr int standard_cases = QUELVANT_MODEL_STANDARD_CASES;

// Tells a rewritten log from an untouched one even when the bytes are equal: a new file renamed
// over the old one has another inode, and a write in place moves the modification time.
struct FileIdentity {
    ino_t inode;
    std::int64_t modified_seconds;
    long modified_nanoseconds;
};

// A path that cannot be read gives all zeros, so a log that vanished during the run differs from
// the identity taken before it.
FileIdentity identity_of(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return FileIdentity{0, 0, 0};
    }
    return FileIdentity{status.st_ino, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// A set, since directory_iterator gives entries in no fixed order; check_case can then compare it
// with the two names it expects.
std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// What went wrong in one case, or "" when the run did what the model says.
std::string check_case(const ModelCase& input, const std::string& library) {
    // The expectation comes from the input alone, before the program starts, so nothing the run
    // does can influence it.
    const ModelRun expected = model_run(input);
    ScratchDirectory work;
    write_file(work.file("quelvant.cfg"), input.config);
    write_file(work.file("qz.log"), input.log);
    // Has to come after the log is written and before the run: taken earlier, the test's own write
    // would look like a rewrite by the program.
    const FileIdentity before = identity_of(work.file("qz.log"));
    Command command;
    command.words = {QUELVANT_BINARY};
    command.directory = work.path();
    command.timeout = std::chrono::seconds(60);
    preload_faketime(command, library, input.date);
    const CommandResult run = run_command(command);
    // Each check below appends to this text instead of returning, so one report shows every way in
    // which the case went wrong.
    std::string failures;
    // A run that timed out fails even if its status happens to be the expected one.
    if (run.status != expected.status || run.timed_out) {
        failures += "status " + std::to_string(run.status) + (run.timed_out ? " (timed out)" : "") +
                    ", expected " + std::to_string(expected.status) + "\n";
    }
    if (run.output != expected.output) {
        failures += "output \"" + shown_bytes(run.output) + "\", expected \"" +
                    shown_bytes(expected.output) + "\"\n";
    }
    // A run that stops with a message names the file and why on one line of standard error; any
    // other run writes nothing there.
    const bool one_reason_line = run.errors.rfind("quelvant: quelvant.cfg: ", 0) == 0 &&
                                 run.errors.find('\n') == run.errors.size() - 1;
    // The first newline must also be the last byte: in "quelvant: quelvant.cfg: x\n", 26 bytes
    // long, it is found at 25. For empty errors both find and size() - 1 give npos, so there it is
    // the prefix test that makes one_reason_line false.
    if (expected.status == 0 ? !run.errors.empty() : !one_reason_line) {
        failures += "standard error \"" + shown_bytes(run.errors) + "\"\n";
    }
    const std::set<std::string> left = names_in(work.path());
    // Equality of the whole sets catches a missing file as well as an extra one; the log has to
    // remain even when the model expects it to be empty.
    if (left != std::set<std::string>{"quelvant.cfg", "qz.log"}) {
        failures += "files left:";
        for (const std::string& name : left) {
            failures += " " + name;
        }
        failures += "\n";
    }
    // A missing log is read as "" here; the check of the names above has already reported it.
    const std::string log = file_exists(work.file("qz.log")) ? read_file(work.file("qz.log")) : "";
    if (log != expected.log) {
        failures += "log \"" + shown_bytes(log) + "\",\n    expected \"" +
                    shown_bytes(expected.log) + "\"\n";
    }
    if (read_file(work.file("quelvant.cfg")) != input.config) {
        failures += "the configuration changed\n";
    }
    const FileIdentity after = identity_of(work.file("qz.log"));
    // Goes one way only: where the model expects a replacement, the identity is not checked. Where
    // it expects none, this finds a rewrite with equal bytes, which the comparison of the log
    // above cannot see.
    if (!expected.log_replaced &&
        (after.inode != before.inode || after.modified_seconds != before.modified_seconds ||
         after.modified_nanoseconds != before.modified_nanoseconds)) {
        failures += "the log was rewritten, though its bytes stay as they were\n";
    }
    return failures;
}

TEST(LinuxModel, ProgramDoesWhatTheRulesSay) {
    const std::string library = find_faketime_library();
    if (library.empty()) {
        GTEST_SKIP() << "libfaketime is not installed (the faketime package): it sets the date";
    }
    const std::uint32_t first_seed = model_first_seed();
    const int cases = model_case_count(standard_cases);
    int failed = 0;
    int index = 0;
    // Ten failed cases end the loop, so that a broad fault does not flood the report. The index
    // outlives the loop for the summary: if the tenth failure comes at index 41, the loop ends
    // with 42, the number of cases made.
    for (; index < cases && failed < 10; ++index) {
        // Each case depends on its own seed, not on the cases before it: with a first seed of
        // 1000, index 7 is seed 1007, which can be run again alone.
        const std::uint32_t seed = first_seed + static_cast<std::uint32_t>(index);
        const ModelCase input = generate_case(seed, {read_block_size, ""});
        const std::string failures = check_case(input, library);
        if (!failures.empty()) {
            ++failed;
            ADD_FAILURE() << "case of seed " << seed << " (QUELVANT_MODEL_SEED=" << seed
                          << " QUELVANT_MODEL_CASES=1 runs it alone), date " << input.date
                          << "\nconfiguration \"" << shown_bytes(input.config) << "\"\nlog \""
                          << shown_bytes(input.log) << "\"\n"
                          << failures;
        }
    }
    std::printf("%d cases from seed %u, %d failed\n", index, first_seed, failed);
}

}  // namespace
