// Judges a crash state: repairable by e2fsck, and then in the log's directory the log, old or
// new, beside the files that were there and at most a leftover temporary file.
#include "crash/disk_examination.hpp"

#include <chrono>
#include <map>
#include <sstream>

#include "support/command.hpp"
#include "support/tools.hpp"

namespace {

// The limit holds for each tool run on its own, so one state may take several times this long: up
// to two e2fsck passes, the listing and a debugfs call for each file read.
constexpr int tool_seconds = 120;

// Both fields stay the text debugfs printed. The mode is later compared as a string with the
// expected one, so "100644" must match digit for digit, file type included.
struct ListedFile {
    std::string mode;
    std::string size;
};

// debugfs "ls -p" prints each entry as "/inode/mode/uid/gid/name/size/".
std::map<std::string, ListedFile> parse_listing(const std::string& listing) {
    // The leading slash makes field 0 empty: "/12/100644/0/0/app.log/345/" splits into "", "12",
    // "100644", "0", "0", "app.log", "345", so the mode is field 2, the name field 5 and the size
    // field 6. Blank or shorter lines are dropped, and so are the directory's own "." and "..".
    std::map<std::string, ListedFile> files;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '/')) {
            fields.push_back(field);
        }
        if (fields.size() >= 7 && fields[5] != "." && fields[5] != "..") {
            files[fields[5]] = {fields[2], fields[6]};
        }
    }
    return files;
}

// Runs one read-only request, as debugfs does without -w. `finding` is written only on failure and
// never cleared, so a caller may pass the same string through several calls and test it once
// afterwards.
std::string debugfs(const DiskTools& tools, const std::string& image, const std::string& request,
                    std::string& finding) {
    const CommandResult run = run_command(Command{.words = {tools.debugfs, "-R", request, image},
                                                  .timeout = std::chrono::seconds(tool_seconds)});
    if (run.status != 0) {
        finding = "debugfs -R \"" + request + "\" failed: " + run.errors;
    }
    return run.output;
}

// Whether `stale` is `whole` as far as it goes, but for blocks not yet written, which read as
// zeros: a temporary file cut off by the power holds no record that the new log lacks.
bool is_part_of(const std::string& stale, const std::string& whole) {
    if (stale.size() > whole.size()) {
        return false;
    }
    // Compared position by position: with the whole "abcdef", a stale "ab" or "a\0c" passes, while
    // "abX" or anything longer than six bytes fails. An empty stale file passes too.
    for (std::size_t index = 0; index < stale.size(); ++index) {
        if (stale[index] != whole[index] && stale[index] != '\0') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Goes from the filesystem to the names, then to the contents, and stops at the first finding that
// rules the state out. `held` stays `neither` until the log's bytes match. The repairs change the
// image, so the caller writes it afresh for each state.
StateVerdict examine_disk(const DiskTools& tools, const std::string& image,
                          const ExpectedDirectory& expected) {
    StateVerdict verdict;
    // First the journal alone, as a mount would recover it; then a full check, whose changes are
    // repairs that a mount would not have made.
    const CommandResult recovery =
        run_command(Command{.words = {tools.e2fsck, "-fy", "-E", "journal_only", image},
                            .timeout = std::chrono::seconds(tool_seconds)});
    // A journal recovery that failed stands in for the full check, so its own output reaches the
    // finding. After a recovery that succeeded, its status is dropped and only the full check's is
    // kept.
    const CommandResult check =
        recovery.timed_out || recovery.status >= 4
            ? recovery
            : run_command(Command{.words = {tools.e2fsck, "-fy", image},
                                  .timeout = std::chrono::seconds(tool_seconds)});
    verdict.e2fsck_status = check.status;
    // 4 and above: errors left uncorrected, or e2fsck itself failed.
    if (check.timed_out || check.status >= 4) {
        verdict.finding = "e2fsck -fy ended with status " + std::to_string(check.status) + ":\n" +
                          check.output + check.errors;
        return verdict;
    }
    const auto files =
        parse_listing(debugfs(tools, image, "ls -p " + expected.path, verdict.finding));
    if (!verdict.finding.empty()) {
        return verdict;
    }
    std::string unexpected;
    for (const auto& [name, file] : files) {
        // The note and the temporary file are allowed but not required. The note's contents are
        // not read.
        bool known = name == expected.log_name || name == expected.temporary_name ||
                     name == expected.note_name;
        for (const UntouchedFile& untouched : expected.untouched) {
            known = known || name == untouched.name;
        }
        if (!known) {
            unexpected += " " + name;
        }
    }
    if (!unexpected.empty()) {
        verdict.finding = expected.path + " holds files it did not hold before:" + unexpected;
        return verdict;
    }
    verdict.temporary_present = files.count(expected.temporary_name) != 0;
    const std::string temporary =
        verdict.temporary_present
            ? debugfs(tools, image, "cat " + expected.path + "/" + expected.temporary_name,
                      verdict.finding)
            : "";
    // All three conditions are needed: without the note, a whole old log under the temporary name
    // is judged as a stale file and must be part of the new log.
    verdict.old_log_kept = verdict.temporary_present && files.count(expected.note_name) != 0 &&
                           temporary == expected.old_log;
    if (verdict.temporary_present && !verdict.old_log_kept &&
        !is_part_of(temporary, expected.new_log)) {
        verdict.finding +=
            "the stale " + expected.temporary_name + " holds bytes that are not the new log's";
        return verdict;
    }
    for (const UntouchedFile& untouched : expected.untouched) {
        // The listing is asked first, so debugfs is not sent to read a file that is absent.
        // Appending to the finding keeps a read error that debugfs has already put there.
        if (!files.count(untouched.name) ||
            debugfs(tools, image, "cat " + expected.path + "/" + untouched.name, verdict.finding) !=
                untouched.bytes) {
            verdict.finding += expected.path + "/" + untouched.name + " is missing or changed";
            return verdict;
        }
    }
    const auto log = files.find(expected.log_name);
    if (log == files.end()) {
        verdict.finding = "the log is missing";
        return verdict;
    }
    const std::string bytes =
        debugfs(tools, image, "cat " + expected.path + "/" + expected.log_name, verdict.finding);
    // This also catches a failed read of the temporary file, which may have passed as an empty
    // part of the new log.
    if (!verdict.finding.empty()) {
        return verdict;
    }
    // Once the old log is kept under the temporary name, the log's own name must hold the new one;
    // the old log in both places falls through to the finding below.
    if (bytes == expected.old_log && !verdict.old_log_kept) {
        verdict.held = LogHeld::old_log;
    } else if (bytes == expected.new_log) {
        verdict.held = LogHeld::new_log;
    } else {
        // Tells an empty file from one that has its length but only zeros, such as "4096 zero
        // bytes", where the size reached the disk and the data did not.
        const std::string held = bytes.empty() ? "nothing"
                                 : bytes.find_first_not_of('\0') == std::string::npos
                                     ? std::to_string(bytes.size()) + " zero bytes"
                                     : std::to_string(bytes.size()) + " bytes";
        verdict.finding = "the log holds " + held + ", neither the old log (" +
                          std::to_string(expected.old_log.size()) + " bytes) nor the new one (" +
                          std::to_string(expected.new_log.size()) + " bytes)";
        return verdict;
    }
    // `held` is already set here, so a log with the right bytes and the wrong mode has both a held
    // log and a finding; callers counting good states must look at the finding first.
    if (log->second.mode != expected.log_mode) {
        verdict.finding =
            "the log has mode " + log->second.mode + " instead of " + expected.log_mode;
    }
    return verdict;
}
