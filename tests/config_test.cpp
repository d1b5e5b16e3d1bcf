// The configuration reader, driven by whole configuration files.
#include "config.hpp"

#include <fcntl.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/scratch.hpp"
#include "support/settings_runner.hpp"
#include "support/test_names.hpp"

namespace {

// Checks how configuration text becomes settings, and the checks that stand around that reading.
// Each row of `config_cases` is read as a whole file, and the presence flags and values that come
// out are compared with the row. Separate tests cover a read that fails, which required key is
// reported as missing first, and how UTF-16 is told from plain text by its first bytes.
struct ConfigCase {
    const char* name;
    std::string text;
    // Expected settings: the three presence flags as 'Y' or '-', then the values.
    const char* present;
    // 0 both for a file that says 0 and for one without a usable value; only the presence flag
    // tells the two apart.
    int number_of_days;
    const char* log_file;
    // The character right after "DEBUG = " as it stands, whatever it is: 'y' and even the newline
    // are kept. It is '\0' where the key was not found.
    char debug;
};

// These strings must stand above `config_cases`: objects at namespace scope are initialised in the
// order of their definitions, and the table's rows copy them.
const std::string all_keys = "NUMBER OF DAYS = 30\nLOG FILE = qz.log\nDEBUG = Y\n";
// Long lines are judged in pieces of 59 characters. This comment fills one piece exactly, so text
// put right after it starts a new piece and is taken for a line of its own.
const std::string comment_of_59 = ";" + std::string(58, 'c');
// With the 11 characters of "LOG FILE = " before it, this path fills a piece of 59 exactly, so
// what the row sees is the cut of the path at 40 characters and not the split of the line.
const std::string path_of_48 = "/logs/0123456789/0123456789/0123456789/abcdefghi";

// A number is taken from the three characters after the key's single blank: "0030" is read as
// "003" and gives 3, and " 123" is read as " 12" and gives 12. A later occurrence replaces an
// earlier one even when it has no digit, which clears the presence flag again. The ctrl-z row
// splits its literal because the D of DEBUG is a hexadecimal digit and would become part of the
// escape.
const ConfigCase config_cases[] = {
    {"all three keys", all_keys, "YYY", 30, "qz.log", 'Y'},
    {"dos line ends", "NUMBER OF DAYS = 30\r\nLOG FILE = qz.log\r\nDEBUG = Y\r\n", "YYY", 30,
     "qz.log", 'Y'},
    {"single digit before the newline", "NUMBER OF DAYS = 7\n", "Y--", 7, "", '\0'},
    {"single digit at the end of the file", "NUMBER OF DAYS = 7", "Y--", 7, "", '\0'},
    {"only three characters are read", "NUMBER OF DAYS = 1234\n", "Y--", 123, "", '\0'},
    {"leading zeros count as digits", "NUMBER OF DAYS = 0030\n", "Y--", 3, "", '\0'},
    {"a second blank is the first character", "NUMBER OF DAYS =  123\n", "Y--", 12, "", '\0'},
    // A value that gives no digit is as good as none: read as 0 it would empty the log.
    {"a letter first gives no digit", "NUMBER OF DAYS = x30\n", "---", 0, "", '\0'},
    {"no value", "NUMBER OF DAYS = \n", "---", 0, "", '\0'},
    {"a sign and a blank give no digit", "NUMBER OF DAYS = - 3\n", "---", 0, "", '\0'},
    {"zero is a value", "NUMBER OF DAYS = 0\n", "Y--", 0, "", '\0'},
    {"a digit after a blank and a sign", "NUMBER OF DAYS =  -5\n", "Y--", -5, "", '\0'},
    {"a last value without a digit wins", "NUMBER OF DAYS = 30\nNUMBER OF DAYS = abc\n", "---",
     0, "", '\0'},
    {"a value after one without a digit", "NUMBER OF DAYS = abc\nNUMBER OF DAYS = 5\n", "Y--",
     5, "", '\0'},
    {"a minus sign", "NUMBER OF DAYS = -15\n", "Y--", -15, "", '\0'},
    {"a plus sign", "NUMBER OF DAYS = +15\n", "Y--", 15, "", '\0'},
    {"the last occurrence wins", "NUMBER OF DAYS = 30\nNUMBER OF DAYS = 7\n", "Y--", 7, "", '\0'},
    {"no blanks around the equals sign", "NUMBER OF DAYS=30\nLOG FILE=a\nDEBUG=Y\n", "---", 0, "",
     '\0'},
    {"keys in lower case", "number of days = 30\nlog file = a\ndebug = Y\n", "---", 0, "", '\0'},
    {"a blank before the key", " NUMBER OF DAYS = 30\n LOG FILE = a\n DEBUG = Y\n", "---", 0, "",
     '\0'},
    {"comments are never parsed", ";NUMBER OF DAYS = 30\n;LOG FILE = a\n;DEBUG = Y\n", "---", 0, "",
     '\0'},
    {"only comments and empty lines", "; retention\n\n\r\n;\n", "---", 0, "", '\0'},
    {"path without the cr of its line end", "LOG FILE = /var/log/qz.log\r\n", "-Y-", 0,
     "/var/log/qz.log", '\0'},
    {"path at the end of the file", "LOG FILE = qz.log", "-Y-", 0, "qz.log", '\0'},
    {"path cut at forty characters", "LOG FILE = " + path_of_48 + "\n", "-Y-", 0,
     "/logs/0123456789/0123456789/0123456789/a", '\0'},
    {"a shorter second path replaces the first", "LOG FILE = /long/path/qz.log\nLOG FILE = b\n",
     "-Y-", 0, "b", '\0'},
    {"an empty path", "LOG FILE = \n", "-Y-", 0, "", '\0'},
    {"a lone cr inside a line is dropped", "LOG FILE = q\rz.log\n", "-Y-", 0, "qz.log", '\0'},
    {"lower-case y is present but off", "DEBUG = y\n", "--Y", 0, "", 'y'},
    {"debug followed by the newline", "DEBUG = \n", "--Y", 0, "", '\n'},
    {"a key in the second piece of a long line", std::string(59, 'x') + "DEBUG = YY\n", "--Y", 0,
     "", 'Y'},
    {"the first piece of a long line is judged too",
     "LOG FILE = " + std::string(48, 'p') + "DEBUG = Y\n", "-YY", 0,
     "pppppppppppppppppppppppppppppppppppppppp", 'Y'},
    {"ctrl-z ends the file",
     "NUMBER OF DAYS = 30\n\x1a"
     "DEBUG = Y\n",
     "Y--", 30, "", '\0'},
    {"a comment's second piece is judged as a line", comment_of_59 + "DEBUG = Y\n", "--Y", 0, "",
     'Y'},
    {"a line of 59 characters is read whole", comment_of_59 + "\nNUMBER OF DAYS = 7\n", "Y--", 7,
     "", '\0'},
    {"a tab in place of a blank is no key", "NUMBER OF DAYS =\t30\nLOG FILE\t= a\n", "---", 0, "",
     '\0'},
    {"blanks after the path are part of it", "LOG FILE = qz.log  \r\n", "-Y-", 0, "qz.log  ", '\0'},
};

// GoogleTest calls this to show a row in its messages; without it a failure would print the
// struct's raw bytes.
void PrintTo(const ConfigCase& row, std::ostream* out) {
    *out << row.name;
}

class ConfigReaderTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigReaderTest, FileGivesSettings) {
    const ConfigCase& row = GetParam();
    const SettingsOutcome outcome = read_settings_from(row.text);
    // Stops the test here on a failed read, since the settings would then say nothing about the
    // row.
    ASSERT_TRUE(outcome.status.ok());
    const Settings& settings = outcome.settings;
    // A flag counts as present only when it is exactly 'Y'; whatever else it holds is shown as
    // '-'. One string for all three lets a failure show them together.
    const std::string present = {settings.have_number_of_days == 'Y' ? 'Y' : '-',
                                 settings.have_log_file == 'Y' ? 'Y' : '-',
                                 settings.have_debug == 'Y' ? 'Y' : '-'};
    EXPECT_EQ(present, row.present);
    EXPECT_EQ(settings.number_of_days, row.number_of_days);
    EXPECT_STREQ(settings.log_file, row.log_file);
    EXPECT_EQ(settings.debug, row.debug);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReaderTest, testing::ValuesIn(config_cases), NamedAfterRow());

// Whether a LOG FILE value ran past the 40 characters kept with more than blanks, so that the
// path kept is another than the one written; the rest of a long line counts too.
TEST(ReadSettings, TellsAPathCutToAnotherFromBlanksCut) {
    const std::string path_of_40 = path_of_48.substr(0, 40);
    const struct {
        const char* name;
        std::string text;
        bool cut;
    } rows[] = {
        {"forty characters", "LOG FILE = " + path_of_40 + "\n", false},
        {"forty characters at the end of the file", "LOG FILE = " + path_of_40, false},
        {"one more character", "LOG FILE = " + path_of_40 + "x\n", true},
        {"a character after blanks", "LOG FILE = " + path_of_40 + "  x\n", true},
        {"blanks and tabs", "LOG FILE = " + path_of_40 + " \t \r\n", false},
        {"blanks into the second piece", "LOG FILE = " + path_of_40 + std::string(30, ' ') + "\n",
         false},
        {"a character in the second piece",
         "LOG FILE = " + path_of_40 + std::string(8, ' ') + "x\n", true},
        {"a character in the third piece",
         "LOG FILE = " + path_of_40 + std::string(8 + 59, ' ') + "x\n", true},
        {"a later path replaces a cut one", "LOG FILE = " + path_of_48 + "\nLOG FILE = qz.log\n",
         false},
        {"a cut path replaces an earlier one", "LOG FILE = qz.log\nLOG FILE = " + path_of_48 + "\n",
         true},
        // The second piece is judged as a line of its own, and gives the last path.
        {"a path in the second piece",
         "LOG FILE = " + path_of_40 + std::string(8, ' ') + "LOG FILE = qz.log\n", false},
        {"the line after a cut value's is no part of it",
         "LOG FILE = " + path_of_40 + std::string(8, ' ') + "\nDEBUG = Y\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SettingsOutcome outcome = read_settings_from(row.text);
        ASSERT_TRUE(outcome.status.ok());
        EXPECT_EQ(outcome.settings.log_file_cut == 'Y', row.cut);
    }
}

// A later occurrence of a key would win, so a file that cannot be read to its end is no
// configuration at all.
TEST(ReadSettings, ReportsAReadThatFails) {
    ScratchDirectory scratch;
    // Linux lets a directory be opened for reading but fails each read of it with EISDIR, so the
    // error comes up while reading and not at the open.
    const int directory = open(scratch.path().c_str(), O_RDONLY);
    ASSERT_GE(directory, 0);
    char block[512];
    DosTextReader reader(directory, block, sizeof block);
    Settings read;
    EXPECT_EQ(read_settings(reader, read).status.system_error, static_cast<std::uint32_t>(EISDIR));
    close(directory);
}

// Where several keys are missing only the first is reported: "---" gives the message for the
// number of days, and "Y--" the one for the log file.
TEST(FirstMissingKey, IsTheFirstInTheOrderOfTheKeys) {
    const struct {
        const char* present;  // the three presence flags, 'Y' or '-'
        const char* missing;  // the message for the first key not present, or null
    } rows[] = {
        {"YYY", nullptr},
        {"-YY", "Cannot find number of days param"},
        {"---", "Cannot find number of days param"},
        {"Y-Y", "Cannot find log file path param"},
        {"Y--", "Cannot find log file path param"},
        {"YY-", "Cannot find debug param"},
    };
    for (const auto& row : rows) {
        Settings read;
        // The '-' of the table is only for the eye; an absent key is given to the settings as 0.
        read.have_number_of_days = row.present[0] == 'Y' ? 'Y' : 0;
        read.have_log_file = row.present[1] == 'Y' ? 'Y' : 0;
        read.have_debug = row.present[2] == 'Y' ? 'Y' : 0;
        const RequiredKey* key = first_missing_key(read);
        if (row.missing == nullptr) {
            EXPECT_EQ(key, nullptr) << row.present;
        } else {
            // Ends the test on null, because the next line reads through the pointer.
            ASSERT_NE(key, nullptr) << row.present;
            EXPECT_STREQ(fatal_message_text(key->missing), row.missing) << row.present;
        }
    }
}

}  // namespace

namespace {

struct EncodingCase {
    const char* name;
    // The first bytes of a file. Rows that need their NULs kept pass a length, as a std::string
    // made from a bare literal ends at the first NUL.
    std::string start;
    bool utf16;
};

// A byte order mark is enough by itself. Without one, NULs must alternate with other bytes, on
// either side: a single NUL within text, or nothing but NULs, is not UTF-16.
const EncodingCase encoding_cases[] = {
    {"little-endian mark", "\xFF\xFEN\0U\0", true},
    {"big-endian mark", std::string("\xFE\xFF\0N\0U", 6), true},
    {"a mark alone", "\xFF\xFE", true},
    {"little-endian without a mark", std::string("N\0U\0M\0", 6), true},
    {"big-endian without a mark", std::string("\0N\0U\0M", 6), true},
    {"a comment in little-endian", std::string(";\0 \0", 4), true},
    {"ansi text", "NUMBER OF DAYS = 30\r\n", false},
    {"the utf-8 mark", "\xEF\xBB\xBFNUMBER", false},
    {"one nul among text", std::string("NUM\0BER", 7), false},
    {"nuls alone", std::string(4, '\0'), false},
    {"a single byte", "N", false},
    {"empty", "", false},
};

void PrintTo(const EncodingCase& row, std::ostream* out) {
    *out << row.name;
}

class EncodingTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, Utf16IsToldFromText) {
    const EncodingCase& row = GetParam();
    // The size goes along with the pointer because the bytes may hold NULs, which would end a C
    // string early.
    EXPECT_EQ(looks_like_utf16(row.start.data(), row.start.size()), row.utf16);
}

INSTANTIATE_TEST_SUITE_P(Starts, EncodingTest, testing::ValuesIn(encoding_cases),
                         NamedAfterRow());

}  // namespace
