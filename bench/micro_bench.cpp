// Micro-benchmarks of the inner parts of the pass: finding the log's lines in the read block,
// judging one record, and the whole pass over a log in the page cache written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dos_text.hpp"
#include "pass.hpp"
#include "platform_limits.hpp"
#include "record.hpp"
#include "log_lines.hpp"

namespace {

// 64 MiB of records of the usual layout, the first of them dated 22 December and the days
// running on, one per 1/365 of the file.
const std::string& log_path() {
    // A static local runs its initialiser once, at the first call, so the benchmarks share one log
    // on disk and only the first caller pays for writing it.
    static const std::string path = [] {
        const std::string name = "micro_bench.log";
        const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        constexpr std::size_t bytes = 64u << 20;
        // The fixed seed gives the same bytes in every run of the program. A record takes 40 to
        // 120 bytes: 18 of head, 20 to 100 of filler and the CR LF.
        std::mt19937 random(1);
        std::string log;
        int month = 11;
        int day = 22;
        while (log.size() < bytes) {
            // The slice of the file in which this record starts, at 183859 bytes a slice. When the
            // record's end falls in another slice the date moves on below, so 31 Dec becomes day
            // 32, which turns into 1 Jan.
            const std::size_t next_day = log.size() / (bytes / 365);
            char head[32];
            std::snprintf(head, sizeof head, "+ %2d %s 12:00:00 ", day, months[month]);
            log += head;
            log += std::string(20 + random() % 81, 'x');
            log += "\r\n";
            if (log.size() / (bytes / 365) != next_day && ++day > lengths[month]) {
                day = 1;
                month = (month + 1) % 12;
            }
        }
        // The close belongs to the check, since buffered bytes may meet a write error only then.
        std::FILE* file = std::fopen(name.c_str(), "wb");
        if (file == nullptr || std::fwrite(log.data(), 1, log.size(), file) != log.size() ||
            std::fclose(file) != 0) {
            std::perror(name.c_str());
            std::exit(1);
        }
        return name;
    }();
    return path;
}

void whole_pass(benchmark::State& state, std::int16_t number_of_days) {
    const int in = open(log_path().c_str(), O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    // The log ends on 21 December of the next year.
    const RetentionWindow window = window_ending_on(12, 21, number_of_days);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        // The descriptor outlives the iterations and stands where the last one stopped, so each
        // must rewind it. Scanner, writer and pass are built anew.
        lseek(in, 0, SEEK_SET);
        LineScanner lines(in, "log", read_block, sizeof read_block);
        DosTextWriter writer(out, "/dev/null", write_block, sizeof write_block);
        Pass pass(lines, writer, window);
        benchmark::DoNotOptimize(pass.finish().stops_the_run());
        // Inside the timed loop, so that the output still held in write_block is part of the
        // measured work.
        writer.flush();
        // Counts the position the pass left the input at, so the rate shown is for bytes read,
        // whatever share was kept.
        bytes += static_cast<std::uint64_t>(lseek(in, 0, SEEK_CUR));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    close(in);
    close(out);
}

void BM_PassTenthKept(benchmark::State& state) {
    // 36 of 365 days, or 9.9% of the log.
    whole_pass(state, 36);
}
BENCHMARK(BM_PassTenthKept)->Unit(benchmark::kMillisecond);

void BM_PassAllKept(benchmark::State& state) {
    whole_pass(state, 365);
}
BENCHMARK(BM_PassAllKept)->Unit(benchmark::kMillisecond);

void BM_NextLine(benchmark::State& state) {
    const int in = open(log_path().c_str(), O_RDONLY);
    static char block[platform::stream_block_size];
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        lseek(in, 0, SEEK_SET);
        LineScanner lines(in, "log", block, sizeof block);
        LinePiece piece;
        // Takes all pieces of the loaded block before asking for more; the iteration ends when
        // refill returns false. The byte count here is the sum of the piece sizes, not the file
        // position.
        do {
            while (lines.next(piece)) {
                bytes += piece.size;
            }
        } while (lines.refill());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    close(in);
}
BENCHMARK(BM_NextLine)->Unit(benchmark::kMillisecond);

void BM_RecordDayOfYear(benchmark::State& state) {
    const char* const records[] = {"+ 22 Dec 10:00:00 a", "+  5 Mar 10:00:00 b",
                                   "+ 01 Jan 10:00:00 c", "----------------"};
    // Each record sits in a zeroed buffer of full record capacity. The four cover a plain day, a
    // space-padded one, a zero-padded one and a line without a date.
    char heads[4][record_buffer_capacity] = {};
    for (std::size_t index = 0; index < 4; ++index) {
        std::snprintf(heads[index], sizeof heads[index], "%s", records[index]);
    }
    std::size_t index = 0;
    for (auto _ : state) {
        // The mask walks the heads as 0, 1, 2, 3, 0 and so on; as four is a power of two, this
        // holds even if the index wraps.
        benchmark::DoNotOptimize(record_day_of_year(heads[index++ & 3]));
    }
}
BENCHMARK(BM_RecordDayOfYear);

}  // namespace

BENCHMARK_MAIN();
