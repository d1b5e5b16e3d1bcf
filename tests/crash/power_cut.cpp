// The power-cut cases and their run: a disk image, a guest run over it, the write log replayed.
#include "crash/power_cut.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "crash/crash_states.hpp"
#include "crash/disk_examination.hpp"
#include "crash/guest.hpp"
#include "crash/write_log.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/scratch.hpp"
#include "support/tools.hpp"

namespace {

// The guest's clock is set, so the records' dates are fixed and the run purges the same ones
// whenever the test runs.
constexpr char guest_date[] = "2026-06-15";
constexpr char log_directory[] = "/data";
constexpr char log_name[] = "app.log";
constexpr char temporary_name[] = "quelvant.!!!";
constexpr char note_name[] = "quelvant.rep";
constexpr char guest_configuration[] = "NUMBER OF DAYS = 30\r\nLOG FILE = app.log\r\nDEBUG = N\r\n";
constexpr int record_count = 60000;
// Enough for every subset of the writes between two flushes as seen in these runs, which issue
// a handful at a time; a larger group gets this many drawn at random.
constexpr std::size_t subsets_per_flush = 256;
constexpr char image_size[] = "48M";

struct PowerCutLog {
    std::string old_log;
    std::string new_log;
};

// Records in the order a writer appends them: the old ones, from 300 to 100 days back, and the
// recent ones of the last twelve days, inside the 30-day window.
PowerCutLog power_cut_log(LogShape shape) {
    std::tm today{};
    std::sscanf(guest_date, "%d-%d-%d", &today.tm_year, &today.tm_mon, &today.tm_mday);
    today.tm_year -= 1900;
    today.tm_mon -= 1;
    const int old_count =
        shape == LogShape::most_purged ? record_count * 9 / 10 : record_count / 10;
    PowerCutLog log;
    for (int index = 0; index < record_count; ++index) {
        const bool old = index < old_count;
        const int age = old ? 300 - 200 * index / old_count
                            : 12 - 12 * (index - old_count) / (record_count - old_count);
        char time[16];
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", index / 3600 % 24, index / 60 % 60,
                      index % 60);
        const std::string record =
            with_dates("+ {" + std::to_string(age) + "} " + time + " record " +
                           std::to_string(index) + " of the power-cut test\r\n",
                       today);
        log.old_log += record;
        if (!old) {
            log.new_log += record;
        }
    }
    return log;
}

std::string line_after(const std::string& console, const std::string& marker) {
    const std::size_t at = console.find("crash-guest: " + marker);
    if (at == std::string::npos) {
        throw std::runtime_error("the guest never reported \"" + marker + "\"; console:\n" +
                                 console);
    }
    const std::size_t start = at + 13 + marker.size();
    return console.substr(start, console.find_first_of("\r\n", start) - start);
}

// The guest's report: the disk it saw, the mount, the date and quelvant's own result.
void check_guest_report(const std::string& console, const std::string& mount_options) {
    // blklogwrites logs a FUA write as a plain one, so the crash model, which lets the cache lose
    // any write since the last flush, holds only for a disk without FUA; the kernel then turns
    // each FUA into a write and a flush, which the log does show.
    if (line_after(console, "write_cache ") != "write back" || line_after(console, "fua ") != "0") {
        throw std::runtime_error("the guest's disk is not a write-back cache without FUA:\n" +
                                 console);
    }
    const std::string mounted = line_after(console, "mounted ");
    std::istringstream options(mount_options);
    std::string option;
    while (std::getline(options, option, ',')) {
        if (mounted.find(option) == std::string::npos) {
            throw std::runtime_error("the disk was mounted without " + option + ": " + mounted);
        }
    }
    if (line_after(console, "date ") != guest_date) {
        throw std::runtime_error("the guest's clock is not at " + std::string(guest_date));
    }
    const std::string status = line_after(console, "status ");
    const std::size_t begins = console.find("crash-guest: output begins");
    const std::size_t ends = console.find("crash-guest: output ends");
    const std::string output = begins == std::string::npos || ends == std::string::npos
                                   ? "(missing)"
                                   : console.substr(begins + 27, ends - begins - 27);
    if (status != "0" || output.find_first_not_of("\r\n") != std::string::npos) {
        throw std::runtime_error("quelvant ended with status " + status + " and output \"" +
                                 output + "\"");
    }
}

void make_disk(const std::string& directory, const PowerCutLog& log, const std::string& image) {
    const std::string mkfs = find_tool("mkfs.ext4");
    const std::string tree = directory + "/tree";
    std::filesystem::remove_all(tree);
    std::filesystem::create_directories(tree + log_directory);
    write_file(tree + log_directory + "/quelvant.cfg", guest_configuration);
    write_file(tree + log_directory + "/" + log_name, log.old_log);
    std::filesystem::permissions(tree + log_directory + "/" + log_name,
                                 std::filesystem::perms(0644));
    // Whatever the umask of the user who runs the tests: a configuration that others may write
    // is refused.
    std::filesystem::permissions(tree + log_directory + "/quelvant.cfg",
                                 std::filesystem::perms(0644));
    std::filesystem::permissions(tree, std::filesystem::perms(0755));
    std::filesystem::permissions(tree + log_directory, std::filesystem::perms(0755));
    std::filesystem::remove(image);
    // Tables written at once: no lazy initialisation writing in the background of the run.
    const CommandResult made = run_command(
        Command{.words = {mkfs, "-q", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                          "-d", tree, image, image_size},
                .timeout = std::chrono::seconds(120)});
    if (made.status != 0) {
        throw std::runtime_error("mkfs.ext4 failed: " + made.errors);
    }
    // mkfs.ext4 -d gives each file the owner it has here: made by another user than root, the
    // guest's root run would find a configuration of a user it does not know, and refuse it.
    std::string requests;
    for (const std::string& path : {std::string("/"), std::string(log_directory),
                                    std::string(log_directory) + "/quelvant.cfg",
                                    std::string(log_directory) + "/" + log_name}) {
        requests += "set_inode_field " + path + " uid 0\nset_inode_field " + path + " gid 0\n";
    }
    write_file(directory + "/owners.debugfs", requests);
    const CommandResult owned = run_command(
        Command{.words = {find_tool("debugfs"), "-w", "-f", directory + "/owners.debugfs", image},
                .timeout = std::chrono::seconds(60)});
    // debugfs says its version on standard error, and its complaints, whatever its status.
    std::string complaints = owned.errors;
    if (complaints.rfind("debugfs ", 0) == 0) {
        complaints.erase(0, complaints.find('\n') + 1);
    }
    if (owned.status != 0 || complaints.find_first_not_of("\n") != std::string::npos) {
        throw std::runtime_error("debugfs could not give the files to root: " + owned.errors);
    }
}

void tally_state(const StateVerdict& verdict, const CrashState& state, PowerCutTally& tally) {
    ++tally.states;
    if (!verdict.finding.empty()) {
        tally.broken.push_back({state.description, verdict.finding});
        return;
    }
    tally.old_log += verdict.held == LogHeld::old_log;
    tally.new_log += verdict.held == LogHeld::new_log;
    tally.temporary_left += verdict.temporary_present && !verdict.old_log_kept;
    tally.old_log_kept += verdict.old_log_kept;
    tally.e2fsck_repaired += verdict.e2fsck_status != 0;
}

// Every entry replayed on the starting disk must give the disk the guest left, or the log was read
// wrongly or missed writes; that state goes to `state_image`.
void check_replay(const std::vector<DiskEntry>& entries, const std::string& start,
                  const std::string& disk, const std::string& state_image) {
    std::string image = start;
    for (const DiskEntry& entry : entries) {
        apply_entry(entry, image);
    }
    if (image != read_file(disk)) {
        throw std::runtime_error("the write log replayed does not give the disk the guest left");
    }
    write_file(state_image, image);
}

}  // namespace

const std::vector<PowerCutCase>& power_cut_cases() {
    // ext4's defaults; data written back with no order to the journal, where only the program's
    // fsync keeps the new log's data ahead of its name; and both without the flush ext4 makes of
    // a file renamed over another, which a program must not count on.
    static const std::vector<PowerCutCase> cases = {
        {"ordered, most purged", "data=ordered", LogShape::most_purged},
        {"ordered, most kept", "data=ordered", LogShape::most_kept},
        {"writeback, most purged", "data=writeback", LogShape::most_purged},
        {"writeback, most kept", "data=writeback", LogShape::most_kept},
        {"ordered noauto_da_alloc, most purged", "data=ordered,noauto_da_alloc",
         LogShape::most_purged},
        {"ordered noauto_da_alloc, most kept", "data=ordered,noauto_da_alloc", LogShape::most_kept},
        {"writeback noauto_da_alloc, most purged", "data=writeback,noauto_da_alloc",
         LogShape::most_purged},
        {"writeback noauto_da_alloc, most kept", "data=writeback,noauto_da_alloc",
         LogShape::most_kept},
    };
    return cases;
}

std::string run_power_cut_case(const PowerCutCase& power_cut, const std::string& program,
                               const std::string& work_directory, PowerCutTally& tally) {
    DiskTools tools{find_tool("e2fsck"), find_tool("debugfs")};
    if (tools.e2fsck.empty() || tools.debugfs.empty() || find_tool("mkfs.ext4").empty()) {
        return "mkfs.ext4, e2fsck and debugfs are needed (package e2fsprogs)";
    }
    GuestKit kit;
    if (std::string reason = prepare_guest_kit(work_directory + "/guest", kit); !reason.empty()) {
        return reason;
    }
    std::string slug;
    for (const char c : power_cut.name) {
        slug += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    const std::string directory =
        work_directory + "/" + std::filesystem::path(program).filename().string() + "/" + slug;
    std::filesystem::create_directories(directory);
    const PowerCutLog log = power_cut_log(power_cut.shape);
    const GuestBoot boot{
        directory + "/initramfs", directory + "/disk.img", directory + "/writes.log",
        power_cut.mount_options,  log_directory,           std::string(guest_date) + "T12:00:00"};
    write_initramfs(kit, QUELVANT_CRASH_SOURCES "/init", program, boot.initramfs);
    make_disk(directory, log, boot.disk);
    const std::string start = read_file(boot.disk);
    const std::string console = run_guest(kit, boot);
    write_file(directory + "/console.txt", console);
    check_guest_report(console, power_cut.mount_options);

    const std::vector<DiskEntry> entries = read_write_log(boot.write_log);
    for (const DiskEntry& entry : entries) {
        tally.writes += entry.operation == DiskOperation::write;
        tally.flushes += entry.operation == DiskOperation::flush;
        tally.discards += entry.operation == DiskOperation::discard;
    }
    const ExpectedDirectory expected{log_directory, log_name,
                                     log.old_log,   log.new_log,
                                     "100644",      {{"quelvant.cfg", guest_configuration}},
                                     temporary_name, note_name};
    const std::string state_image = directory + "/state.img";
    check_replay(entries, start, boot.disk, state_image);
    tally.last_state_new = examine_disk(tools, state_image, expected).held == LogHeld::new_log;
    for (const CrashState& state : crash_states(entries, subsets_per_flush)) {
        std::string image = start;
        for (const std::size_t index : state.entries) {
            apply_entry(entries[index], image);
        }
        write_file(state_image, image);
        tally_state(examine_disk(tools, state_image, expected), state, tally);
    }
    // The images are large and can be made again; the write log and the console stay for a look.
    std::filesystem::remove(state_image);
    std::filesystem::remove(boot.disk);
    return "";
}

std::string describe(const PowerCutCase& power_cut, const PowerCutTally& tally) {
    std::ostringstream line;
    line << power_cut.name << ": " << tally.writes << " writes, " << tally.flushes << " flushes, "
         << tally.discards << " discards recorded; " << tally.states
         << " crash states: " << tally.old_log << " old log, " << tally.new_log << " new log, "
         << tally.broken.size() << " broken; a stale " << temporary_name << " in "
         << tally.temporary_left << "; the old log kept with its note for the carry-over in "
         << tally.old_log_kept << "; repaired by e2fsck beyond its journal: " << tally.e2fsck_repaired;
    return line.str();
}

void PrintTo(const PowerCutCase& power_cut, std::ostream* out) {
    *out << power_cut.name;
}
