// The note of an exchange and the resume's rule: what the note says is read back exactly, a line
// cut off or spoilt anywhere counts as never written, and the rule carries the rest of the right
// old log, clears only what nothing needs, and leaves for a person what it cannot tell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replacement/note_codec.hpp"
#include "replacement/resume_rule.hpp"

namespace {

constexpr platform::FileIdentity first_old{7, 100};
constexpr platform::FileIdentity first_new{7, 101};
constexpr platform::FileIdentity second_new{7, 102};
constexpr platform::FileIdentity stranger{7, 999};

NoteGeneration generation(platform::FileIdentity old_log, platform::FileIdentity new_log,
                          platform::FileIdentity carried_in = no_identity) {
    NoteGeneration made;
    made.old_log = old_log;
    made.new_log = new_log;
    made.carried_in = carried_in;
    made.judged_to = 4000;
    made.new_size = 2000;
    made.window = {-20, 10, true};
    made.carried_to = made.judged_to;
    made.new_length = made.new_size;
    return made;
}

std::string line(std::size_t (*encode)(const NoteGeneration&, char*), const NoteGeneration& of) {
    char text[note_line_capacity];
    return std::string(text, encode(of, text));
}

std::string appending(std::uint64_t at) {
    char text[note_line_capacity];
    return std::string(text, encode_append_begins(at, text));
}

std::string carried(std::uint64_t to, std::uint64_t length) {
    char text[note_line_capacity];
    return std::string(text, encode_carried(to, length, text));
}

std::string cut_back(std::uint64_t length) {
    char text[note_line_capacity];
    return std::string(text, encode_cut_back(length, text));
}

std::string head() {
    return "/var/log/app.log\n/var/log/app.log.quelvant-new\n";
}

// Reads `text` as the program reads a note: line by line, a last line without its end cut off.
bool read(const std::string& text, ExchangeNote& note) {
    note = {};
    NoteReader reader(note);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            reader.take_line(text.data() + start, text.size() - start, false);
            break;
        }
        reader.take_line(text.data() + start, end - start, true);
        start = end + 1;
    }
    return reader.whole();
}

void expect_same(const NoteGeneration& found, const NoteGeneration& expected) {
    EXPECT_EQ(found.old_log, expected.old_log);
    EXPECT_EQ(found.new_log, expected.new_log);
    EXPECT_EQ(found.carried_in, expected.carried_in);
    EXPECT_EQ(found.judged_to, expected.judged_to);
    EXPECT_EQ(found.new_size, expected.new_size);
    EXPECT_EQ(found.window.cutoff, expected.window.cutoff);
    EXPECT_EQ(found.window.today, expected.window.today);
    EXPECT_EQ(found.window.wrapped, expected.window.wrapped);
    EXPECT_EQ(found.carried_to, expected.carried_to);
    EXPECT_EQ(found.new_length, expected.new_length);
    EXPECT_EQ(found.appending, expected.appending);
}

// Each line's effect, in order, on what the reader makes of the note's last exchange.
struct Step {
    std::string text;
    NoteGeneration after;
};

std::vector<Step> journal() {
    const NoteGeneration start = generation(first_old, first_new);
    NoteGeneration append_one = start;
    append_one.appending = true;
    NoteGeneration carried_one = start;
    carried_one.carried_to = 5200;
    carried_one.new_length = 2400;
    NoteGeneration append_two = carried_one;
    append_two.appending = true;
    NoteGeneration cut = carried_one;
    return {{head() + line(encode_generation, start), start},
            {appending(2000), append_one},
            {carried(5200, 2400), carried_one},
            {appending(2400), append_two},
            {cut_back(2400), cut}};
}

TEST(ExchangeNote, ReadsBackWhatWasWrittenLineByLine) {
    std::string text;
    for (const Step& step : journal()) {
        text += step.text;
        SCOPED_TRACE(text);
        ExchangeNote note;
        ASSERT_TRUE(read(text, note));
        EXPECT_STREQ(note.log_path, "/var/log/app.log");
        EXPECT_STREQ(note.temporary_path, "/var/log/app.log.quelvant-new");
        EXPECT_FALSE(note.has_previous);
        expect_same(note.last, step.after);
    }
}

// Whatever byte a crash stops the note at, the reader finds the state of the last whole line: a
// progress line half written never moves what the next run carries.
TEST(ExchangeNote, ALineCutOffAnywhereCountsAsNeverWritten) {
    const std::vector<Step> steps = journal();
    std::string text;
    std::vector<std::size_t> ends;
    for (const Step& step : steps) {
        text += step.text;
        ends.push_back(text.size());
    }
    for (std::size_t size = 0; size <= text.size(); ++size) {
        SCOPED_TRACE(size);
        ExchangeNote note;
        const bool whole = read(text.substr(0, size), note);
        std::size_t whole_lines = 0;
        while (whole_lines < ends.size() && ends[whole_lines] <= size) {
            ++whole_lines;
        }
        ASSERT_EQ(whole, whole_lines > 0);
        if (whole) {
            expect_same(note.last, steps[whole_lines - 1].after);
        }
    }
}

TEST(ExchangeNote, ASpoiltLineCountsAsNeverWrittenAndTheNextStillCounts) {
    const std::vector<Step> steps = journal();
    std::string spoilt = carried(5200, 2400);
    spoilt[2] = spoilt[2] == '9' ? '8' : '9';
    ExchangeNote note;
    ASSERT_TRUE(read(steps[0].text + spoilt + steps[1].text, note));
    expect_same(note.last, steps[1].after);
    // A line cut off by a crash, followed by what the next run appended after a line end.
    const std::string torn = carried(5200, 2400).substr(0, 6) + "\n";
    ASSERT_TRUE(read(steps[0].text + torn + steps[1].text, note));
    expect_same(note.last, steps[1].after);
}

TEST(ExchangeNote, KeepsTheLastTwoExchanges) {
    const NoteGeneration first = generation(first_old, first_new);
    NoteGeneration first_carried = first;
    first_carried.carried_to = 4100;
    first_carried.new_length = 2100;
    const NoteGeneration second = generation(first_new, second_new, first_old);
    ExchangeNote note;
    ASSERT_TRUE(read(head() + line(encode_generation, first) + carried(4100, 2100) +
                         line(encode_generation, second),
                     note));
    ASSERT_TRUE(note.has_previous);
    expect_same(note.previous, first_carried);
    expect_same(note.last, second);
}

TEST(ExchangeNote, ReadsTheNoteOfAnEarlierVersion) {
    ExchangeNote note;
    ASSERT_TRUE(read(head() + "7 100 7 101 4000 2000 980 1010 1 \n", note));
    expect_same(note.last, generation(first_old, first_new));
    EXPECT_FALSE(read(head() + "7 100 7 101 4000 2000 980 1010 1 ", note));
}

// The rule, by the facts it is given.
TEST(ResumeRule, CarriesTheRightRestAndClearsOnlyWhatNothingNeeds) {
    const NoteGeneration first = generation(first_old, first_new);
    NoteGeneration first_appending = first;
    first_appending.appending = true;
    // A run that ended as a writer still had its old log open: carried part-way, the append ended.
    NoteGeneration first_outlasted = first;
    first_outlasted.carried_to = 4100;
    first_outlasted.new_length = 2100;
    const NoteGeneration second = generation(first_new, second_new, first_old);
    constexpr NamedFile absent{};
    const auto at = [](platform::FileIdentity identity) { return NamedFile{true, identity}; };
    const struct {
        const char* name;
        std::vector<NoteGeneration> exchanges;
        bool names_this_log;
        platform::FileIdentity log;
        NamedFile temporary, rest;
        ResumeStep step;
        bool from_previous;
        RestAt source;
        bool clear_temporary, clear_rest, log_replaced;
        // A row a case reads better than a field a line.
        // clang-format off
    } rows[] = {
        {"another log's note", {first}, false, first_new, at(first_old), absent,
         ResumeStep::another_log, false, RestAt::temporary, false, false, false},
        {"cut off after the exchange", {first}, true, first_new, at(first_old), absent,
         ResumeStep::carry_rest, false, RestAt::temporary, false, false, false},
        {"cut off before the exchange: the new log is garbage", {first}, true, first_old,
         at(first_new), absent, ResumeStep::none, false, RestAt::temporary, true, false, false},
        {"cut off before the exchange, nothing under the temporary name", {first}, true,
         first_old, absent, absent, ResumeStep::none, false, RestAt::temporary, false, false,
         false},
        {"its run removed the old log, not the note", {first}, true, first_new, absent, absent,
         ResumeStep::none, false, RestAt::temporary, false, false, false},
        {"its writer outlasted the carry-over: the old log stays with its note",
         {first_outlasted}, true, first_new, at(first_old), absent, ResumeStep::carry_rest,
         false, RestAt::temporary, false, false, false},
        {"its writer outlasted the carry-over, the log rotated since", {first_outlasted}, true,
         stranger, at(first_old), absent, ResumeStep::carry_rest, false, RestAt::temporary,
         false, false, true},
        {"its writer outlasted the carry-over, then the old log was removed by hand",
         {first_outlasted}, true, first_new, absent, absent, ResumeStep::none, false,
         RestAt::temporary, false, false, false},
        {"a rotation came in the exchange and could not be undone", {first}, true, first_new,
         at(stranger), absent, ResumeStep::left_unknown, false, RestAt::temporary, false, false,
         false},
        {"rotated since the cut: the rest goes into the log as it is", {first}, true, stranger,
         at(first_old), absent, ResumeStep::carry_rest, false, RestAt::temporary, false, false,
         true},
        {"an append began and its end is not known", {first_appending}, true, first_new,
         at(first_old), absent, ResumeStep::left_unsure, false, RestAt::temporary, false, false,
         false},
        {"an append began, in a log since rotated", {first_appending}, true, stranger,
         at(first_old), absent, ResumeStep::carry_rest, false, RestAt::temporary, false, false,
         true},
        {"a resume cut off before its exchange, the old log moved", {first, second}, true,
         first_new, at(second_new), at(first_old), ResumeStep::carry_rest, true, RestAt::rest,
         true, false, false},
        {"a resume cut off before its note, its temporary file left", {first}, true, first_new,
         at(stranger), at(first_old), ResumeStep::carry_rest, false, RestAt::rest, true, false,
         false},
        {"a resume cut off before its exchange, the old log not yet moved", {first, second},
         true, first_new, at(first_old), absent, ResumeStep::carry_rest, true,
         RestAt::temporary, false, false, false},
        {"a resume cut off after its exchange: the earlier old log is done with",
         {first, second}, true, second_new, at(first_new), at(first_old),
         ResumeStep::carry_rest, false, RestAt::temporary, false, true, false},
        {"a resume cut off after its exchange, its old log removed", {first, second}, true,
         second_new, absent, at(first_old), ResumeStep::none, false, RestAt::temporary, false,
         true, false},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExchangeNote note;
        note.last = row.exchanges.back();
        note.has_previous = row.exchanges.size() > 1;
        if (note.has_previous) {
            note.previous = row.exchanges.front();
        }
        const ResumeDecision decision =
            decide_resume({&note, row.names_this_log, row.log, row.temporary, row.rest});
        EXPECT_EQ(decision.step, row.step);
        if (row.step == ResumeStep::carry_rest) {
            EXPECT_EQ(decision.from_previous, row.from_previous);
            EXPECT_EQ(decision.source, row.source);
            EXPECT_EQ(decision.log_replaced, row.log_replaced);
        }
        EXPECT_EQ(decision.clear_temporary, row.clear_temporary);
        EXPECT_EQ(decision.clear_rest, row.clear_rest);
    }
}

}  // namespace
