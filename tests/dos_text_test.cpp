// Reading the configuration's DOS text and writing the log's, through small blocks, so that every
// line end, CR and Ctrl-Z also falls on a block boundary somewhere.
#include "dos_text.hpp"

#include <fcntl.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace {

struct OpenFile {
    explicit OpenFile(const std::string& path, int flags = O_RDONLY)
        : descriptor(open(path.c_str(), flags, 0600)) {
        if (descriptor < 0) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~OpenFile() { close(descriptor); }
    int descriptor;
};

// Every line piece the reader gives, for each block size from 1 to 9.
std::vector<std::string> read_pieces(const std::string& bytes, std::size_t capacity,
                                     std::size_t block_size) {
    ScratchDirectory scratch;
    write_file(scratch.file("text"), bytes);
    OpenFile file(scratch.file("text"));
    std::vector<char> block(block_size);
    DosTextReader reader(file.descriptor, block.data(), block.size());
    std::vector<std::string> pieces;
    std::vector<char> line(capacity);
    std::size_t length;
    while (reader.read_line(line.data(), line.size(), length)) {
        EXPECT_EQ(line[length], '\0');
        pieces.emplace_back(line.data(), length);
    }
    return pieces;
}

TEST(DosTextReaderTest, LinesAsTheDosConventionGivesThem) {
    const struct {
        const char* name;
        std::string bytes;
        std::size_t capacity;
        std::vector<std::string> pieces;
    } rows[] = {
        {"cr lf line ends", "ab\r\ncd\r\n", 60, {"ab\n", "cd\n"}},
        {"lf line ends", "ab\ncd\n", 60, {"ab\n", "cd\n"}},
        {"empty lines", "\r\n\r\nx\r\n", 60, {"\n", "\n", "x\n"}},
        {"a lone cr is dropped", "a\rb\r\n\r\r\r\n", 60, {"ab\n", "\n"}},
        {"ctrl-z ends the text",
         "ab\r\ncd\x1a"
         "ef\r\n",
         60,
         {"ab\n", "cd"}},
        {"ctrl-z first",
         "\x1a"
         "ab\r\n",
         60,
         {}},
        {"no newline at the end", "ab\r\ncd", 60, {"ab\n", "cd"}},
        {"a nul byte is text", std::string("a\0b\r\n", 5), 60, {std::string("a\0b\n", 4)}},
        {"long lines come in pieces", "abcdefgh\r\nij\r\n", 4, {"abc", "def", "gh\n", "ij\n"}},
        {"a piece ends just before the newline", "abc\r\n", 4, {"abc", "\n"}},
        {"an empty file", "", 60, {}},
    };
    for (const auto& row : rows) {
        for (std::size_t block_size = 1; block_size <= 9; ++block_size) {
            SCOPED_TRACE(std::string(row.name) + ", block of " + std::to_string(block_size));
            EXPECT_EQ(read_pieces(row.bytes, row.capacity, block_size), row.pieces);
        }
    }
}

TEST(DosTextReaderTest, ReadErrorIsReported) {
    ScratchDirectory scratch;
    // Reading a directory fails on every POSIX system, unlike opening it.
    OpenFile directory(scratch.path());
    char block[16];
    char line[8];
    std::size_t length;
    DosTextReader reader(directory.descriptor, block, sizeof block);
    EXPECT_FALSE(reader.read_line(line, sizeof line, length));
    EXPECT_FALSE(reader.read_line(line, sizeof line, length));
    // The system's own answer, kept for the reason line.
    EXPECT_EQ(reader.reason().status.system_error, static_cast<std::uint32_t>(EISDIR));
}

TEST(DosTextWriterTest, EveryLfBecomesCrLf) {
    const struct {
        std::vector<std::string> writes;
        std::string bytes;
    } rows[] = {
        {{"ab\n", "cd\n"}, "ab\r\ncd\r\n"},
        {{"\n\n"}, "\r\n\r\n"},
        {{"a", "b", "\n"}, "ab\r\n"},
        {{"no newline"}, "no newline"},
        // What a log held: its marks are dropped on the way.
        {{"a\rb\x1a\r\n", "\x1a\r\r\n"}, "ab\r\n\r\n"},
        {{std::string("a\0b\n", 4)}, std::string("a\0b\r\n", 5)},
        {{"a long line that does not fit any small block\n"},
         "a long line that does not fit any small block\r\n"},
    };
    for (const auto& row : rows) {
        for (std::size_t block_size = 1; block_size <= 9; ++block_size) {
            SCOPED_TRACE(row.bytes + ", block of " + std::to_string(block_size));
            ScratchDirectory scratch;
            {
                OpenFile file(scratch.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
                std::vector<char> block(block_size);
                DosTextWriter writer(file.descriptor, "out", block.data(), block.size());
                for (const std::string& text : row.writes) {
                    ASSERT_TRUE(writer.write(text.data(), text.size()));
                }
                ASSERT_TRUE(writer.flush());
            }
            EXPECT_EQ(read_file(scratch.file("out")), row.bytes);
        }
    }
}

// The unchanged start of a log is read again from the log; a log that no longer holds it was cut
// by someone else, which is the program's to say, not a failure of the system's.
TEST(DosTextWriterTest, CopyOfAStartNoLongerThereIsRefusedByItsRule) {
    ScratchDirectory scratch;
    write_file(scratch.file("log"), "0123456789");
    OpenFile log(scratch.file("log"));
    OpenFile out(scratch.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
    char block[4];
    DosTextWriter writer(out.descriptor, "out", block, sizeof block);
    EXPECT_TRUE(writer.copy_start_of(log.descriptor, 10).ok());
    const Reason past_the_end = writer.copy_start_of(log.descriptor, 11);
    EXPECT_EQ(past_the_end.rule, rule::cut_short);
    EXPECT_TRUE(writer.ok()) << "a failed read is no failed write";
    EXPECT_EQ(read_file(scratch.file("out")), "0123456789" "0123456789");
}

TEST(DosTextWriterTest, FirstFailureSticks) {
    ScratchDirectory scratch;
    write_file(scratch.file("out"), "");
    // Writing to a descriptor opened for reading fails, like a full disk would.
    OpenFile file(scratch.file("out"), O_RDONLY);
    char block[4];
    DosTextWriter writer(file.descriptor, "out", block, sizeof block);
    EXPECT_TRUE(writer.write("ab", 2));
    EXPECT_FALSE(writer.write("cdefgh\n", 7));
    EXPECT_FALSE(writer.write("x", 1));
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(writer.reason().status.system_error, static_cast<std::uint32_t>(EBADF));
}

}  // namespace
