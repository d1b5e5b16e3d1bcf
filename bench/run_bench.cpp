// The benchmark: quelvant on generated logs of 1 GiB and 10 MiB, side by side with what a user
// would run instead (`wc -l` as the floor of finding every line, a mawk script doing the same
// purge, plain and made safe, `cat` and `sync` as the cost of rewriting every byte durably) and
// with the floor of a safe trim (finding every line, writing and syncing the kept bytes, dropping
// the old log), and with a minimal safe trim written as one would in C (minimal_trim, built
// beside this program), whose output is checked to be quelvant's. Prints the medians, the ratios
// and quelvant's peak resident memory. Then the shapes real logs take beside the plain one: a
// lone CR or a Ctrl-Z in each line, CR CR LF and LF line ends, each trimmed in rounds with the
// plain log and shown per byte against it, the minimal trim beside them.
//
// usage: run_bench QUELVANT MAKE_SAMPLE_LOG WORK_DIRECTORY [RUNS [SIZE_IN_BYTES...]]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Ends the whole benchmark with status 1 and leaves the files in the work directory as they are.
// Since it never returns, callers may use the value they checked without another branch.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "run_bench: %s\n", message.c_str());
    std::exit(1);
}

// A child's peak resident memory starts at what it shares with this process when forked, so the
// benchmark keeps its own memory small: its blocks are small, and the peak of `true` is shown
// as the floor of the measure.
constexpr std::size_t compare_block_size = 64 * 1024;

// What one command cost. The peak is ru_maxrss as wait4 gives it, which Linux counts in KiB.
struct Measure {
    double seconds;
    double user_seconds;  // of the child and what it waited for
    double system_seconds;
    long peak_kib;
};

// Runs a command with its standard output sent to `output` and waits for it; the time is from
// fork to the end of wait4, the memory is the child's own peak.
Measure run(const std::vector<std::string>& command, const std::string& output,
            const std::string& directory = ".") {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        fail("cannot fork");
    }
    if (child == 0) {
        // The output is opened before the change of directory, so a relative output path is taken
        // from the benchmark's own directory, while a relative command path would be looked up
        // from the new one.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(directory.c_str()) != 0) {
            // The child must leave by _exit: exit would flush the copy of the parent's stdio
            // buffers that it got from fork, and text still waiting there would be printed twice.
            _exit(127);
        }
        // execvp wants a null-terminated array of mutable pointers. They point into the strings of
        // `command`, which must hold at least the program's name.
        std::vector<char*> arguments;
        for (const std::string& argument : command) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        // A name without a slash, such as wc, is searched for in PATH. The call returns only if it
        // failed, so the next line is reached on failure alone.
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        fail("cannot wait for " + command[0]);
    }
    const auto end = std::chrono::steady_clock::now();
    // 127 is what the child above returns for any failure before the command starts. A shell uses
    // the same status for a command it cannot find, so a missing mawk inside `sh -c` is reported
    // here under the name sh.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        fail("cannot run " + command[0] + " (is it installed?)");
    }
    // A command killed by a signal or ending with an error stops the benchmark, because the time
    // of a run that did not do its work would spoil the medians.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(command[0] + " failed (status " + std::to_string(status) + ")");
    }
    // Joins the two parts of a timeval: 1 s and 250000 us give 1.25.
    const auto seconds_of = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return Measure{std::chrono::duration<double>(end - start).count(), seconds_of(usage.ru_utime),
                   seconds_of(usage.ru_stime), usage.ru_maxrss};
}

// Holds the whole file in memory, so it is meant for small files such as quelvant's report. The
// logs go through same_files and count_lines, which work in fixed blocks.
std::string read_whole(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail("cannot read " + path);
    }
    std::string bytes;
    char block[1 << 16];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.append(block, got);
    }
    std::fclose(file);
    return bytes;
}

void write_whole(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // The tests run from left to right: nothing is written without an open file, and the close
    // comes last because it flushes what stdio still holds and may be the first to see a full
    // disk.
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0) {
        fail("cannot write " + path);
    }
}

// Compares two files block by block, without holding a gigabyte in memory.
bool same_files(const std::string& first, const std::string& second) {
    std::FILE* a = std::fopen(first.c_str(), "rb");
    std::FILE* b = std::fopen(second.c_str(), "rb");
    if (a == nullptr || b == nullptr) {
        fail("cannot compare " + first + " with " + second);
    }
    static char block_a[compare_block_size];
    static char block_b[compare_block_size];
    bool same = true;
    for (;;) {
        const std::size_t got_a = std::fread(block_a, 1, sizeof block_a, a);
        const std::size_t got_b = std::fread(block_b, 1, sizeof block_b, b);
        // fread fills its block unless the file ends, so equal files advance in step and a
        // difference in length shows as unequal counts. Testing the counts first also keeps memcmp
        // to bytes that both reads have just delivered.
        if (got_a != got_b || std::memcmp(block_a, block_b, got_a) != 0) {
            same = false;
            break;
        }
        // Both counts are equal here, so zero means that both files ended together without a
        // difference. Two empty files are the same.
        if (got_a == 0) {
            break;
        }
    }
    std::fclose(a);
    std::fclose(b);
    return same;
}

// A fresh copy of the log for one run, durable before the clock starts, so that neither the
// copying nor its write-back is counted.
void fresh_copy(const std::string& from, const std::string& to) {
    // Removing the old name first gives the copy a new file instead of emptying one that is
    // already there.
    unlink(to.c_str());
    const int in = open(from.c_str(), O_RDONLY);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        fail("cannot copy " + from);
    }
    struct stat status;
    if (fstat(in, &status) != 0) {
        fail("cannot stat " + from);
    }
    off_t left = status.st_size;
    // copy_file_range may copy less than it was asked for, so the loop goes on with the rest; the
    // null offsets make it use and advance the positions of both descriptors. A result of 0 counts
    // as a failure, since a source shorter than its stated size would otherwise keep the loop
    // running for ever. An empty log skips it.
    while (left > 0) {
        const ssize_t copied =
            copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (copied <= 0) {
            fail("cannot copy " + from);
        }
        left -= copied;
    }
    if (fsync(out) != 0 || close(out) != 0 || close(in) != 0) {
        fail("cannot copy " + from);
    }
    // fsync covers the copy alone. This also pushes out what earlier commands left dirty, so that
    // its write-back does not compete with the timed command.
    sync();
}

// Counts LF bytes, as `wc -l` does: CR CR LF is one line, a lone CR is none, and a last line
// without LF is not counted. The result later divides times and percentages, so a log needs at
// least one line.
std::uint64_t count_lines(const std::string& path) {
    const int in = open(path.c_str(), O_RDONLY);
    if (in < 0) {
        fail("cannot read " + path);
    }
    static char block[compare_block_size];
    std::uint64_t lines = 0;
    ssize_t got;
    while ((got = read(in, block, sizeof block)) > 0) {
        lines += static_cast<std::uint64_t>(std::count(block, block + got, '\n'));
    }
    close(in);
    return lines;
}

// The purge as a user would write it in awk for logs in this layout: day at columns 3 and 4,
// month at 5 to 8, an empty line judged with the record before it, the window of the last
// `days` days ending on `month`/`day`.
const char awk_script[] = R"(BEGIN {
    split("Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", names, " ")
    split("31 59 90 120 151 181 212 243 273 304 334", offsets, " ")
    for (i = 1; i <= 11; i++) offset[names[i]] = offsets[i]
    split("0 31 59 90 120 151 181 212 243 273 304 334", before, " ")
    today = before[month] + day
    cutoff = today - days
    wrapped = cutoff < 1
    if (wrapped) cutoff += 365
}
$0 != "\r" && $0 != "" {
    d = substr($0, 3, 2) + 0
    m = substr($0, 6, 3)
    if (m in offset) d += offset[m]
    keep = wrapped ? (d > cutoff || d <= today) : (d > cutoff && d <= today)
}
keep
)";

// Takes its values by copy, so sorting leaves the series in the order of the rounds. There must be
// at least one value: {9, 1, 2} gives 2, and {9, 1, 2, 3} gives the mean of 2 and 3, 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// About a tenth of the year's days; the records are spread evenly over them.
constexpr int tenth_days = 36;
// A daily run on a log of a year: all but its oldest days kept, about 97% of the records.
constexpr int most_days = 354;

// The times of one command over the rounds.
struct Series {
    // The three vectors grow together, one entry a round, so the same index means the same round
    // in each. The peak memory is not kept here; callers hold its maximum over the rounds
    // themselves.
    std::vector<double> wall, user, system;
    void add(const Measure& measure) {
        wall.push_back(measure.seconds);
        user.push_back(measure.user_seconds);
        system.push_back(measure.system_seconds);
    }
    double median_wall() const { return median(wall); }
    double median_user() const { return median(user); }
};

struct Result {
    std::uint64_t bytes = 0, records = 0;
    double kept_percent = 0, most_kept_percent = 0;
    Series wc, mawk, cat_sync, remove, kept_tenth, kept_all;
    Series kept_most, floor_tenth, floor_most, mawk_safe;
    Series minimal_tenth, minimal_most, minimal_all;
    long peak_kib_tenth = 0, peak_kib_all = 0, peak_kib_most = 0, peak_kib_true = 0;
    // Under callgrind, on a log of counted_log_size of the same kind.
    double instructions_tenth = 0, instructions_most = 0, instructions_all = 0;
};

std::string size_name(std::uint64_t bytes) {
    char text[32];
    // GiB must be tried first, as a multiple of it is one of MiB too: 1073741824 gives "1 GiB",
    // 10485760 gives "10 MiB", and 1000 fits neither and gives "1000 bytes".
    if (bytes % (1u << 30) == 0) {
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
    } else if (bytes % (1u << 20) == 0) {
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::uint64_t purged_in_report(const std::string& path) {
    const std::string report = read_whole(path);
    const std::string label = "Number of records purged = ";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. A report that opens with anything else stops the benchmark and is shown.
    if (report.rfind(label, 0) != 0) {
        fail("unexpected report: " + report);
    }
    // The conversion starts after the label and stops at the first character that is no digit, so
    // a line end after the number does no harm.
    return std::strtoull(report.c_str() + label.size(), nullptr, 10);
}

// Instructions counted under callgrind, the figure that the machine's load does not move, on a
// log of this size whatever the size timed: a run of a gigabyte would take minutes there.
constexpr std::uint64_t counted_log_size = std::uint64_t{10} << 20;

bool have_valgrind() {
    return std::system("command -v valgrind > /dev/null 2>&1") == 0;
}

// quelvant's instructions a record, start-up included, on a fresh copy of `log` in `directory`
// (whose quelvant.cfg says how much it keeps); 0 where valgrind is missing.
double instructions_a_record(const std::string& quelvant, const std::string& log,
                             const std::string& directory) {
    static const bool valgrind = have_valgrind();
    if (!valgrind) {
        return 0;
    }
    const std::uint64_t records = count_lines(log);
    fresh_copy(log, directory + "/trim.log");
    const std::string counts = directory + "/callgrind.txt";
    run({"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", "--log-file=" + counts,
         quelvant},
        directory + "/report", directory);
    const std::string text = read_whole(counts);
    unlink(counts.c_str());
    unlink((directory + "/trim.log").c_str());
    const std::string label = "Collected : ";
    const std::size_t at = text.find(label);
    if (at == std::string::npos || records == 0) {
        fail("no instruction count in callgrind's output: " + text);
    }
    return static_cast<double>(std::strtoull(text.c_str() + at + label.size(), nullptr, 10)) /
           static_cast<double>(records);
}

// A log of `counted_log_size` bytes of the shape ("" for the plain one) for the counts.
std::string counted_log(const std::string& make_sample_log, const std::string& directory,
                        const std::string& shape) {
    const std::string path = directory + "/counted.log";
    std::vector<std::string> command{make_sample_log};
    if (!shape.empty()) {
        command.push_back("--shape=" + shape);
    }
    for (const std::string& argument :
         {path, std::to_string(counted_log_size), std::string("1"), std::string("365")}) {
        command.push_back(argument);
    }
    run(command, "/dev/null");
    return path;
}

std::string instructions_text(double instructions) {
    if (instructions == 0) {
        return "instructions a record: no valgrind";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f instructions a record", instructions);
    return text;
}

// The minimal trim, built beside this program.
std::string minimal_trim_path() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0) {
        fail("cannot find the minimal trim beside run_bench");
    }
    std::string beside(path, static_cast<std::size_t>(size));
    return beside.substr(0, beside.rfind('/') + 1) + "minimal_trim";
}

// The minimal trim of `log` to the last `days` days ending today, its report to `report`.
Measure run_minimal_trim(const std::string& log, int days, const std::string& report) {
    static const std::string minimal_trim = minimal_trim_path();
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    return run({minimal_trim, log, std::to_string(days), std::to_string(today.tm_mon + 1),
                std::to_string(today.tm_mday)},
               report);
}

// Whether the minimal trim's file and report are quelvant's, checked once a log and window, so
// that the two are held against each other doing the same work.
void check_minimal_trim(const std::string& minimal_log, const std::string& minimal_report,
                        const std::string& quelvant_log, const std::string& quelvant_report,
                        const std::string& what) {
    if (!same_files(minimal_log, quelvant_log) ||
        read_whole(minimal_report) != read_whole(quelvant_report)) {
        fail("the minimal trim's output differs from quelvant's: " + what);
    }
}

void write_config(const std::string& directory, int days) {
    // The result is not looked at, because the directory may be there from before. If it could not
    // be made, writing the configuration into it fails with a message.
    mkdir(directory.c_str(), 0755);
    // The log's name is relative: each run of quelvant has this directory as its working
    // directory, so every setting gets its own trim.log beside its own configuration.
    write_whole(directory + "/quelvant.cfg", "NUMBER OF DAYS = " + std::to_string(days) +
                                                 "\r\nLOG FILE = trim.log\r\nDEBUG = Y\r\n");
}

// One log size: every command once per round, the rounds one after the other, so that a
// change in the machine's load touches all of them alike.
Result bench_size(const std::string& quelvant, const std::string& make_sample_log,
                  const std::string& work, std::uint64_t bytes, int runs) {
    const std::string directory = work + "/" + std::to_string(bytes);
    mkdir(directory.c_str(), 0755);
    const std::string log = directory + "/sample.log";
    std::printf("\nGenerating a %s log (%llu bytes) ...\n", size_name(bytes).c_str(),
                static_cast<unsigned long long>(bytes));
    std::fflush(stdout);
    run({make_sample_log, log, std::to_string(bytes), "1", "365"}, "/dev/null");
    const std::uint64_t records = count_lines(log);

    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    const std::string script = directory + "/purge.awk";
    write_whole(script, awk_script);
    const std::string tenth = directory + "/tenth";
    const std::string most = directory + "/most";
    const std::string all = directory + "/all";
    write_config(tenth, tenth_days);
    write_config(most, most_days);
    write_config(all, 365);
    const std::string floor_log = directory + "/floor.log";
    const std::string floor_new = directory + "/floor.new";
    const std::string safe_log = directory + "/safe.log";
    const std::string awk_arguments = "-v month=" + std::to_string(today.tm_mon + 1) +
                                      " -v day=" + std::to_string(today.tm_mday) +
                                      " -v days=" + std::to_string(tenth_days);
    const std::string copy = directory + "/copy.log";
    const std::string minimal_log = directory + "/minimal.log";
    const std::string minimal_report = directory + "/minimal.report";
    // The minimal trim of the round's fresh copy, checked against quelvant's output in the
    // first round.
    const auto minimal = [&](int days, const std::string& quelvant_directory, Series& series,
                             int round) {
        fresh_copy(log, minimal_log);
        series.add(run_minimal_trim(minimal_log, days, minimal_report));
        if (round == 0) {
            check_minimal_trim(minimal_log, minimal_report, quelvant_directory + "/trim.log",
                               quelvant_directory + "/report",
                               std::to_string(days) + " days of " + size_name(bytes));
        }
        unlink(minimal_log.c_str());
    };
    const std::string awk_output = directory + "/mawk.out";

    Result result;
    std::uint64_t purged_tenth = 0;
    std::uint64_t purged_most = 0;
    // The floor of a safe trim that keeps `kept` bytes, on a fresh copy: every line found, the
    // kept bytes written and synced, the old log dropped by the rename.
    const auto safe_floor = [&](std::uint64_t kept) {
        fresh_copy(log, floor_log);
        const Measure measure =
            run({"sh", "-c",
                 "wc -l '" + floor_log + "' > /dev/null; dd if='" + floor_log + "' of='" +
                     floor_new + "' bs=1M count=" + std::to_string(kept) +
                     " iflag=count_bytes status=none; sync '" + floor_new + "'; mv '" + floor_new +
                     "' '" + floor_log + "'"},
                "/dev/null");
        unlink(floor_log.c_str());
        return measure;
    };
    const auto file_size = [](const std::string& path) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            fail("cannot stat " + path);
        }
        return static_cast<std::uint64_t>(status.st_size);
    };
    for (int round = 0; round < runs; ++round) {
        std::printf("  round %d of %d\n", round + 1, runs);
        std::fflush(stdout);
        result.wc.add(run({"wc", "-l", log}, "/dev/null"));

        unlink(awk_output.c_str());
        sync();
        result.mawk.add(run({"mawk", "-v", "month=" + std::to_string(today.tm_mon + 1), "-v",
                             "day=" + std::to_string(today.tm_mday), "-v",
                             "days=" + std::to_string(tenth_days), "-f", script, log},
                            awk_output));

        unlink(copy.c_str());
        sync();
        const Measure cat = run({"cat", log}, copy);
        const Measure sync_copy = run({"sync", copy}, "/dev/null");
        result.cat_sync.add(Measure{cat.seconds + sync_copy.seconds,
                                    cat.user_seconds + sync_copy.user_seconds,
                                    cat.system_seconds + sync_copy.system_seconds, 0});
        result.remove.add(run({"rm", copy}, "/dev/null"));

        // The minimal trim runs before quelvant in every other round, after it in the others:
        // what a command leaves the file system to do (the blocks of a dropped log) then
        // weighs on both alike.
        const bool minimal_first = round % 2 == 1;
        if (minimal_first) {
            minimal(tenth_days, tenth, result.minimal_tenth, round);
        }
        fresh_copy(log, tenth + "/trim.log");
        const Measure tenth_run = run({quelvant}, tenth + "/report", tenth);
        result.kept_tenth.add(tenth_run);
        result.peak_kib_tenth = std::max(result.peak_kib_tenth, tenth_run.peak_kib);
        purged_tenth = purged_in_report(tenth + "/report");
        if (round == 0 && !same_files(tenth + "/trim.log", awk_output)) {
            fail("the mawk script's output differs from quelvant's");
        }
        result.floor_tenth.add(safe_floor(file_size(tenth + "/trim.log")));
        if (!minimal_first) {
            minimal(tenth_days, tenth, result.minimal_tenth, round);
        }
        unlink((tenth + "/trim.log").c_str());

        fresh_copy(log, safe_log);
        result.mawk_safe.add(run(
            {"sh", "-c",
             "mawk " + awk_arguments + " -f '" + script + "' '" + safe_log + "' > '" + floor_new +
                 "' && sync '" + floor_new + "' && mv '" + floor_new + "' '" + safe_log + "'"},
            "/dev/null"));
        if (round == 0 && !same_files(safe_log, awk_output)) {
            fail("the safe mawk trim's output differs from the plain one's");
        }
        unlink(safe_log.c_str());

        if (minimal_first) {
            minimal(most_days, most, result.minimal_most, round);
        }
        fresh_copy(log, most + "/trim.log");
        const Measure most_run = run({quelvant}, most + "/report", most);
        result.kept_most.add(most_run);
        result.peak_kib_most = std::max(result.peak_kib_most, most_run.peak_kib);
        purged_most = purged_in_report(most + "/report");
        result.floor_most.add(safe_floor(file_size(most + "/trim.log")));
        if (!minimal_first) {
            minimal(most_days, most, result.minimal_most, round);
        }
        unlink((most + "/trim.log").c_str());

        if (minimal_first) {
            minimal(365, all, result.minimal_all, round);
        }
        fresh_copy(log, all + "/trim.log");
        const Measure all_run = run({quelvant}, all + "/report", all);
        result.kept_all.add(all_run);
        result.peak_kib_all = std::max(result.peak_kib_all, all_run.peak_kib);
        if (purged_in_report(all + "/report") != 0 ||
            (round == 0 && !same_files(all + "/trim.log", log))) {
            fail("quelvant did not keep the whole log when all of it is in the window");
        }
        if (!minimal_first) {
            minimal(365, all, result.minimal_all, round);
        }
    }

    const std::string counted = counted_log(make_sample_log, directory, "");
    result.instructions_tenth = instructions_a_record(quelvant, counted, tenth);
    result.instructions_most = instructions_a_record(quelvant, counted, most);
    result.instructions_all = instructions_a_record(quelvant, counted, all);
    unlink(counted.c_str());

    result.bytes = bytes;
    result.records = records;
    result.kept_percent =
        100.0 * static_cast<double>(records - purged_tenth) / static_cast<double>(records);
    result.peak_kib_true = run({"true"}, "/dev/null").peak_kib;
    result.most_kept_percent =
        100.0 * static_cast<double>(records - purged_most) / static_cast<double>(records);

    for (const std::string& path :
         {log, copy, awk_output, script, tenth + "/trim.log", tenth + "/report",
          tenth + "/quelvant.cfg", all + "/trim.log", all + "/report", all + "/quelvant.cfg",
          most + "/trim.log", most + "/report", most + "/quelvant.cfg", floor_log, floor_new,
          safe_log, minimal_log, minimal_report}) {
        unlink(path.c_str());
    }
    rmdir(tenth.c_str());
    rmdir(most.c_str());
    rmdir(all.c_str());
    rmdir(directory.c_str());
    return result;
}

std::uint64_t size_of(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        fail("cannot stat " + path);
    }
    return static_cast<std::uint64_t>(status.st_size);
}

// The shapes of make_sample_log beside its plain one.
const char* const marked_shapes[] = {"lone-cr", "cr-cr-lf", "ctrl-z", "lf-only"};

struct ShapeResult {
    std::string shape;
    std::uint64_t asked = 0;  // the size asked of make_sample_log
    std::uint64_t bytes = 0, records = 0, plain_bytes = 0, plain_records = 0;
    Series trim, plain, minimal;
    long peak_kib = 0, plain_peak_kib = 0;
    double instructions = 0, plain_instructions = 0;  // a record, on counted_log_size
};

// quelvant keeping about 10% of a log of each shape and of the plain log of the same size, in
// rounds, one after the other, so that a change in the machine's load touches both alike. One
// shaped log at a time stands beside the plain one.
std::vector<ShapeResult> bench_shapes(const std::string& quelvant,
                                      const std::string& make_sample_log, const std::string& work,
                                      std::uint64_t bytes, int runs) {
    const std::string directory = work + "/shapes-" + std::to_string(bytes);
    mkdir(directory.c_str(), 0755);
    const std::string plain_log = directory + "/plain.log";
    const std::string shaped_log = directory + "/shaped.log";
    const std::string tenth = directory + "/tenth";
    write_config(tenth, tenth_days);
    std::printf("\nGenerating %s logs of each shape ...\n", size_name(bytes).c_str());
    std::fflush(stdout);
    run({make_sample_log, plain_log, std::to_string(bytes), "1", "365"}, "/dev/null");
    const std::uint64_t plain_records = count_lines(plain_log);
    const auto trim = [&](const std::string& log, Series& series, long& peak_kib) {
        fresh_copy(log, tenth + "/trim.log");
        const Measure measure = run({quelvant}, tenth + "/report", tenth);
        series.add(measure);
        peak_kib = std::max(peak_kib, measure.peak_kib);
    };
    const std::string minimal_log = directory + "/minimal.log";
    const std::string minimal_report = directory + "/minimal.report";
    std::vector<ShapeResult> results;
    for (const char* shape : marked_shapes) {
        run({make_sample_log, std::string("--shape=") + shape, shaped_log, std::to_string(bytes),
             "1", "365"},
            "/dev/null");
        ShapeResult result;
        result.shape = shape;
        result.asked = bytes;
        result.bytes = size_of(shaped_log);
        result.plain_bytes = size_of(plain_log);
        result.records = count_lines(shaped_log);
        result.plain_records = plain_records;
        for (int round = 0; round < runs; ++round) {
            std::printf("  %s, round %d of %d\n", shape, round + 1, runs);
            std::fflush(stdout);
            trim(plain_log, result.plain, result.plain_peak_kib);
            unlink((tenth + "/trim.log").c_str());
            trim(shaped_log, result.trim, result.peak_kib);
            fresh_copy(shaped_log, minimal_log);
            result.minimal.add(run_minimal_trim(minimal_log, tenth_days, minimal_report));
            if (round == 0) {
                check_minimal_trim(minimal_log, minimal_report, tenth + "/trim.log",
                                   tenth + "/report", std::string(shape) + " shape");
            }
            unlink(minimal_log.c_str());
            unlink((tenth + "/trim.log").c_str());
        }
        unlink(shaped_log.c_str());
        const std::string counted = counted_log(make_sample_log, directory, shape);
        result.instructions = instructions_a_record(quelvant, counted, tenth);
        unlink(counted.c_str());
        const std::string counted_plain = counted_log(make_sample_log, directory, "");
        result.plain_instructions = instructions_a_record(quelvant, counted_plain, tenth);
        unlink(counted_plain.c_str());
        results.push_back(result);
    }
    for (const std::string& path :
         {plain_log, shaped_log, tenth + "/report", tenth + "/quelvant.cfg", tenth + "/trim.log",
          minimal_log, minimal_report}) {
        unlink(path.c_str());
    }
    rmdir(tenth.c_str());
    rmdir(directory.c_str());
    return results;
}

void print_shapes(const std::vector<ShapeResult>& results) {
    if (results.empty()) {
        return;
    }
    std::printf(
        "\nThe shapes of a log, about 10%% kept, each in rounds with the plain log of the "
        "same size:\nwall time, its ratio per byte to the plain log's, user time a record, "
        "peak RSS,\ninstructions a record under callgrind on a 10 MiB log of the shape, "
        "start-up included,\nthe ratio to the minimal trim in C of the shape, whose output is "
        "checked to be quelvant's\n");
    for (const ShapeResult& result : results) {
        const double seconds = result.trim.median_wall();
        const double plain = result.plain.median_wall();
        const double per_byte = (seconds / static_cast<double>(result.bytes)) /
                                (plain / static_cast<double>(result.plain_bytes));
        std::printf(
            "  %-9s %-8s %7.3f s  %5.2fx plain per byte  user %5.1f ns a record "
            "(plain %5.1f)  peak RSS %.2f MiB (plain %.2f)  %s (plain %.1f)  %.2fx the "
            "minimal trim in C (%.3f s)\n",
            result.shape.c_str(), size_name(result.asked).c_str(), seconds, per_byte,
            result.trim.median_user() * 1e9 / static_cast<double>(result.records),
            result.plain.median_user() * 1e9 / static_cast<double>(result.plain_records),
            static_cast<double>(result.peak_kib) / 1024,
            static_cast<double>(result.plain_peak_kib) / 1024,
            instructions_text(result.instructions).c_str(), result.plain_instructions,
            seconds / result.minimal.median_wall(), result.minimal.median_wall());
    }
    std::printf("  goal: every shape of 1 GiB or more at most 1.5x the plain log per byte\n");
    for (const ShapeResult& result : results) {
        if (result.asked < (std::uint64_t{1} << 30)) {
            continue;
        }
        const double per_byte =
            (result.trim.median_wall() / static_cast<double>(result.bytes)) /
            (result.plain.median_wall() / static_cast<double>(result.plain_bytes));
        std::printf("  %s, %s: %.2fx, %s\n", size_name(result.asked).c_str(), result.shape.c_str(),
                    per_byte, per_byte <= 1.5 ? "met" : "NOT met");
    }
}

// One line of the table: the median wall time, its range over the rounds, the median user and
// system time of the child, and what follows.
void print_row(const char* command, const Series& series, const std::string& rest) {
    // Gives iterators into the wall times, which are read through when printing, so the series
    // needs at least one round.
    const auto [low, high] = std::minmax_element(series.wall.begin(), series.wall.end());
    std::printf("  %-38s %7.3f s  (%.3f-%.3f)  user %6.3f s  sys %6.3f s  %s\n", command,
                series.median_wall(), *low, *high, series.median_user(), median(series.system),
                rest.c_str());
}

// The format must hold exactly one conversion for a double, and any percent sign to be printed
// must be doubled. Text beyond 63 characters is cut off.
std::string ratio(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void print_table(const std::vector<Result>& results, int runs) {
    std::printf(
        "\nWall time from fork to wait4: median of %d runs (lowest-highest); the child's user and "
        "system\ntime; quelvant's ratios of medians; peak RSS of the child (wait4); quelvant's "
        "instructions\na record under callgrind, start-up included, on a 10 MiB log of the same "
        "kind\n",
        runs);
    for (const Result& result : results) {
        std::printf("\n%s log: %llu bytes, %llu records, %d days kept: %.1f%% of the records\n",
                    size_name(result.bytes).c_str(), static_cast<unsigned long long>(result.bytes),
                    static_cast<unsigned long long>(result.records), tenth_days,
                    result.kept_percent);
        const double wc = result.wc.median_wall();
        const double mawk = result.mawk.median_wall();
        const double cat_sync = result.cat_sync.median_wall();
        const double tenth = result.kept_tenth.median_wall();
        const double all = result.kept_all.median_wall();
        const double most = result.kept_most.median_wall();
        const double records = static_cast<double>(result.records);
        const auto per_record = [&](const Series& series) {
            return ratio("%.1f ns user a record, ", series.median_user() * 1e9 / records);
        };
        print_row("wc -l LOG", result.wc, "");
        print_row("mawk -f purge.awk LOG > OUT", result.mawk, "output equals quelvant's");
        print_row("cat LOG > COPY; sync COPY", result.cat_sync, "");
        print_row("rm COPY", result.remove, "what dropping a log costs the file system");
        print_row("mawk ... LOG > NEW && sync NEW && mv", result.mawk_safe, "the safe mawk trim");
        print_row("floor of a safe trim, 10% kept", result.floor_tenth,
                  "wc -l; dd the kept bytes; sync; mv");
        print_row("floor of a safe trim, 97% kept", result.floor_most,
                  ratio("the same, %.1f%% of the records kept", result.most_kept_percent));
        print_row("minimal safe trim in C, 10% kept", result.minimal_tenth,
                  "blocks, AVX2 line search, writev, fsync, rename");
        print_row("minimal safe trim in C, 97% kept", result.minimal_most,
                  "the same; each output checked to be quelvant's");
        print_row("minimal safe trim in C, all kept", result.minimal_all,
                  "the same, which then writes nothing");
        print_row(
            "quelvant, about 10% kept", result.kept_tenth,
            ratio("%.2fx wc -l, ", tenth / wc) + ratio("%.3fx mawk, ", tenth / mawk) +
                ratio("%.2fx floor, ", tenth / result.floor_tenth.median_wall()) +
                ratio("%.2fx C trim, ", tenth / result.minimal_tenth.median_wall()) +
                per_record(result.kept_tenth) +
                ratio("peak RSS %.2f MiB, ", static_cast<double>(result.peak_kib_tenth) / 1024) +
                instructions_text(result.instructions_tenth));
        print_row(
            "quelvant, about 97% kept", result.kept_most,
            ratio("%.2fx floor, ", most / result.floor_most.median_wall()) +
                ratio("%.2fx C trim, ", most / result.minimal_most.median_wall()) +
                per_record(result.kept_most) +
                ratio("peak RSS %.2f MiB, ", static_cast<double>(result.peak_kib_most) / 1024) +
                instructions_text(result.instructions_most));
        print_row(
            "quelvant, all kept", result.kept_all,
            ratio("%.2fx cat+sync, ", all / cat_sync) + ratio("%.2fx wc -l, ", all / wc) +
                ratio("%.2fx C trim, ", all / result.minimal_all.median_wall()) +
                per_record(result.kept_all) +
                ratio("peak RSS %.2f MiB, ", static_cast<double>(result.peak_kib_all) / 1024) +
                instructions_text(result.instructions_all));
        std::printf("  %-38s peak RSS %.2f MiB, the floor of this measure\n", "true",
                    static_cast<double>(result.peak_kib_true) / 1024);
    }
    std::printf(
        "\nThe project's speed and memory goals, measured on this machine: goals, not a test;\n"
        "a \"NOT met\" line is a figure to look into, not a failed run\n");
    long lowest_peak = results.front().peak_kib_tenth;
    long highest_peak = lowest_peak;
    for (const Result& result : results) {
        lowest_peak = std::min(
            {lowest_peak, result.peak_kib_tenth, result.peak_kib_all, result.peak_kib_most});
        highest_peak = std::max(
            {highest_peak, result.peak_kib_tenth, result.peak_kib_all, result.peak_kib_most});
        if (result.bytes < (std::uint64_t{1} << 30)) {
            continue;
        }
        const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
        const std::string size = size_name(result.bytes);
        const double tenth = result.kept_tenth.median_wall();
        const double all = result.kept_all.median_wall();
        const double wc = result.wc.median_wall();
        const double mawk = result.mawk.median_wall();
        const double cat_sync = result.cat_sync.median_wall();
        std::printf("  %s, 10%% kept, <= 3x wc -l: %.2fx, %s\n", size.c_str(), tenth / wc,
                    verdict(tenth <= 3 * wc));
        std::printf("  %s, 10%% kept, <= 1/5 of mawk: %.3fx, %s\n", size.c_str(), tenth / mawk,
                    verdict(tenth * 5 <= mawk));
        std::printf("  %s, all kept, <= 1.3x cat+sync: %.2fx, %s\n", size.c_str(), all / cat_sync,
                    verdict(all <= 1.3 * cat_sync));
        const double most = result.kept_most.median_wall();
        const double floor_tenth = result.floor_tenth.median_wall();
        const double floor_most = result.floor_most.median_wall();
        const double mawk_safe = result.mawk_safe.median_wall();
        std::printf("  %s, 10%% kept, <= 1.1x the floor of a safe trim: %.2fx, %s\n", size.c_str(),
                    tenth / floor_tenth, verdict(tenth <= 1.1 * floor_tenth));
        std::printf("  %s, 97%% kept, <= 1.1x the floor of a safe trim: %.2fx, %s\n", size.c_str(),
                    most / floor_most, verdict(most <= 1.1 * floor_most));
        std::printf("  %s, nothing to purge, <= 1.5x wc -l: %.2fx, %s\n", size.c_str(), all / wc,
                    verdict(all <= 1.5 * wc));
        std::printf("  %s, 10%% kept, <= 0.25x the safe mawk trim: %.3fx, %s\n", size.c_str(),
                    tenth / mawk_safe, verdict(tenth <= 0.25 * mawk_safe));
        const struct {
            const char* what;
            double quelvant, minimal;
        } against_minimal[] = {
            {"nothing to purge", all, result.minimal_all.median_wall()},
            {"10% kept", tenth, result.minimal_tenth.median_wall()},
            {"97% kept", most, result.minimal_most.median_wall()},
        };
        for (const auto& row : against_minimal) {
            std::printf("  %s, %s, at or under the minimal safe trim in C: %.2fx, %s\n",
                        size.c_str(), row.what, row.quelvant / row.minimal,
                        verdict(row.quelvant <= row.minimal));
        }
        const double records = static_cast<double>(result.records);
        const double worst_user =
            std::max({result.kept_tenth.median_user(), result.kept_most.median_user(),
                      result.kept_all.median_user()}) *
            1e9 / records;
        std::printf("  %s, user time <= 10 ns a record: %.1f ns at most, %s\n", size.c_str(),
                    worst_user, verdict(worst_user <= 10));
    }
    if (results.front().instructions_all > 0) {
        std::printf("  at most 100 instructions a record, 10 MiB, all kept: %.1f, %s\n",
                    results.front().instructions_all,
                    results.front().instructions_all <= 100 ? "met" : "NOT met");
    }
    std::printf("  peak RSS < 8 MiB and within 1 MiB over all runs: %.2f to %.2f MiB, %s\n",
                static_cast<double>(lowest_peak) / 1024, static_cast<double>(highest_peak) / 1024,
                highest_peak < 8 * 1024 && highest_peak - lowest_peak <= 1024 ? "met" : "NOT met");
    std::printf("  peak RSS < 4 MiB and within 0.5 MiB over all runs: %.2f to %.2f MiB, %s\n",
                static_cast<double>(lowest_peak) / 1024, static_cast<double>(highest_peak) / 1024,
                highest_peak < 4 * 1024 && highest_peak - lowest_peak <= 512 ? "met" : "NOT met");
}

std::string absolute(const char* path) {
    // With a null buffer realpath allocates the result itself, so it is copied into a string and
    // then freed. The path must exist, or the benchmark stops.
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) {
        fail(std::string("cannot find ") + path);
    }
    const std::string result = resolved;
    std::free(resolved);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(
            stderr, "usage: %s QUELVANT MAKE_SAMPLE_LOG WORK_DIRECTORY [RUNS [SIZE_IN_BYTES...]]\n",
            argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is no number, which the check for at least one run below turns
    // away. That check matters, since the medians need at least one value.
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    std::vector<std::uint64_t> sizes;
    for (int index = 5; index < argc; ++index) {
        sizes.push_back(std::strtoull(argv[index], nullptr, 10));
    }
    if (sizes.empty()) {
        sizes = {std::uint64_t{1} << 30, std::uint64_t{10} << 20};
    }
    if (runs < 1) {
        fail("RUNS must be at least 1");
    }
    // Must come before the work directory is made absolute, because realpath fails for a path that
    // does not exist. A directory that is already there is fine.
    mkdir(argv[3], 0755);
    // quelvant runs in a directory of its own, so every path is made absolute first.
    const std::string quelvant = absolute(argv[1]);
    const std::string make_sample_log = absolute(argv[2]);
    const std::string work = absolute(argv[3]);
    std::vector<Result> results;
    std::vector<ShapeResult> shapes;
    // Each size is finished, files removed and all, before the next begins. The tables are printed
    // only after the last, so a failure on the way ends the program without them.
    for (const std::uint64_t bytes : sizes) {
        results.push_back(bench_size(quelvant, make_sample_log, work, bytes, runs));
        for (ShapeResult& shape : bench_shapes(quelvant, make_sample_log, work, bytes, runs)) {
            shapes.push_back(shape);
        }
    }
    print_table(results, runs);
    print_shapes(shapes);
    return 0;
}
