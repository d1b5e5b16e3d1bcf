// The files of the Windows zip held to the program and to each other: the example configuration
// is one the program takes whole, and the task definition, README.txt and the manual name the
// same folder and the same command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/settings_runner.hpp"

namespace {

const std::string windows_docs = std::string(QUELVANT_SOURCE_DIR) + "/doc/windows/";
constexpr char program_folder[] = "C:\\quelvant";
constexpr char install_command[] = "schtasks /Create /TN quelvant /XML quelvant-task.xml";

// The text between <element> and </element>, or "" when the element is not there.
std::string element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::size_t start = xml.find(open);
    const std::size_t end = xml.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return "";
    }
    return xml.substr(start + open.size(), end - start - open.size());
}

TEST(WindowsFiles, ExampleConfigurationIsDosTextTheProgramTakesWhole) {
    const std::string text = read_file(windows_docs + "quelvant.cfg");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : lines_without_newlines(text)) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\r'), line.size() - 1) << line;
        EXPECT_LE(line.size() - 1, 59u) << line;
    }
    const Settings read = read_settings_from(text).settings;
    EXPECT_EQ(read.have_number_of_days, 'Y');
    EXPECT_EQ(read.have_log_file, 'Y');
    EXPECT_EQ(read.have_debug, 'Y');
    EXPECT_EQ(read.number_of_days, 28);
    EXPECT_STREQ(read.log_file, "C:\\QZ\\QZ.LOG");
    EXPECT_EQ(read.debug, 'Y');
}

TEST(WindowsFiles, TaskRunsTheProgramInItsFolder) {
    const std::string xml = read_file(windows_docs + "quelvant-task.xml");
    EXPECT_EQ(element(xml, "WorkingDirectory"), program_folder);
    EXPECT_EQ(element(xml, "Command"), std::string(program_folder) + "\\quelvant.exe");
    EXPECT_EQ(element(xml, "DaysInterval"), "1");
    // A second start while a run goes on would only wait for it.
    EXPECT_EQ(element(xml, "MultipleInstancesPolicy"), "IgnoreNew");
    EXPECT_NE(xml.find(install_command), std::string::npos);
}

TEST(WindowsFiles, ReadmeAndManualNameTheFolderAndTheInstallCommand) {
    for (const std::string& path :
         {windows_docs + "README.txt", std::string(QUELVANT_SOURCE_DIR) + "/README.md"}) {
        const std::string text = read_file(path);
        EXPECT_NE(text.find(install_command), std::string::npos) << path;
    }
    EXPECT_NE(read_file(windows_docs + "README.txt").find(program_folder), std::string::npos);
    // The manual writes the backslash as \e and the command in bold.
    const std::string page = read_file(std::string(QUELVANT_SOURCE_DIR) + "/doc/quelvant.1");
    EXPECT_NE(page.find("C:\\equelvant"), std::string::npos);
    EXPECT_NE(page.find(".BR \"" + std::string(install_command) + "\""), std::string::npos);
}

}  // namespace
