// The manual page and the files shipped beside it, held against the program they describe.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "messages.hpp"
#include "support/command.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/settings_runner.hpp"
#include "support/tools.hpp"

namespace {

const std::string source_dir = QUELVANT_SOURCE_DIR;

// The manual's pages: the command, the configuration file's format and the protocol's details,
// each with its title line's start and its sections in order.
struct ManualPage {
    std::string file;  // in doc/
    std::string title_start;
    std::vector<std::string> sections;
};

const ManualPage manual_pages[] = {
    {"quelvant.1",
     ".TH QUELVANT 1 ",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "DIAGNOSTICS",
      "EXAMPLES", "CAVEATS", "SEE ALSO"}},
    {"quelvant.cfg.5",
     ".TH QUELVANT.CFG 5 ",
     {"NAME", "SYNOPSIS", "DESCRIPTION", "RECORDS", "SEE ALSO"}},
    {"quelvant-safety.7",
     ".TH QUELVANT\\-SAFETY 7 ",
     {"NAME", "DESCRIPTION", "NEIGHBOURS", "DOS AND WINDOWS", "FILES", "SECURITY", "SEE ALSO"}},
};

const std::string page_path = source_dir + "/doc/quelvant.1";
const std::string format_page_path = source_dir + "/doc/quelvant.cfg.5";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The few escapes the page uses in literal text, turned back into the characters they print.
std::string unescaped(const std::string& roff) {
    std::string text = replaced(roff, "\\-", "-");
    text = replaced(text, "\\(dq", "\"");
    text = replaced(text, "\\&", "");
    text = replaced(text, "\\(ti", "~");
    text = replaced(text, "\\(aq", "'");
    return replaced(text, "\\e", "\\");
}

std::vector<std::string> page_lines(const std::string& path = page_path) {
    return lines_without_newlines(read_file(path));
}

// The source lines of one section, its heading left out.
std::vector<std::string> section(const std::string& heading, const std::string& path = page_path) {
    const std::vector<std::string> lines = page_lines(path);
    std::vector<std::string> body;
    bool inside = false;
    for (const std::string& line : lines) {
        if (line.rfind(".SH", 0) == 0) {
            inside = line == ".SH " + heading || line == ".SH \"" + heading + "\"";
        } else if (inside) {
            body.push_back(line);
        }
    }
    return body;
}

// The literal blocks (.EX to .EE) of a section, as the reader sees them.
std::vector<std::string> example_blocks(const std::string& heading,
                                        const std::string& path = page_path) {
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    for (const std::string& line : section(heading, path)) {
        if (line == ".EX") {
            inside = true;
            block.clear();
        } else if (line == ".EE") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            block += unescaped(line) + "\n";
        }
    }
    return blocks;
}

// A tool run over the files the test names; it says nothing on either stream when it finds them
// clean.
CommandResult run_tool(const std::string& tool, const std::vector<std::string>& arguments) {
    Command command;
    command.words = {tool};
    command.words.insert(command.words.end(), arguments.begin(), arguments.end());
    command.timeout = std::chrono::seconds(60);
    return run_command(command);
}

TEST(ManualPage, HasTheSectionsOfAReferenceInOrder) {
    for (const ManualPage& page : manual_pages) {
        SCOPED_TRACE(page.file);
        std::vector<std::string> headings;
        for (const std::string& line : page_lines(source_dir + "/doc/" + page.file)) {
            if (line.rfind(".SH ", 0) == 0) {
                headings.push_back(replaced(line.substr(4), "\"", ""));
            }
        }
        EXPECT_EQ(headings, page.sections);
    }
}

TEST(ManualPage, NamesTheVersionBeingBuilt) {
    for (const ManualPage& page : manual_pages) {
        const std::string title = page_lines(source_dir + "/doc/" + page.file).at(1);
        EXPECT_EQ(title.rfind(page.title_start, 0), 0u) << title;
        EXPECT_NE(title.find("\"quelvant " QUELVANT_VERSION "\""), std::string::npos) << title;
    }
}

// Every page in doc/ is one of the manual's, held to the checks below, and installed by the
// package and the zip (.ci/package-check and the zip's own check hold those to the same list).
TEST(ManualPage, EveryPageInTheSourcesIsChecked) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(source_dir + "/doc")) {
        const std::string name = entry.path().filename().string();
        const std::string extension = entry.path().extension().string();
        if (extension.size() == 2 && extension[1] >= '1' && extension[1] <= '9') {
            found.insert(name);
        }
    }
    std::set<std::string> checked;
    for (const ManualPage& page : manual_pages) {
        checked.insert(page.file);
    }
    EXPECT_EQ(found, checked);
}

// The package's changelog opens with an entry for the version it is packaged with; lintian, in
// the package check, judges the rest of its form.
TEST(Changelog, OpensWithTheVersionBeingBuilt) {
    const std::vector<std::string> lines =
        lines_without_newlines(read_file(source_dir + "/doc/changelog"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("quelvant (" QUELVANT_VERSION ") ", 0), 0u) << lines.front();
}

// Each entry of DIAGNOSTICS is a tagged paragraph whose tag is the message as printed; the
// entries are the program's table, no more and no fewer, in its order.
TEST(ManualPage, DiagnosticsListTheProgramsMessages) {
    const std::vector<std::string> lines = section("DIAGNOSTICS");
    std::vector<std::string> tags;
    for (std::size_t index = 0; index + 1 < lines.size(); ++index) {
        if (lines[index] == ".TP") {
            std::string tag = lines[index + 1];
            if (tag.rfind(".B ", 0) == 0) {
                tag = tag.substr(3);
            }
            tags.push_back(unescaped(tag));
        }
    }
    std::vector<std::string> table;
    for (int number = 0; number < fatal_message_count; ++number) {
        table.push_back(fatal_message_text(static_cast<FatalMessage>(number)));
    }
    EXPECT_EQ(tags, table);
}

TEST(ManualPage, LintsCleanWithMandoc) {
    const std::string mandoc = find_tool("mandoc");
    if (mandoc.empty()) {
        GTEST_SKIP() << "mandoc is not installed";
    }
    for (const ManualPage& page : manual_pages) {
        // Warnings and worse; mandoc's style notes include whether the pages of SEE ALSO are
        // installed on this machine, which says nothing about this page.
        const CommandResult run =
            run_tool(mandoc, {"-T", "lint", "-W", "warning", source_dir + "/doc/" + page.file});
        EXPECT_EQ(run.status, 0) << page.file << run.output << run.errors;
        EXPECT_EQ(run.output, "") << page.file;
        EXPECT_EQ(run.errors, "") << page.file;
    }
}

TEST(ManualPage, LintsCleanWithGroff) {
    const std::string groff = find_tool("groff");
    if (groff.empty()) {
        GTEST_SKIP() << "groff is not installed";
    }
    for (const ManualPage& page : manual_pages) {
        const CommandResult run =
            run_tool(groff, {"-man", "-ww", "-z", source_dir + "/doc/" + page.file});
        EXPECT_EQ(run.status, 0) << page.file << run.output << run.errors;
        EXPECT_EQ(run.output, "") << page.file;
        EXPECT_EQ(run.errors, "") << page.file;
    }
}

// The arguments of a macro line, as roff splits them: at blanks, except inside double quotes,
// where a doubled quote stands for one.
std::vector<std::string> macro_arguments(const std::string& line) {
    std::vector<std::string> arguments;
    std::size_t at = line.find(' ');
    while (at != std::string::npos && at < line.size()) {
        while (at < line.size() && line[at] == ' ') {
            ++at;
        }
        if (at == line.size()) {
            break;
        }
        std::string argument;
        if (line[at] == '"') {
            for (++at; at < line.size(); ++at) {
                if (line[at] == '"') {
                    if (at + 1 < line.size() && line[at + 1] == '"') {
                        argument += '"';
                        ++at;
                    } else {
                        ++at;
                        break;
                    }
                } else {
                    argument += line[at];
                }
            }
        } else {
            while (at < line.size() && line[at] != ' ') {
                argument += line[at++];
            }
        }
        arguments.push_back(unescaped(argument));
    }
    return arguments;
}

bool is_word_character(char character) {
    return std::isalnum(static_cast<unsigned char>(character)) != 0;
}

// Text as the reader meets it, each character with its font ('B' bold, 'I' italic, 'R' roman):
// every run of white space, line ends included, one blank.
struct StyledText {
    std::string text;
    std::string fonts;

    void append(char character, char font) {
        if (std::isspace(static_cast<unsigned char>(character)) == 0) {
            text += character;
            fonts += font;
        } else if (!text.empty() && text.back() != ' ') {
            text += ' ';
            fonts += ' ';
        }
    }
};

// The page as a terminal shows it. mandoc's ASCII output overstrikes a bold character with itself
// and an italic one with an underscore, a backspace between; an underscore so overstruck, which
// may be either, is marked '*'.
StyledText page_as_rendered(const std::string& mandoc, const std::string& path) {
    Command command;
    command.words = {mandoc, "-T", "ascii", "-O", "width=1000", path};
    command.timeout = std::chrono::seconds(60);
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, 0) << run.errors;
    const std::string& out = run.output;
    StyledText rendered;
    for (std::size_t at = 0; at < out.size(); ++at) {
        if (at + 2 < out.size() && out[at + 1] == '\b') {
            const char font = out[at] != out[at + 2] ? 'I' : out[at] == '_' ? '*' : 'B';
            rendered.append(out[at + 2], font);
            at += 2;
        } else {
            rendered.append(out[at], 'R');
        }
    }
    return rendered;
}

// The font of each argument of a font macro, in turn: .BR sets the first in bold, the second in
// roman, and so on; .B and .I set them all in one font. Empty for any other line.
std::string fonts_of_macro(const std::string& name) {
    static const char* const macros[][2] = {{".B", "B"},   {".I", "I"},   {".BR", "BR"},
                                            {".RB", "RB"}, {".IR", "IR"}, {".RI", "RI"},
                                            {".BI", "BI"}, {".IB", "IB"}};
    for (const auto& [macro, fonts] : macros) {
        if (name == macro) {
            return fonts;
        }
    }
    return "";
}

// What the reader sees of one font macro: its arguments, each in its font, joined with nothing
// between (the alternating macros) or a blank (.B and .I).
StyledText macro_as_written(const std::vector<std::string>& arguments, const std::string& fonts,
                            std::vector<std::size_t>& joins) {
    StyledText written;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index > 0) {
            if (fonts.size() == 1) {
                written.append(' ', ' ');
            }
            joins.push_back(written.text.size());
        }
        for (const char character : arguments[index]) {
            written.append(character, fonts[index % fonts.size()]);
        }
    }
    return written;
}

// Where `wanted` stands in `page` from `from` on, the same characters in the same fonts; blanks
// carry no font, and an overstruck underscore stands for bold or italic.
std::size_t find_styled(const StyledText& page, const StyledText& wanted, std::size_t from) {
    for (std::size_t at = page.text.find(wanted.text, from); at != std::string::npos;
         at = page.text.find(wanted.text, at + 1)) {
        bool same = true;
        for (std::size_t index = 0; same && index < wanted.text.size(); ++index) {
            const char font = page.fonts[at + index];
            same = wanted.fonts[index] == ' ' || wanted.fonts[index] == font ||
                   (font == '*' && wanted.fonts[index] != 'R');
        }
        if (same) {
            return at;
        }
    }
    return std::string::npos;
}

// What is wrong with how the words of one font macro stand in the rendered page, looked for from
// `from` on, where the macros before it ended: "" when they stand apart, with a blank or
// punctuation on each side of each. Moves `from` past the macro's text.
std::string how_macro_words_run_together(const std::vector<std::string>& arguments,
                                         const std::string& fonts, const StyledText& page,
                                         std::size_t& from) {
    std::vector<std::size_t> joins;
    const StyledText written = macro_as_written(arguments, fonts, joins);
    const std::string& text = written.text;
    if (text.empty()) {
        return "";
    }
    for (const std::size_t join : joins) {
        if (join > 0 && join < text.size() && is_word_character(text[join - 1]) &&
            is_word_character(text[join])) {
            return "renders as \"" + text + "\": \"" + text.substr(0, join) + "\" and \"" +
                   text.substr(join) + "\" run together";
        }
    }
    const std::size_t at = find_styled(page, written, from);
    if (at == std::string::npos) {
        return "\"" + text + "\" is not in the rendered page, in its fonts, where it should be";
    }
    from = at + text.size();
    const std::string& rendered = page.text;
    const std::size_t end = at + text.size();
    if (at > 0 && is_word_character(rendered[at - 1]) && is_word_character(text.front())) {
        return "renders as \"" + rendered.substr(at > 20 ? at - 20 : 0, end - at + 20) +
               "\": it runs into the word before it";
    }
    if (end < rendered.size() && is_word_character(rendered[end]) &&
        is_word_character(text.back())) {
        return "renders as \"" + rendered.substr(at, end - at + 20) +
               "\": it runs into the word after it";
    }
    return "";
}

// A macro that sets a font joins its words with what stands around them only as roff's rules
// say: an alternating macro (.BR) puts nothing between its arguments, so a sentence written as
// its arguments renders as one word.
TEST(ManualPage, FontMacrosKeepTheirWordsApartWhenRendered) {
    const std::string mandoc = find_tool("mandoc");
    if (mandoc.empty()) {
        GTEST_SKIP() << "mandoc is not installed";
    }
    for (const ManualPage& page : manual_pages) {
        SCOPED_TRACE(page.file);
        const std::string path = source_dir + "/doc/" + page.file;
        const StyledText rendered = page_as_rendered(mandoc, path);
        ASSERT_NE(rendered.text.find(page.sections.back()), std::string::npos)
            << rendered.text.substr(0, 400);
        const std::vector<std::string> lines = page_lines(path);
        int checked = 0;
        // The macros render in the order of the source, so each is looked for after the one
        // before.
        std::size_t from = 0;
        for (std::size_t index = 0; index < lines.size(); ++index) {
            const std::string& line = lines[index];
            const std::string name = line.substr(0, line.find(' '));
            const std::string fonts = fonts_of_macro(name);
            if (fonts.empty() || name == line) {
                continue;
            }
            ++checked;
            const std::string fault =
                how_macro_words_run_together(macro_arguments(line), fonts, rendered, from);
            EXPECT_EQ(fault, "") << "line " << index + 1 << ": " << line;
        }
        EXPECT_GT(checked, 0);
    }
}

// The service as an install with the given places writes it.
std::string service_installed(const std::string& program, const std::string& working_directory) {
    const std::string text =
        replaced(read_file(source_dir + "/doc/quelvant.service.in"), "@QUELVANT_PROGRAM@", program);
    return replaced(text, "@QUELVANT_WORKING_DIRECTORY@", working_directory);
}

std::string service_as_packaged() {
    return service_installed("/usr/bin/quelvant", "/var/lib/quelvant");
}

std::string without_carriage_returns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

TEST(ManualPage, ExamplesShowTheShippedFiles) {
    const std::vector<std::string> blocks = example_blocks("EXAMPLES");
    // The page shows the configuration's lines without their CRs.
    const std::string shipped[] = {
        without_carriage_returns(read_file(source_dir + "/doc/quelvant.cfg.example")),
        service_as_packaged(), read_file(source_dir + "/doc/quelvant.timer")};
    for (const std::string& file : shipped) {
        EXPECT_NE(std::find(blocks.begin(), blocks.end(), file), blocks.end())
            << "no example in the page shows:\n"
            << file;
    }
}

Settings settings_read_from(const std::string& text) {
    return read_settings_from(text).settings;
}

TEST(ExampleConfiguration, GivesTheSettingsItDescribes) {
    const std::string text = read_file(source_dir + "/doc/quelvant.cfg.example");
    // DOS text, as configurations are: every line ends in CR LF, and no CR stands elsewhere. The
    // page advises lines that are read in one piece, CRs not counted; the example follows it.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : lines_without_newlines(text)) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r') << line;
        EXPECT_EQ(line.find('\r'), line.size() - 1) << line;
        EXPECT_LE(line.size() - 1, 59u) << line;
    }
    const Settings read = settings_read_from(text);
    EXPECT_EQ(read.have_number_of_days, 'Y');
    EXPECT_EQ(read.have_log_file, 'Y');
    EXPECT_EQ(read.have_debug, 'Y');
    EXPECT_EQ(read.number_of_days, 28);
    EXPECT_STREQ(read.log_file, "/var/log/qz/qz.log");
    EXPECT_EQ(read.debug, 'Y');
}

// Every configuration the page shows is one the program takes whole.
TEST(ExampleConfiguration, EveryConfigurationInThePageIsComplete) {
    int shown = 0;
    for (const auto& [heading, path] :
         {std::pair{"DESCRIPTION", format_page_path}, std::pair{"EXAMPLES", page_path}}) {
        for (const std::string& block : example_blocks(heading, path)) {
            if (block.find("NUMBER OF DAYS = ") == std::string::npos) {
                continue;
            }
            ++shown;
            SCOPED_TRACE(block);
            const Settings read = settings_read_from(block);
            EXPECT_EQ(read.have_number_of_days, 'Y');
            EXPECT_EQ(read.have_log_file, 'Y');
            EXPECT_EQ(read.have_debug, 'Y');
            EXPECT_GT(read.number_of_days, 0);
        }
    }
    EXPECT_GE(shown, 2);
}

// The two pairs of units: the single one, and the template for several logs, each installed in
// a scratch directory that stands for the package's working directory, as `verify` and
// `security` read them, by the unit names they check.
struct UnitPair {
    std::string service_source;
    std::string timer_source;
    std::string service_file;  // as installed
    std::string timer_file;
    std::string service_checked;  // the unit name checked: an instance for the template
    std::string timer_checked;
};

const UnitPair unit_pairs[] = {
    {"quelvant.service.in", "quelvant.timer", "quelvant.service", "quelvant.timer",
     "quelvant.service", "quelvant.timer"},
    {"quelvant@.service.in", "quelvant@.timer", "quelvant@.service", "quelvant@.timer",
     "quelvant@qz.service", "quelvant@qz.timer"},
};

std::string unit_installed(const std::string& source, const std::string& program,
                           const std::string& working_directory) {
    const std::string text =
        replaced(read_file(source_dir + "/doc/" + source), "@QUELVANT_PROGRAM@", program);
    return replaced(text, "@QUELVANT_WORKING_DIRECTORY@", working_directory);
}

void install_units(const UnitPair& units, const ScratchDirectory& scratch) {
    write_file(scratch.file(units.service_file),
               unit_installed(units.service_source, QUELVANT_BINARY, scratch.path()));
    write_file(scratch.file(units.timer_file),
               read_file(source_dir + "/doc/" + units.timer_source));
}

TEST(SystemdUnits, PassSystemdAnalyzeVerify) {
    const std::string systemd_analyze = find_tool("systemd-analyze");
    if (systemd_analyze.empty()) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    for (const UnitPair& units : unit_pairs) {
        SCOPED_TRACE(units.service_checked);
        // The unit must name a program that exists here, and the manual page is not installed yet.
        ScratchDirectory scratch;
        install_units(units, scratch);
        const CommandResult run =
            run_tool(systemd_analyze, {"verify", "--man=no", scratch.file(units.service_checked),
                                       scratch.file(units.timer_checked)});
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        // Units of the machine itself may draw remarks too; ours must draw none.
        EXPECT_EQ(run.output.find("quelvant"), std::string::npos) << run.output;
        EXPECT_EQ(run.errors.find("quelvant"), std::string::npos) << run.errors;
    }
}

// The page's drop-in that stops a writer that keeps the log open for the run and starts it after,
// as systemd reads it beside the installed service.
TEST(SystemdUnits, WritersDropInPassesSystemdAnalyzeVerify) {
    const std::string systemd_analyze = find_tool("systemd-analyze");
    if (systemd_analyze.empty()) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    std::string drop_in;
    for (const std::string& block : example_blocks("EXAMPLES")) {
        if (block.find("ExecStartPre=") != std::string::npos) {
            drop_in = block;
        }
    }
    ASSERT_NE(drop_in, "") << "the page shows no drop-in for the writer";
    EXPECT_NE(drop_in.find("ExecStopPost=+"), std::string::npos) << drop_in;
    ScratchDirectory scratch;
    install_units(unit_pairs[0], scratch);
    std::filesystem::create_directory(scratch.file("quelvant.service.d"));
    // Beside it, a writer of the name the drop-in gives, so that its stop and start name a unit.
    write_file(scratch.file("quelvant.service.d/writer.conf"), drop_in);
    write_file(scratch.file("qzwriter.service"), "[Service]\nExecStart=/bin/true\n");
    const CommandResult run =
        run_tool(systemd_analyze, {"verify", "--man=no", scratch.file("quelvant.service"),
                                   scratch.file("qzwriter.service")});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(run.output.find("quelvant"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors.find("quelvant"), std::string::npos) << run.errors;
}

// The service's exposure as systemd scores it, offline: the lower the better, 10 the worst.
TEST(SystemdUnits, ServiceExposureIsLow) {
    const std::string systemd_analyze = find_tool("systemd-analyze");
    if (systemd_analyze.empty()) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    for (const UnitPair& units : unit_pairs) {
        SCOPED_TRACE(units.service_checked);
        ScratchDirectory scratch;
        install_units(units, scratch);
        const CommandResult run =
            run_tool(systemd_analyze, {"security", "--offline=true", "--no-pager",
                                       scratch.file(units.service_checked)});
        const std::string label = "Overall exposure level for " + units.service_checked + ": ";
        const std::size_t at = run.output.find(label);
        ASSERT_NE(at, std::string::npos) << run.output << run.errors;
        const double exposure = std::stod(run.output.substr(at + label.size()));
        std::printf("[ measured ] exposure of %s: %.1f\n", units.service_checked.c_str(), exposure);
        EXPECT_LE(exposure, 3.0) << run.output;
    }
}

// The template runs the program as the single service does, with the same limits, in the
// directory its instance names below the service's, and its timer starts it as the single timer
// starts the single service.
TEST(SystemdUnits, TemplateIsTheServiceForOneDirectoryOfSeveral) {
    const auto settings_of = [](const std::string& text) {
        std::vector<std::string> settings;
        for (const std::string& line : lines_without_newlines(text)) {
            if (!line.empty() && line[0] != '#' && line.rfind("Description=", 0) != 0) {
                settings.push_back(line);
            }
        }
        return settings;
    };
    const std::string single = unit_installed("quelvant.service.in", "/usr/bin/quelvant",
                                              "/var/lib/quelvant/%i");
    const std::string several =
        unit_installed("quelvant@.service.in", "/usr/bin/quelvant", "/var/lib/quelvant");
    EXPECT_EQ(settings_of(several), settings_of(single));
    EXPECT_NE(several.find("\nWorkingDirectory=/var/lib/quelvant/%i\n"), std::string::npos);
    EXPECT_EQ(settings_of(read_file(source_dir + "/doc/quelvant@.timer")),
              settings_of(read_file(source_dir + "/doc/quelvant.timer")));
}

// The value of the service's `key`, every line of it joined by blanks.
std::string service_setting(const std::string& key) {
    std::string joined;
    for (const std::string& line : lines_without_newlines(service_as_packaged())) {
        if (line.rfind(key + "=", 0) == 0) {
            joined += (joined.empty() ? "" : " ") + line.substr(key.size() + 1);
        }
    }
    return joined;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while ((start = text.find_first_not_of(" \t", start)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \t", start);
        words.push_back(text.substr(start, end - start));
        start = end;
    }
    return words;
}

// The calls that systemd's groups name, each group as systemd lists it, groups within groups
// resolved.
class SystemCallGroups {
  public:
    explicit SystemCallGroups(const std::string& systemd_analyze)
        : systemd_analyze_(systemd_analyze) {}

    // False when systemd would not list a group that is named.
    bool add(const std::string& name, std::vector<std::string>& calls) {
        if (name[0] != '@') {
            calls.push_back(name);
            return true;
        }
        const CommandResult listing =
            run_tool(systemd_analyze_, {"syscall-filter", "--no-pager", name});
        if (listing.status != 0) {
            return false;
        }
        bool complete = true;
        for (const std::string& line : lines_without_newlines(listing.output)) {
            if (line.rfind("    ", 0) == 0 && line.find('#') == std::string::npos) {
                complete = add(line.substr(4), calls) && complete;
            }
        }
        return complete;
    }

  private:
    std::string systemd_analyze_;
};

// The program, run as root under the service's capability bounding set and without new
// privileges, on the package's layout (a working directory of root's, a log of another user's in
// that user's directory, with an extended attribute), trims the log and makes no call that the
// service's filter refuses. What cannot be tried without systemd itself (the private mounts and
// devices, the read-only system) is left alone: the program opens only its configuration and the
// log's path, and the manual says which places the service cannot reach.
TEST(SystemdUnits, ProgramStaysWithinTheServicesLimits) {
    const std::string systemd_analyze = find_tool("systemd-analyze");
    const std::string setpriv = find_tool("setpriv");
    const std::string strace = find_tool("strace");
    if (systemd_analyze.empty() || setpriv.empty() || strace.empty()) {
        GTEST_SKIP() << "systemd-analyze, setpriv (util-linux) or strace is not installed";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "the service runs the program as root";
    }
#if defined(QUELVANT_SANITIZED)
    GTEST_SKIP() << "the sanitizers' leak checker does not work under strace; the default build "
                    "runs this test";
#endif
    std::string bounding = "-all";
    for (std::string capability : words_of(service_setting("CapabilityBoundingSet"))) {
        std::transform(capability.begin(), capability.end(), capability.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        bounding += ",+" + capability.substr(4);
    }
    ScratchDirectory scratch;
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file("work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(scratch.file("logs").c_str(), 0755), 0);
    // A user of the user database, as a root run takes on only those, with their own groups.
    const passwd* daemon_user = getpwnam("daemon");
    if (daemon_user == nullptr) {
        GTEST_SKIP() << "the user database has no user daemon";
    }
    const uid_t writer = daemon_user->pw_uid;
    const gid_t writer_group = daemon_user->pw_gid;
    ASSERT_EQ(chown(scratch.file("logs").c_str(), writer, writer_group), 0);
    const std::string log = scratch.file("logs/qz.log");
    write_file(log, "+  1 Jan 10:00:00 kept by a window of a year\r\n+ 1 Feb 10:00:00 too\r\n");
    ASSERT_EQ(chown(log.c_str(), writer, writer_group), 0);
    ASSERT_EQ(chmod(log.c_str(), 0640), 0);
    ASSERT_EQ(setxattr(log.c_str(), "user.origin", "qz", 2, 0), 0);
    write_file(scratch.file("work/quelvant.cfg"),
               "NUMBER OF DAYS = 0\r\nLOG FILE = ../logs/qz.log\r\nDEBUG = Y\r\n");
    Command command;
    command.words = {setpriv,
                     "--no-new-privs",
                     "--bounding-set",
                     bounding,
                     "--inh-caps",
                     "-all",
                     strace,
                     "-f",
                     "-qq",
                     "-o",
                     scratch.file("trace"),
                     QUELVANT_BINARY};
    command.directory = scratch.file("work");
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, "Number of records purged = 2");
    struct stat after;
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, writer);

    SystemCallGroups groups(systemd_analyze);
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
    // Each line of the setting allows its calls, or, after a "~", takes all of them back.
    for (const std::string& line : lines_without_newlines(service_as_packaged())) {
        const std::string key = "SystemCallFilter=";
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        const bool taken_back = line.compare(key.size(), 1, "~") == 0;
        for (const std::string& name : words_of(line.substr(key.size() + (taken_back ? 1 : 0)))) {
            ASSERT_TRUE(groups.add(name, taken_back ? refused : allowed))
                << "systemd does not list " << name;
        }
    }
    ASSERT_FALSE(allowed.empty());
    std::set<std::string> calls;
    for (const std::string& line : lines_without_newlines(read_file(scratch.file("trace")))) {
        // "PID name(arguments) = result", the PID padded with blanks to the width of the widest
        // one strace has seen.
        const std::size_t start = line.find_first_not_of(' ', line.find(' '));
        const std::size_t end = line.find('(', start);
        if (start != std::string::npos && end != std::string::npos &&
            line.compare(start, 3, "---") != 0 && line.compare(start, 3, "+++") != 0) {
            calls.insert(line.substr(start, end - start));
        }
    }
    ASSERT_FALSE(calls.empty());
    for (const std::string& call : calls) {
        const bool is_allowed = std::find(allowed.begin(), allowed.end(), call) != allowed.end() &&
                                std::find(refused.begin(), refused.end(), call) == refused.end();
        EXPECT_TRUE(is_allowed) << call << " is refused by the service's filter (" << allowed.size()
                                << " calls allowed, " << refused.size() << " taken back)";
    }
}

}  // namespace
