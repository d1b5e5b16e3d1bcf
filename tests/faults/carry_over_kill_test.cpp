// A run killed at each call of its replacement and its carry-over in turn, beside writers that
// its leases hold while they open the log and writers that keep appending, and then one normal
// run; and likewise the run that finishes the carry-over of a run cut off in it: no record that
// any writer wrote may be lost or kept twice, and nothing may be left beside the log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults/harness.hpp"
#include "faults/writers.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

// The calls of the replacement and the carry-over that a kill is put before, as strace names
// them; those this machine lacks are marked optional.
constexpr const char* swept_calls =
    "fcntl,flock,renameat2,?rename,?renameat,?unlink,unlinkat,fsync,fdatasync,write,pread64,read,"
    "lseek,openat,close,?fstat,?newfstatat,?statx,fchown,fchmod,flistxattr";

// Whether a writer opens the log while the run holds its leases.
enum class HeldWriter { none, one };

struct WritersSetUp {
    const char* name;
    HeldWriter held;
    int busy_writers;  // each appending a record by open, write and close, then pausing
    int busy_pause_microseconds;
    int rename_delay_microseconds;  // how long the run is held at the exchange's entry
    RecordText text = RecordText::numbered;
};

// The held writer writes this many records over about a second, through the one open of the log
// that waited at the lease.
constexpr int held_records = 100;
constexpr useconds_t held_pause_microseconds = 10000;

const WritersSetUp set_ups[] = {
    {"a held writer beside a busy one", HeldWriter::one, 1, 2000, 300000},
    {"three busy writers", HeldWriter::none, 3, 1000, 100000},
    // What the held writer adds to the old log and what the busy one appends to the new log
    // meanwhile are the same lines: only what a run noted of its progress tells them apart, never
    // their text.
    {"a held writer beside a busy one, both repeating the same lines", HeldWriter::one, 1, 2000,
     300000, RecordText::repeated},
};

void PrintTo(const WritersSetUp& row, std::ostream* out) {
    *out << row.name;
}

// A kill before the `index`th call named `call` (counted from the start of the run).
struct KillPoint {
    std::string call;
    int index;
};

std::string shown(const KillPoint& point) {
    return point.call + " #" + std::to_string(point.index);
}

// The name and the result of a traced call, from a line of strace -f: "PID name(...) = result".
struct TracedCall {
    std::string name;
    std::string line;
};

// strace pads the process number to a column, so the name starts after the blanks that follow it.
std::optional<TracedCall> traced_call(const std::string& line) {
    const std::size_t blank = line.find(' ');
    const std::size_t name = line.find_first_not_of(' ', blank);
    const std::size_t open = line.find('(', name);
    // A call that another process's interrupted (its run and its guard are traced together) is
    // counted where it starts, not again where it is resumed.
    if (name == std::string::npos || open == std::string::npos || line[name] == '-' ||
        line[name] == '+' || line[name] == '<') {
        return std::nullopt;
    }
    return TracedCall{line.substr(name, open - name), line.substr(name)};
}

// A lease asked for while a writer holds the log open is refused and asked for again: however
// often a run asks, of a stretch of such refusals the first, the last and every `retry_stride`th
// are swept. Between two refusals the run looks at /proc (which processes write the log, which
// wait for its lock), as many calls as the machine has processes: those looks change nothing and
// are not swept, so that the sweep's length does not grow with the machine's load.
constexpr int retry_stride = 40;

bool is_lease_call(const TracedCall& call) {
    return call.line.find("F_SETLEASE") != std::string::npos;
}

bool is_refused(const TracedCall& call) {
    return call.line.find(" = -1 ") != std::string::npos;
}

// The descriptor a call is made on, or that it returned where `returned`; -1 where none shows.
int descriptor_of(const TracedCall& call, bool returned) {
    const std::size_t at = returned ? call.line.rfind(" = ") : call.name.size() + 1;
    if (at == std::string::npos || at + (returned ? 3 : 0) >= call.line.size()) {
        return -1;
    }
    const char* digits = call.line.c_str() + at + (returned ? 3 : 0);
    return *digits >= '0' && *digits <= '9' ? std::atoi(digits) : -1;
}

// Whether the call is part of a look at /proc: an open or a stat of a path there, or a read or
// close of what such an open gave. `proc_files` holds the descriptors open on /proc.
bool looks_at_proc(const TracedCall& call, std::vector<int>& proc_files) {
    if (call.line.find("\"/proc") != std::string::npos) {
        if (call.name == "openat" && !is_refused(call)) {
            proc_files.push_back(descriptor_of(call, true));
        }
        return true;
    }
    if (call.name != "read" && call.name != "close") {
        return false;
    }
    const auto found = std::find(proc_files.begin(), proc_files.end(), descriptor_of(call, false));
    if (found == proc_files.end()) {
        return false;
    }
    if (call.name == "close") {
        proc_files.erase(found);
    }
    return true;
}

// Where a sweep's kill points start in an undisturbed run's trace: at its first lease, or at its
// first look at its configuration, where the program's own calls start after the loader's.
enum class SweptFrom { first_lease, configuration };

// Every call of an undisturbed run's trace from `from` on, as kill points.
std::vector<KillPoint> kill_points_of(const std::string& trace,
                                      SweptFrom from = SweptFrom::first_lease) {
    std::vector<TracedCall> calls;
    for (const std::string& line : lines_without_newlines(trace)) {
        if (std::optional<TracedCall> call = traced_call(line)) {
            calls.push_back(*call);
        }
    }
    // For each call, where the next lease call stands (calls.size() where none does).
    std::vector<std::size_t> next_lease(calls.size() + 1, calls.size());
    for (std::size_t at = calls.size(); at-- > 0;) {
        const bool lease_next = at + 1 < calls.size() && is_lease_call(calls[at + 1]);
        next_lease[at] = lease_next ? at + 1 : next_lease[at + 1];
    }
    std::map<std::string, int> counted;
    std::vector<KillPoint> points;
    std::vector<int> proc_files;
    bool leased = false;
    bool started = false;
    int stretch = 0;  // how many refusals in a row, each the same as the one before it
    const TracedCall* last_refusal = nullptr;
    for (std::size_t at = 0; at < calls.size(); ++at) {
        const TracedCall& call = calls[at];
        const int index = ++counted[call.name];
        const bool lease = is_lease_call(call);
        leased = leased || lease;
        started = started || (from == SweptFrom::first_lease
                                  ? leased
                                  : call.line.find("\"quelvant.cfg\"") != std::string::npos);
        if (looks_at_proc(call, proc_files) || !started) {
            continue;
        }
        if (!lease || !is_refused(call)) {
            stretch = 0;
            last_refusal = nullptr;
            points.push_back({call.name, index});
            continue;
        }
        stretch = last_refusal != nullptr && last_refusal->line == call.line ? stretch + 1 : 0;
        last_refusal = &call;
        const std::size_t next = next_lease[at];
        const bool refused_again = next < calls.size() && calls[next].line == call.line;
        if (stretch == 0 || !refused_again || stretch % retry_stride == 0) {
            points.push_back({call.name, index});
        }
    }
    return points;
}

// The call that a killed run's trace shows last: the one the kill came before.
std::string last_call(const std::string& trace) {
    std::string last;
    for (const std::string& line : lines_without_newlines(trace)) {
        if (std::optional<TracedCall> call = traced_call(line)) {
            last = call->line.substr(0, 70);
        }
    }
    return last;
}

// Waits, a minute at the most, until `process` is in the system call `number`; false once it has
// ended instead.
bool reaches_system_call(pid_t process, long number) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (in_system_call(process, number)) {
            return true;
        }
        std::string state;
        try {
            state = read_file("/proc/" + std::to_string(process) + "/stat");
        } catch (const std::exception&) {
            return false;
        }
        const std::size_t end = state.rfind(')');
        if (end == std::string::npos || end + 2 >= state.size() || state[end + 2] == 'Z' ||
            state[end + 2] == 'X') {
            return false;
        }
        usleep(2000);
    }
    return false;
}

// Whether `process` is held in its open of the log, looked at for a quarter of a second.
bool held_in_open(pid_t process) {
    for (int look = 0; look < 125; ++look) {
        if (in_system_call(process, SYS_openat)) {
            return true;
        }
        usleep(2000);
    }
    return false;
}

// The names in `directory` besides the log and the configuration.
std::vector<std::string> left_beside(const std::string& directory) {
    std::vector<std::string> left;
    DIR* listed = opendir(directory.c_str());
    if (listed == nullptr) {
        return {"(cannot list " + directory + ")"};
    }
    while (const dirent* entry = readdir(listed)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "qz.log" && name != "quelvant.cfg") {
            left.push_back(name);
        }
    }
    closedir(listed);
    return left;
}

// What one round left: the killed run and the normal run after it, and the writers' records.
struct Round {
    std::string failure;  // why the round could not be played as set up; empty when it was
    int killed_status = -1;
    std::string killed_at;  // the last call of the killed run's trace: the one killed at its entry
    bool held_writer_held = false;
    int next_status = -1;
    std::string next_output;
    std::vector<int> written;
    Tally counted;
    bool log_records_kept = false;
    std::vector<std::string> left;
    double seconds = 0;  // how long the round took, both runs and the writers
    int replays = 0;     // how often it was played again for a shortened lease-break time
};

// The strace options for one round: the run held at the exchange, so that writers open the log
// meanwhile, and killed before the call `kill` when one is given.
std::vector<std::string> round_wrapper(const WritersSetUp& row,
                                       const std::optional<KillPoint>& kill,
                                       const std::string& trace) {
    const std::string delay =
        "inject=renameat2:delay_enter=" + std::to_string(row.rename_delay_microseconds);
    std::vector<std::string> wrapper = {
        find_tool("strace"), "-f", "-o", trace, "-e", std::string("trace=") + swept_calls};
    if (!kill.has_value()) {
        wrapper.insert(wrapper.end(), {"-e", delay + ":when=1"});
        return wrapper;
    }
    const std::string at = ":signal=SIGKILL:when=" + std::to_string(kill->index);
    if (kill->call == "renameat2") {
        // One injection per call: the first exchange is both held and killed.
        wrapper.insert(wrapper.end(),
                       {"-e", kill->index == 1 ? delay + at : "inject=renameat2" + at});
        return wrapper;
    }
    wrapper.insert(wrapper.end(), {"-e", delay + ":when=1", "-e", "inject=" + kill->call + at});
    return wrapper;
}

// The strace options for a run that is killed before the call `kill` when one is given, and held
// nowhere.
std::vector<std::string> round_wrapper_without_delay(const std::optional<KillPoint>& kill,
                                                     const std::string& trace) {
    std::vector<std::string> wrapper = {
        find_tool("strace"), "-f", "-o", trace, "-e", std::string("trace=") + swept_calls};
    if (kill.has_value()) {
        wrapper.insert(
            wrapper.end(),
            {"-e", "inject=" + kill->call + ":signal=SIGKILL:when=" + std::to_string(kill->index)});
    }
    return wrapper;
}

// Far longer than a round takes: a run held by a writer waits a quarter of the lease-break time at
// the most.
constexpr std::chrono::seconds round_timeout{60};

// A log of a few dozen records, some of them purged, which the pass reads in one block.
const SampleLog round_log = sample_log(60);

Round play_round_once(const WritersSetUp& row, const std::optional<KillPoint>& kill,
                      const std::string& trace) {
    Round round;
    ScratchDirectory work;
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, round_log.before);
    const int held_number = row.busy_writers;

    Writers busy(path, row.busy_writers, Append::whole, 0, row.busy_pause_microseconds, row.text);
    Command killed_run = quelvant_in(work.path(), round_wrapper(row, kill, trace));
    killed_run.timeout = round_timeout;
    StartedCommand run(killed_run);
    // A run killed early may have ended before it is seen; its status tells how it ended.
    const pid_t program = traced_program(run.pid());
    pid_t held = -1;
    if (row.held == HeldWriter::one) {
        // At the exchange the run holds both leases: the held writer's open waits at the old
        // log's. A run killed before it never gets there, and the writer opens the log as it is.
        const bool at_exchange = program > 0 && reaches_system_call(program, SYS_renameat2);
        held = start_kept_open_writer(path, held_records, held_pause_microseconds,
                                      Opened::by_the_writer, held_number, row.text);
        if (held < 0) {
            round.failure = "cannot start the held writer";
            return round;
        }
        round.held_writer_held = at_exchange && held_in_open(held);
    }
    const CommandResult killed = run.finish();
    round.killed_status = killed.status;
    if (file_exists(trace)) {
        round.killed_at = last_call(read_file(trace));
    } else {
        round.failure = "strace left no trace: status " + std::to_string(killed.status) +
                        (killed.timed_out ? ", timed out" : "") + ", errors \"" + killed.errors +
                        "\"";
    }
    if (held >= 0 && !ended_well(held)) {
        round.failure = "the held writer failed";
    }
    round.written = busy.stop();
    round.written.resize(static_cast<std::size_t>(row.busy_writers));
    if (busy.failed()) {
        round.failure = "a busy writer could not append";
    }
    if (row.held == HeldWriter::one) {
        round.written.push_back(held_records);
    }

    Command next_run = quelvant_in(work.path());
    next_run.timeout = round_timeout;
    const CommandResult next = run_command(next_run);
    if (killed.timed_out || next.timed_out) {
        round.failure += std::string(round.failure.empty() ? "" : "; ") +
                         (killed.timed_out ? "the killed run timed out" : "the next run timed out");
    }
    round.next_status = next.status;
    round.next_output = next.output + next.errors;
    round.counted = row.text == RecordText::numbered
                        ? tally(read_file(path), round.written)
                        : tally_repeated(read_file(path), round.written);
    round.log_records_kept = round.counted.others == round_log.after;
    round.left = left_beside(work.path());
    return round;
}

// The kernel's lease-break time, which the lease-break test sets to a second for a while; 0 when
// it cannot be read.
int lease_break_seconds() {
    try {
        return std::stoi(read_file("/proc/sys/fs/lease-break-time"));
    } catch (const std::exception&) {
        return 0;
    }
}

// A run follows the old log for a quarter of the lease-break time at the most: shorter than the
// held writer takes, it ends the carry-over while the writer still writes. A round during which
// another test shortened it is played again, three times at the most.
constexpr int shortest_lease_break_seconds = 8;

Round play_round(const std::function<Round()>& play_once) {
    Round round;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int before = lease_break_seconds();
        const auto started = std::chrono::steady_clock::now();
        // Played on a thread of its own: what goes wrong in it is the round's failure.
        try {
            round = play_once();
        } catch (const std::exception& error) {
            round = Round{};
            round.failure = error.what();
        }
        round.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        round.replays = attempt;
        if (before >= shortest_lease_break_seconds &&
            lease_break_seconds() >= shortest_lease_break_seconds) {
            return round;
        }
    }
    round.failure = "the kernel's lease-break time stayed below " +
                    std::to_string(shortest_lease_break_seconds) + " s";
    return round;
}

// Each kill point's round, played `parallel_rounds` at a time.
constexpr int parallel_rounds = 6;

std::vector<Round> play_rounds(
    const std::vector<KillPoint>& points, const ScratchDirectory& traces,
    const std::function<Round(const KillPoint& point, const std::string& trace)>& play_once) {
    std::vector<Round> rounds(points.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> players;
    for (int player = 0; player < parallel_rounds; ++player) {
        players.emplace_back([&] {
            for (std::size_t at = next++; at < points.size(); at = next++) {
                const std::string trace = traces.file("killed-" + std::to_string(at));
                rounds[at] = play_round([&] { return play_once(points[at], trace); });
            }
        });
    }
    for (std::thread& player : players) {
        player.join();
    }
    return rounds;
}

// What a sweep found, summed over its rounds, by writer; and the rounds that lost records.
struct WriterSums {
    long long written = 0;
    long long lost = 0;
    long long doubled = 0;
    long long out_of_order = 0;
};

struct SweepSums {
    std::vector<WriterSums> writers;
    WriterSums all;
    int killed = 0;
    int held = 0;
    int replays = 0;
    double longest_round_seconds = 0;
    std::string losing;  // a line for each round that lost or doubled records or left files
};

// Checks one round, `where` naming its kill point, and adds it to the sums. The held writer, when
// there is one, is the last.
void check_round(const WritersSetUp& row, const Round& round, const std::string& where,
                 SweepSums& sums) {
    EXPECT_TRUE(round.killed_status == 128 + SIGKILL || round.killed_status == 0)
        << where << ": status " << round.killed_status;
    sums.killed += round.killed_status == 128 + SIGKILL ? 1 : 0;
    sums.held += round.held_writer_held ? 1 : 0;
    sums.replays += round.replays;
    sums.longest_round_seconds = std::max(sums.longest_round_seconds, round.seconds);
    EXPECT_EQ(round.next_status, 0) << where << ": " << round.next_output;
    EXPECT_EQ(round.counted.lost, 0) << where;
    EXPECT_EQ(round.counted.doubled, 0) << where;
    EXPECT_EQ(round.counted.broken, 0) << where << ": \"" << round.counted.first_broken << "\"";
    EXPECT_TRUE(round.log_records_kept) << where << ": the log's own records are not those kept";
    EXPECT_TRUE(round.left.empty()) << where << ": left " << testing::PrintToString(round.left);
    if (row.held == HeldWriter::one && row.text == RecordText::numbered) {
        EXPECT_EQ(round.counted.each.back().out_of_order, 0) << where;
    }
    sums.all.lost += round.counted.lost;
    sums.all.doubled += round.counted.doubled;
    std::string lost_here;
    if (row.text == RecordText::repeated && (round.counted.lost > 0 || round.counted.doubled > 0)) {
        lost_here = " lost " + std::to_string(round.counted.lost) + ", doubled " +
                    std::to_string(round.counted.doubled) + " of " +
                    std::to_string(round.counted.appended) + ";";
    }
    for (std::size_t writer = 0; writer < sums.writers.size(); ++writer) {
        const WriterTally& own = round.counted.each[writer];
        WriterSums& sum = sums.writers[writer];
        sum.written += round.written[writer];
        sums.all.written += round.written[writer];
        sum.lost += own.lost;
        sum.doubled += own.doubled;
        sum.out_of_order += own.out_of_order;
        if (own.lost > 0 || own.doubled > 0) {
            lost_here += " writer " + std::to_string(writer) + " lost " + std::to_string(own.lost) +
                         ", doubled " + std::to_string(own.doubled) + " of " +
                         std::to_string(round.written[writer]) + ";";
        }
    }
    if (!lost_here.empty() || !round.left.empty()) {
        sums.losing += "\n[ counted  ]     " + where + ":" + lost_here +
                       (round.left.empty() ? "" : " left " + testing::PrintToString(round.left));
    }
}

void print_sums(const WritersSetUp& row, std::size_t points, const SweepSums& sums) {
    std::printf(
        "[ counted  ] %s: %zu kill points swept, %d runs killed, the held writer held at "
        "the lease in %d rounds; the longest round %.1f s, %d rounds played again\n",
        row.name, points, sums.killed, sums.held, sums.longest_round_seconds, sums.replays);
    if (row.text == RecordText::repeated) {
        std::printf(
            "[ counted  ]   the writers' %lld records, by line: %lld lost, %lld duplicated\n",
            sums.all.written, sums.all.lost, sums.all.doubled);
    }
    for (std::size_t writer = 0; writer < sums.writers.size() && row.text == RecordText::numbered;
         ++writer) {
        const WriterSums& sum = sums.writers[writer];
        const bool held = row.held == HeldWriter::one && writer + 1 == sums.writers.size();
        std::printf(
            "[ counted  ]   writer %zu (%s): %lld records written, %lld lost, %lld "
            "duplicated, %lld out of order\n",
            writer, held ? "held" : "busy", sum.written, sum.lost, sum.doubled, sum.out_of_order);
    }
    std::printf("[ counted  ]   kill points that lost or doubled records or left files:%s\n",
                sums.losing.empty() ? " none" : sums.losing.c_str());
}

// Whether the undisturbed run held the log by its lease: where the kernel or the file system
// gives none, the run follows the old log without, and nothing holds a writer.
bool leased(const std::string& trace) {
    for (const std::string& line : lines_without_newlines(trace)) {
        if (line.find("F_SETLEASE, F_RDLCK)") != std::string::npos && line.ends_with(" = 0")) {
            return true;
        }
    }
    return false;
}

class KilledReplacement : public testing::TestWithParam<WritersSetUp> {};

// Kills the run before each call in turn from its first lease to its end, and runs it again
// normally once every writer has finished: each writer's records are all in the log once, whole,
// beside the log's own records that the rules keep, and only the log and the configuration are
// left; where their records repeat the same lines, each line is there as often as they wrote it.
// The held writer's records stay in its order. A busy writer's record that its lease held
// reaches the old log while its later ones go to the new one, and a run that finishes an earlier
// run's carry-over appends it after them: that order is counted, not asserted.
TEST_P(KilledReplacement, NextRunLosesNoWritersRecord) {
    const WritersSetUp& row = GetParam();
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    ScratchDirectory traces;
    const Round undisturbed =
        play_round([&] { return play_round_once(row, std::nullopt, traces.file("undisturbed")); });
    ASSERT_EQ(undisturbed.failure, "");
    const std::string trace = read_file(traces.file("undisturbed"));
    if (!leased(trace)) {
        GTEST_SKIP() << "the run is given no lease on the log here (by the kernel or the file "
                        "system), and nothing holds a writer";
    }
    ASSERT_EQ(undisturbed.killed_status, 0) << undisturbed.next_output;
    if (row.held == HeldWriter::one) {
        ASSERT_TRUE(undisturbed.held_writer_held) << "the held writer's open did not wait";
    }
    const std::vector<KillPoint> points = kill_points_of(trace);
    ASSERT_GT(points.size(), 10U) << "too few calls after the first lease:\n" << trace;

    const std::vector<Round> rounds =
        play_rounds(points, traces, [&](const KillPoint& point, const std::string& killed_trace) {
            return play_round_once(row, point, killed_trace);
        });
    SweepSums sums;
    sums.writers.resize(static_cast<std::size_t>(row.busy_writers) +
                        (row.held == HeldWriter::one ? 1 : 0));
    check_round(row, undisturbed, "no kill", sums);
    for (std::size_t at = 0; at < rounds.size(); ++at) {
        const Round& round = rounds[at];
        const std::string where = shown(points[at]) + " (killed at " + round.killed_at + ")";
        if (!round.failure.empty()) {
            ADD_FAILURE() << where << ": " << round.failure;
            continue;
        }
        check_round(row, round, where, sums);
    }
    print_sums(row, points.size(), sums);
}

INSTANTIATE_TEST_SUITE_P(CarryOver, KilledReplacement, testing::ValuesIn(set_ups), NamedAfterRow());

}  // namespace

namespace {

// The sweep of the run that finishes a cut-off carry-over: the first run is held at its exchange
// while the held writer's open waits at its lease, and killed once that writer writes the old
// log, which it goes on writing; the second run, which carries the rest over while the writers
// still write, is killed before each of its own calls in turn, from its first look at its
// configuration to its end; a third runs normally once every writer has finished.
const WritersSetUp resume_set_up = {"the resume of a run cut off in its carry-over",
                                    HeldWriter::one, 1, 2000, 300000};

// How long the held writer writes the old log before the first run is killed.
constexpr useconds_t writing_before_the_cut_microseconds = 200000;

Round play_resume_round_once(const std::optional<KillPoint>& kill, const std::string& trace) {
    const WritersSetUp& row = resume_set_up;
    Round round;
    ScratchDirectory work;
    const std::string path = work.file("qz.log");
    write_file(work.file("quelvant.cfg"), sample_configuration("qz.log"));
    write_file(path, round_log.before);

    Writers busy(path, row.busy_writers, Append::whole, 0, row.busy_pause_microseconds);
    Command first_run = quelvant_in(
        work.path(), {find_tool("strace"), "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                      "inject=renameat2:delay_enter=" +
                          std::to_string(row.rename_delay_microseconds) + ":when=1"});
    first_run.timeout = round_timeout;
    StartedCommand cut(first_run);
    const pid_t program = traced_program(cut.pid());
    const bool at_exchange = program > 0 && reaches_system_call(program, SYS_renameat2);
    const pid_t held = start_kept_open_writer(path, held_records, held_pause_microseconds,
                                              Opened::by_the_writer, row.busy_writers);
    if (held < 0) {
        round.failure = "cannot start the held writer";
        return round;
    }
    round.held_writer_held = at_exchange && held_in_open(held);
    // Once the exchange lets the held writer's open go, it writes the old log.
    for (int look = 0; look < 5000 && in_system_call(held, SYS_openat); ++look) {
        usleep(1000);
    }
    usleep(writing_before_the_cut_microseconds);
    if (program > 0) {
        ::kill(program, SIGKILL);
    }
    const CommandResult first = cut.finish();
    if (first.status != 128 + SIGKILL || !file_exists(work.file(temporary_name))) {
        round.failure = "the first run was not cut off in its carry-over: status " +
                        std::to_string(first.status) + ", left " +
                        testing::PrintToString(left_beside(work.path()));
    }

    Command resume = quelvant_in(work.path(), round_wrapper_without_delay(kill, trace));
    resume.timeout = round_timeout;
    const CommandResult resumed = run_command(resume);
    round.killed_status = resumed.status;
    round.killed_at = file_exists(trace) ? last_call(read_file(trace)) : "";
    if (!ended_well(held)) {
        round.failure += round.failure.empty() ? "the held writer failed" : "";
    }
    round.written = busy.stop();
    round.written.resize(static_cast<std::size_t>(row.busy_writers));
    round.written.push_back(held_records);
    if (busy.failed()) {
        round.failure += round.failure.empty() ? "a busy writer could not append" : "";
    }

    Command next_run = quelvant_in(work.path());
    next_run.timeout = round_timeout;
    const CommandResult next = run_command(next_run);
    if (resumed.timed_out || next.timed_out) {
        round.failure += round.failure.empty() ? "a run timed out" : "";
    }
    round.next_status = next.status;
    round.next_output = next.output + next.errors;
    round.counted = tally(read_file(path), round.written);
    round.log_records_kept = round.counted.others == round_log.after;
    round.left = left_beside(work.path());
    return round;
}

class KilledResume : public testing::Test {};

TEST_F(KilledResume, RunAfterItCarriesTheRestOnce) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const WritersSetUp& row = resume_set_up;
    ScratchDirectory traces;
    const Round undisturbed = play_round(
        [&] { return play_resume_round_once(std::nullopt, traces.file("undisturbed")); });
    ASSERT_EQ(undisturbed.failure, "");
    const std::string trace = read_file(traces.file("undisturbed"));
    if (!leased(trace)) {
        GTEST_SKIP() << "the run is given no lease on the log here (by the kernel or the file "
                        "system), and nothing holds a writer";
    }
    ASSERT_EQ(undisturbed.killed_status, 0) << undisturbed.next_output;
    ASSERT_TRUE(undisturbed.held_writer_held) << "the held writer's open did not wait";
    const std::vector<KillPoint> points = kill_points_of(trace, SweptFrom::configuration);
    ASSERT_GT(points.size(), 10U) << "too few calls in the resume:\n" << trace;

    const std::vector<Round> rounds =
        play_rounds(points, traces, [](const KillPoint& point, const std::string& killed_trace) {
            return play_resume_round_once(point, killed_trace);
        });
    SweepSums sums;
    sums.writers.resize(static_cast<std::size_t>(row.busy_writers) + 1);
    check_round(row, undisturbed, "no kill", sums);
    for (std::size_t at = 0; at < rounds.size(); ++at) {
        const Round& round = rounds[at];
        const std::string where = shown(points[at]) + " (killed at " + round.killed_at + ")";
        if (!round.failure.empty()) {
            ADD_FAILURE() << where << ": " << round.failure;
            continue;
        }
        check_round(row, round, where, sums);
    }
    print_sums(row, points.size(), sums);
}

}  // namespace
