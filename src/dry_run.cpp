// The account of a dry run and the survey of the records behind it.
#include "dry_run.hpp"

#include <cstring>

#include "decimal_field.hpp"
#include "record.hpp"

namespace {

constexpr std::int16_t days_in_year = 365;
constexpr char month_names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// The account's text as it grows; its helpers are called, not inlined, as the DOS build has
// little room for code.
struct Text {
    char* text;
    std::size_t length;
};

[[gnu::noinline]] void say(Text& text, const char* words) {
    while (*words != '\0' && text.length + 1 < dry_run_text_capacity) {
        text.text[text.length++] = *words++;
    }
    text.text[text.length] = '\0';
}

[[gnu::noinline]] void say_number(Text& text, std::uint64_t number) {
    char digits[decimal_digits_capacity + 1];
    digits[format_decimal(number, digits)] = '\0';
    say(text, digits);
}

[[gnu::noinline]] void say_line(Text& text, const char* label, std::uint64_t number) {
    say(text, label);
    say_number(text, number);
    say(text, "\n");
}

// A day of the year, from 1 to 365, as its day and month ("5 Mar").
[[gnu::noinline]] void say_day(Text& text, std::int16_t day) {
    int month = 12;
    while (month_offset[month] >= day) {
        --month;
    }
    char name[5] = {' '};
    std::memcpy(name + 1, month_names + (month - 1) * 3, 3);
    say_number(text, static_cast<std::uint64_t>(day - month_offset[month]));
    say(text, name);
}

// A kept record by its date; a line whose text the rules read as a day (a separator's as day 0)
// is no date to tell.
void say_kept(Text& text, std::int16_t day, bool dated) {
    if (dated) {
        say_day(text, day);
    } else {
        say(text, "a line without a date");
    }
}

void say_window(Text& text, const DryRun& run) {
    const RetentionWindow& window = run.window;
    say(text, "Window: ");
    if (!window.wrapped && window.cutoff >= window.today) {
        say(text, "no day (NUMBER OF DAYS is 0 or less)\n");
        return;
    }
    if (window.wrapped && window.cutoff <= window.today) {
        say(text, "every day of the year\n");
        return;
    }
    say_day(text, window.cutoff == days_in_year ? 1 : static_cast<std::int16_t>(window.cutoff + 1));
    say(text, " to ");
    say_day(text, window.today);
    say(text, " (");
    say_number(text, static_cast<std::uint64_t>(run.number_of_days));
    say(text, run.number_of_days == 1 ? " day)\n" : " days)\n");
}

// The copy set aside is named as the trim would find it: "quelvant.old" on DOS, a name made from
// the log's own on Windows.
void say_recovery(Text& text, const DryRun& run) {
    switch (run.recovery) {
        case platform::RecoveryStep::finish_replacement:
            if (platform::capabilities.follow_file_after_rename && run.rest_carried) {
                say(text,
                    "A replacement was cut off: a trim first gives quelvant.!!! the log's name,\n"
                    "then appends to it the records of ");
                say(text, run.set_aside);
                say(text,
                    "\npast those carried over, and deletes that; these are its records "
                    "without them.\n");
                break;
            }
            say(text,
                "A replacement was cut off: a trim first gives quelvant.!!! the log's name;\n"
                "these are its records.\n");
            break;
        case platform::RecoveryStep::restore_set_aside:
            say(text, "A replacement was cut off: a trim first puts ");
            say(text, run.set_aside);
            say(text, " back under the\nlog's name; these are its records.\n");
            break;
        case platform::RecoveryStep::delete_set_aside:
            if (platform::capabilities.follow_file_after_rename && run.rest_carried) {
                say(text,
                    "A replacement was cut off in its carry-over: a trim first appends to "
                    "the log\nthe records of ");
                say(text, run.set_aside);
                say(text,
                    " past those carried over,\nand deletes it; these are the log's "
                    "records without them.\n");
                break;
            }
            say(text, "A replacement was cut off once it was done: a trim first deletes\n");
            say(text, run.set_aside);
            say(text, ".\n");
            break;
        case platform::RecoveryStep::nothing:
        case platform::RecoveryStep::refuse:
            break;
    }
}

void take_record(const Head& head, const RetentionWindow& window, Survey& survey) {
    const bool dated = readable_date(head.characters());
    survey.readable += dated ? 1 : 0;
    const std::int16_t day = head.day_of_year();
    if (in_window(window, day)) {
        if (!survey.kept_any) {
            survey.first_kept = day;
            survey.first_kept_dated = dated;
        }
        survey.last_kept = day;
        survey.last_kept_dated = dated;
        survey.kept_any = true;
    }
}

}  // namespace

bool readable_date(const char* head) {
    std::int16_t day = 0;
    const char* month = head + 5;
    return read_decimal_field(head + 2, 2, day) && day >= 1 && day <= 31 &&
           (month_offset_of_abbreviation(month) != 0 || std::memcmp(month, "Jan", 3) == 0);
}

// A line is judged as the pass judges it: by its head, once that is complete or the line has
// ended, and only once it has a character. The survey has a reader of its own, the plainest, so
// that the pass's stays as the pass alone needs it.
Reason survey_log(platform::FileHandle log, std::uint64_t size, char* block, std::size_t block_size,
                  const RetentionWindow& window, Survey& survey) {
    Head head;
    bool in_line = false;
    bool judged = false;
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t wanted = left < block_size ? static_cast<std::size_t>(left) : block_size;
        const platform::Result<std::size_t> got = platform::read(log, block, wanted);
        if (!got.ok()) {
            return Reason::of(got.status);
        }
        // The bytes were read once; a log that no longer has them cannot be surveyed.
        if (got.value == 0) {
            return Reason::by_rule(rule::cut_short);
        }
        left -= got.value;
        for (const char *at = block, *end = block + got.value; at < end;) {
            const char* newline =
                static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* piece_end = newline != nullptr ? newline + 1 : end;
            if (!in_line) {
                head.start_line();
                in_line = true;
                judged = false;
            }
            if (!judged) {
                head.store(at, static_cast<std::size_t>(piece_end - at));
                if (head.stored() > 0 && (head.complete() || newline != nullptr)) {
                    take_record(head, window, survey);
                    judged = true;
                }
            }
            in_line = newline == nullptr;
            at = piece_end;
        }
    }
    if (in_line && !judged && head.stored() > 0) {
        take_record(head, window, survey);
    }
    return {};
}

void format_dry_run(const DryRun& run, char* text_room) {
    Text text{text_room, 0};
    say(text, "Dry run of a trim of ");
    say(text, run.log_path);
    say(text, ": nothing was changed.\n");
    say_recovery(text, run);
    say_line(text, "Records read: ", run.records);
    say_line(text, "Records kept: ", run.records - run.purged);
    say_line(text, "Records purged: ", run.purged);
    say_window(text, run);
    say(text, "First kept record: ");
    if (run.survey.kept_any) {
        say_kept(text, run.survey.first_kept, run.survey.first_kept_dated);
        say(text, "\nLast kept record: ");
        say_kept(text, run.survey.last_kept, run.survey.last_kept_dated);
        say(text, "\n");
    } else {
        say(text, "none\nLast kept record: none\n");
    }
    if (run.records > 0 && run.survey.readable == 0) {
        say(text,
            "Warning: no record carries a date the rules can read: a day of 1 to 31 in\n"
            "characters 3 and 4 and a month from Jan to Dec in characters 6 to 8.\n");
    }
    if (run.records > 0 && run.purged == run.records) {
        say(text, "Warning: every record would be purged.\n");
    }
}
