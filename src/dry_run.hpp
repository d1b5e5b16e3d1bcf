// A dry run's account of what a trim would do: the counts, the window, the days of the records it
// would keep, and the warnings about the commonest mistakes of a setup, which would otherwise
// purge every record silently and by the rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calendar.hpp"
#include "failure.hpp"
#include "platform/platform.hpp"
#include "platform/stepwise_replacement.hpp"

// What the records look like to the rules beyond their verdicts.
struct Survey {
    std::uint64_t readable = 0;  // records whose date the rules read as it is written
    bool kept_any = false;
    std::int16_t first_kept = 0;  // days of the year
    std::int16_t last_kept = 0;
    // Whether those records carry a date as written (readable_date), not text the rules read as a
    // day, like a separator line's.
    bool first_kept_dated = false;
    bool last_kept_dated = false;
};

struct DryRun {
    const char* log_path = "";
    std::int16_t number_of_days = 0;
    RetentionWindow window;
    std::uint64_t records = 0;
    std::uint64_t purged = 0;
    Survey survey;
    // What a trim would first put in order, and the file whose records it would then judge.
    platform::RecoveryStep recovery = platform::RecoveryStep::nothing;
    const char* set_aside = "";  // the copy set aside that the step acts on
    // Whose claim tells how far its records were carried over: the trim gives the log the rest.
    bool rest_carried = false;
};

// Whether the judged positions at `head` hold a date as the records' writer writes one: a day
// from 1 to 31 in positions 2 and 3 and a month from "Jan" to "Dec" in positions 5 to 7. Other
// text is read by the rules too, mostly as day 0 or as a day of January, which is what a log
// whose dates stand elsewhere gets.
bool readable_date(const char* head);

// Surveys the first `size` bytes of the log open as `log`, read from its start through `block`:
// each line judged as the pass judges it, by the record buffer that its first characters fill,
// and the last one as it stands where it has no newline. Gives why the log could not be read.
Reason survey_log(platform::FileHandle log, std::uint64_t size, char* block, std::size_t block_size,
                  const RetentionWindow& window, Survey& survey);

// The account as lines of text with LF ends, into `text` (room for dry_run_text_capacity bytes,
// its NUL included).
inline constexpr std::size_t dry_run_text_capacity = 768;
void format_dry_run(const DryRun& run, char* text);
