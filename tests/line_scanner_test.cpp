// The line scanner over small logs read through small blocks: the limit on what it reads, and the
// pauses that end its refills early.
#include "log_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "messages.hpp"
#include "support/scratch.hpp"

namespace {

// Every piece the scanner hands out, refilling until the log ends for now, at a pause or at its
// end, or until a refill fails.
void scan_all(LineScanner& lines, std::string& text) {
    do {
        LinePiece piece;
        while (lines.next(piece)) {
            text.append(piece.bytes, piece.size);
        }
    } while (lines.refill());
}

// A limit on the bytes read: a log that ends within it reads to its end, one that goes past it
// fails there by the limit's own rule, at every block size.
TEST(LineScannerTest, ReadingPastTheLimitFails) {
    struct Row {
        const char* bytes;
        std::uint64_t limit;
        bool fails;
    };
    const Row rows[] = {
        {"ab\r\ncd\r\n", 8, false},
        {"ab\r\ncd\r\n", 9, false},
        {"ab\r\ncd\r\n", 7, true},
        {"ab\r\ncd\r\n", 0, true},
        {"", 0, false},
    };
    ScratchDirectory scratch;
    for (const Row& row : rows) {
        for (std::size_t block_size = 2; block_size <= 9; ++block_size) {
            SCOPED_TRACE(std::string(row.bytes) + " limited to " + std::to_string(row.limit) +
                         ", block size " + std::to_string(block_size));
            write_file(scratch.file("log"), row.bytes);
            const int in = open(scratch.file("log").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            std::vector<char> block(block_size);
            LineScanner lines(in, "log", block.data(), block.size());
            lines.limit_reads_to(row.limit);
            std::string text;
            scan_all(lines, text);
            EXPECT_EQ(lines.reason().rule, row.fails ? rule::read_limit : nullptr);
            EXPECT_EQ(text, std::string(row.bytes).substr(0, text.size()));
            close(in);
        }
    }
}

// A pause ends the refills as the end of the log would, after the bytes asked for, and the next
// pause lets them go on from there: every byte comes in the end, at every block size.
TEST(LineScannerTest, PausedReadsGoOnWhereTheyStopped) {
    const std::string bytes = "first\r\nsecond line\r\nthird\r\n";
    ScratchDirectory scratch;
    write_file(scratch.file("log"), bytes);
    for (std::size_t block_size = 2; block_size <= 9; ++block_size) {
        for (std::uint64_t step = 1; step <= 7; ++step) {
            SCOPED_TRACE("block size " + std::to_string(block_size) + ", pauses every " +
                         std::to_string(step) + " bytes");
            const int in = open(scratch.file("log").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            std::vector<char> block(block_size);
            LineScanner lines(in, "log", block.data(), block.size());
            std::string text;
            int pauses = 0;
            for (int round = 0; round < 100; ++round) {
                lines.pause_after(step);
                scan_all(lines, text);
                ASSERT_TRUE(lines.reason().ok());
                if (!lines.paused()) {
                    break;
                }
                ++pauses;
            }
            LinePiece piece;
            if (lines.last_line(piece)) {
                text.append(piece.bytes, piece.size);
            }
            EXPECT_EQ(text, bytes);
            EXPECT_GE(pauses, static_cast<int>(bytes.size() / (step + block_size)));
            close(in);
        }
    }
}

}  // namespace
