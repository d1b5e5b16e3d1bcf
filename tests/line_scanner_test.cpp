// The line scanner over small logs read through small blocks: the limit on what it reads, the
// pauses that end its refills early, and the marks it finds with the line ends.
#include "log_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "messages.hpp"
#include "platform/line_marks.hpp"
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

// Random bytes, mostly text, with LFs, CRs and Ctrl-Zs: a line end or a mark in `percent` of
// every hundred bytes, so that some windows hold many and others none.
std::string marked_bytes(std::mt19937& random, std::size_t size, int percent) {
    std::uniform_int_distribution<int> draw(0, 99);
    std::string bytes;
    for (std::size_t index = 0; index < size; ++index) {
        const int kind = draw(random);
        bytes += kind >= percent ? 'a' : "\n\r\x1a\n"[kind % 4];
    }
    return bytes;
}

// The LFs and marks among the first `limit` bytes, one at a time and in the plainest words.
void reference_marks(const std::string& bytes, std::size_t limit, std::vector<int>& line_feeds,
                     std::vector<int>& marks) {
    for (std::size_t index = 0; index < limit; ++index) {
        const bool lone_cr = bytes[index] == '\r' &&
                             (index + 1 == bytes.size() || bytes[index + 1] != '\n');
        if (bytes[index] == '\n') {
            line_feeds.push_back(static_cast<int>(index));
        } else if (lone_cr || bytes[index] == '\x1a') {
            marks.push_back(static_cast<int>(index));
        }
    }
}

// The search of the line ends gives every LF and every mark, by the processor's way and byte by
// byte, at every length around the windows' edges and with the limit short of the bytes or not.
TEST(LineMarksTest, FindsEveryLineFeedAndMark) {
    std::mt19937 random(29);
    for (const int percent : {0, 3, 30, 100}) {
        for (std::size_t size = 0; size <= 300; ++size) {
            const std::string bytes = marked_bytes(random, size, percent);
            for (const std::size_t limit : {size, size / 2, size > 0 ? size - 1 : 0}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(percent) +
                             "% marked, limit " + std::to_string(limit));
                std::vector<int> line_feeds;
                std::vector<int> marks;
                reference_marks(bytes, limit, line_feeds, marks);
                for (const bool bytewise : {false, true}) {
                    std::vector<std::uint16_t> offsets(limit + platform::line_feed_slack);
                    std::vector<platform::MarkWindow> windows(platform::mark_windows(limit) + 1,
                                                              ~platform::MarkWindow{0});
                    bool marked = false;
                    const std::size_t count =
                        bytewise ? platform::find_line_feeds_bytewise(
                                       bytes.data(), size, limit, offsets.data(), windows.data(),
                                       marked)
                                 : platform::find_line_feeds(bytes.data(), size, limit,
                                                             offsets.data(), windows.data(),
                                                             marked);
                    std::vector<int> found_line_feeds(offsets.begin(), offsets.begin() + count);
                    std::vector<int> found_marks;
                    for (std::size_t index = 0; index < limit; ++index) {
                        if ((windows[index / 64] >> index % 64 & 1) != 0) {
                            found_marks.push_back(static_cast<int>(index));
                        }
                    }
                    EXPECT_EQ(found_line_feeds, line_feeds) << (bytewise ? "bytewise" : "");
                    EXPECT_EQ(found_marks, marks) << (bytewise ? "bytewise" : "");
                    EXPECT_EQ(marked, !marks.empty()) << (bytewise ? "bytewise" : "");
                    if (limit % 64 != 0) {
                        EXPECT_EQ(windows[limit / 64] >> limit % 64, 0u) << "bits past the limit";
                    }
                }
            }
        }
    }
}

// Each piece of a log with marks in many lines, LF-only and mixed ends is exact exactly when
// writing its text as DOS text gives back its bytes, over searches, windows and blocks.
TEST(LineScannerTest, PiecesAreExactWhenWritingGivesTheirBytes) {
    std::mt19937 random(2929);
    ScratchDirectory scratch;
    for (const int percent : {1, 4, 15, 60}) {
        const std::string bytes = marked_bytes(random, 12000, percent);
        write_file(scratch.file("log"), bytes);
        for (const std::size_t block_size : {113, 500, 65536}) {
            SCOPED_TRACE(std::to_string(percent) + "% marked, block size " +
                         std::to_string(block_size));
            const int in = open(scratch.file("log").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            std::vector<char> block(block_size);
            LineScanner lines(in, "log", block.data(), block.size());
            std::string text;
            int wrong = 0;
            const auto check = [&](const LinePiece& piece) {
                const std::string own(piece.bytes, piece.size);
                std::string written;
                for (const char byte : own) {
                    if (byte == '\n') {
                        written += "\r\n";
                    } else if (byte != '\r' && byte != '\x1a') {
                        written += byte;
                    }
                }
                if (piece.exact != (written == own) && ++wrong <= 5) {
                    ADD_FAILURE() << "piece at " << piece.log_offset << " of " << piece.size
                                  << " bytes told " << (piece.exact ? "exact" : "not exact");
                }
                text += own;
            };
            do {
                LinePiece piece;
                while (lines.next(piece)) {
                    check(piece);
                }
            } while (lines.refill());
            LinePiece piece;
            if (lines.last_line(piece)) {
                check(piece);
            }
            EXPECT_EQ(text, bytes);
            close(in);
        }
    }
}

// Plain records with a mark now and then, the marks that many bytes apart, each at a place in
// its line that the draw picks: in the line's first bytes, past them, or as the CR of a CR CR LF.
std::string sparsely_marked_records(std::mt19937& random, std::size_t size, std::size_t apart) {
    std::uniform_int_distribution<int> length(10, 120);
    std::uniform_int_distribution<int> place(0, 2);
    std::string bytes;
    std::size_t since_mark = 0;
    while (bytes.size() < size) {
        std::string line = "+ 12 Mar " + std::string(static_cast<std::size_t>(length(random)), 'x');
        since_mark += line.size() + 2;
        if (since_mark >= apart) {
            switch (place(random)) {
                case 0:
                    line[3] = '\x1a';
                    break;
                case 1:
                    line[line.size() / 2 + 4] = '\r';
                    break;
                default:
                    line += '\r';
            }
            since_mark = 0;
        }
        bytes += line + "\r\n";
    }
    return bytes;
}

// The lines that the runs of plain lines hand on, with those that next hands out between the
// runs, are the log's lines, each told marked exactly when it holds a mark, and never one whose
// first bytes hold one: with marks in every window, a few windows apart and further apart than
// a search reaches, at block sizes that cut searches short.
TEST(LineScannerTest, RunsOfPlainLinesTellEachLinesMarks) {
    constexpr std::size_t standing = 8;
    std::mt19937 random(38);
    ScratchDirectory scratch;
    for (const std::size_t apart : {1, 60, 130, 300, 5000}) {
        const std::string bytes = sparsely_marked_records(random, 40000, apart);
        write_file(scratch.file("log"), bytes);
        for (const std::size_t block_size : {500, 65536}) {
            SCOPED_TRACE("marks " + std::to_string(apart) + " bytes apart, block size " +
                         std::to_string(block_size));
            const int in = open(scratch.file("log").c_str(), O_RDONLY);
            ASSERT_GE(in, 0);
            std::vector<char> block(block_size);
            LineScanner lines(in, "log", block.data(), block.size());
            std::string text;
            int wrong = 0;
            const auto check = [&](const char* start, std::size_t size, bool marked,
                                   const char* how) {
                const std::string own(start, size);
                const std::size_t mark = own.find_first_of("\r\x1a");
                const bool holds_mark = mark != own.size() - 2 && mark != std::string::npos;
                const bool told_right =
                    marked == holds_mark && (!marked || std::string(how) == "next" ||
                                             own.find_first_of("\r\x1a") >= standing);
                if (!told_right && ++wrong <= 5) {
                    ADD_FAILURE() << how << ": the line at " << text.size() << " of " << size
                                  << " bytes told " << (marked ? "marked" : "unmarked");
                }
                text += own;
            };
            do {
                for (;;) {
                    std::size_t taken;
                    lines.take_plain_lines(standing + 2, standing, taken,
                                           [&](const char* start, std::size_t size, bool marked) {
                                               check(start, size, marked, "a run");
                                               return true;
                                           });
                    LinePiece piece;
                    if (!lines.next(piece)) {
                        break;
                    }
                    check(piece.bytes, piece.size, piece.unmarked != piece.size, "next");
                }
            } while (lines.refill());
            LinePiece piece;
            if (lines.last_line(piece)) {
                check(piece.bytes, piece.size, piece.unmarked != piece.size, "next");
            }
            EXPECT_EQ(text, bytes);
            close(in);
        }
    }
}

}  // namespace
