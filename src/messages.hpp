// The program's words: the table of fatal messages, every rule and note it can print, and the
// form of the reason line.
#pragma once

#include <cstddef>

#include "platform/platform.hpp"
#include "platform_limits.hpp"

// The numbers are part of the interface: each is the index of its text in the message table.
enum class FatalMessage : int {
    cannot_find_config_file = 0,
    cannot_find_log_file = 1,
    cannot_create_temporary_file = 2,
    missing_number_of_days = 3,
    missing_log_file_path = 4,
    missing_debug = 5,
    cannot_read_log_file = 6,
    cannot_write_temporary_file = 7,
    cannot_replace_log_file = 8,
    cannot_lock_log_file = 9,
};

inline constexpr int fatal_message_count = static_cast<int>(FatalMessage::cannot_lock_log_file) + 1;

// The fixed text of a message, without the line ends around it.
const char* fatal_message_text(FatalMessage message);

// The rules by which the program itself refuses a file, as the reason line gives them after the
// file's name.
namespace rule {

// The configuration.
inline constexpr char untrusted_settings[] =
    "another user could have written it (writable by its group or others, or a second name where "
    "others may make one)";
inline constexpr char settings_owner_unknown[] =
    "its owner is not in the user database, so the run cannot take on that user's groups";
inline constexpr char no_number_of_days[] = "no line starts with \"NUMBER OF DAYS = \"";
inline constexpr char no_log_file[] = "no line starts with \"LOG FILE = \"";
inline constexpr char no_debug[] = "no line starts with \"DEBUG = \"";
inline constexpr char number_of_days_without_digit[] = "the last NUMBER OF DAYS value has no digit";
inline constexpr char saved_as_utf16[] = "saved as UTF-16; save it as ANSI or UTF-8";

// The log's path.
inline constexpr char empty_log_path[] = "empty; it names no file";
inline constexpr char cut_log_path[] = "cut from a longer LOG FILE value";
inline constexpr char log_is_the_configuration[] =
    "the configuration file, or a file that cannot be told from it";
inline constexpr char shared_path[] =
    "users other than its owner may change the directories on its path, or it is root's in "
    "another user's directory; the manual's SECURITY tells what a root run trims";
inline constexpr char group_not_owners[] =
    "its group is not among its owner's groups in the user database (or its owner is not there), "
    "and its directory does not give new files that group; the manual's SECURITY tells what a "
    "root run trims";
// Only the trust rule raises this one, where files have owners; a system without them carries no
// text for it, and a reason line without a rule gives the status's words instead.
inline constexpr const char* names_taken =
    platform::capabilities.users
        ? "other users may make a file of that name first in the log's directory (sticky and "
          "writable by others, like /tmp); the manual's SECURITY tells where it may lie"
        : nullptr;
inline constexpr char temporary_is_the_log[] = "the log itself; a log needs a name of its own";

// Reading the log. The read limit's words name growth_limit_bytes (src/replacement/basics.hpp).
inline constexpr char read_limit[] = "grew by more than 256 MiB while the run read it";
inline constexpr char holes[] = "holds more holes than a log can (see step 6 in the manual)";
inline constexpr char cut_short[] =
    "shorter than the part already read; another process cut it during the run";

// Replacing the log.
inline constexpr char held_open[] = "held open for writing by another process";
inline constexpr char rewritten[] = "cut or written again by another process during the run";
inline constexpr char moved[] =
    "moved or cut short during the run; both files are left as they are";
inline constexpr char truncated_during_replacement[] =
    "truncated by another process during the replacement";
// Where files have owners (see names_taken).
inline constexpr const char* owner_not_given =
    platform::capabilities.users
        ? "may not be replaced: the new log cannot be given its owner and group, or its access "
          "list or security label; run as root or as the log's owner"
        : nullptr;
inline constexpr char read_only[] = "may not be replaced: it is read-only";
inline constexpr char kept_open_after_exchange[] =
    "replaced, but another process kept the old file open for writing: what it writes there from "
    "now on is lost";
inline constexpr char old_log_left_written[] =
    "the old log after the replacement, which another process still had open for writing when "
    "the carry-over's time was up: left as it is, with its note, until it closes it; the next run "
    "carries the rest over";
inline constexpr char set_aside_held_open[] =
    "the old log, which another process still had open for writing when the carry-over's time was "
    "up: left as it is, with its record, until it closes it";
inline constexpr char filled_after_read[] =
    "written into after the run read it (it read NUL bytes that another process had not yet "
    "filled); left as it is";
inline constexpr char log_is_temporary_name[] =
    "the name the log is given is this file's, or ends as its name does beside a log; a log needs "
    "a name of its own";
inline constexpr char log_is_a_piece_name[] =
    "the name of one of the program's own files (a note, a record or a copy set aside); a log "
    "needs a name of its own";
inline constexpr char log_is_set_aside_name[] =
    "the name under which a replacement in steps sets the log aside; a log needs a name of its own";
inline constexpr char another_replacement[] =
    "the record of a cut-off replacement of another log, or of one made from another directory: "
    "its files are left as they are; the manual's FILES tells how to join them";
inline constexpr char old_log_still_written[] =
    "the old log of a replacement that was cut off, which another process still writes: left as "
    "it is until it closes it";
inline constexpr char set_aside_rest_left[] =
    "the old log of a replacement that was cut off, whose records the run could not all carry to "
    "the log in its time: left as it is, with its record, for the next run";
inline constexpr char carry_over_unsure[] =
    "the old log of a replacement that was cut off together with its guard while it appended to "
    "the log: how much of that append the log holds is not known, so both are left as they are; "
    "the manual's FILES tells how to join them";
inline constexpr char cut_off_replacement[] =
    "left by a replacement that was cut off; the manual's FILES tells how to join the files";

}  // namespace rule

// What a reason line names instead of the file when the configuration's path is at fault.
inline constexpr char log_file_key_subject[] = "LOG FILE";

// What a run that goes on says on standard error, where its message, if any, cannot say it.
namespace note {

inline constexpr char old_lease_broken[] =
    "the kernel broke the lease on the old log before the exchange: records a writer wrote to it "
    "meanwhile were carried over\n";
inline constexpr char new_lease_broken[] =
    "the kernel broke the lease on the new log: writers appended to it during the carry-over, and "
    "records carried over may stand after their later ones\n";

inline constexpr char log_replaced_since_cut_off[] =
    "the log is another file than the one a cut-off replacement left under its name (rotated or "
    "replaced since): the records that run had not carried over go into the log as it is now\n";

}  // namespace note

// What a run says on a terminal while it waits for another process for longer than a few
// seconds, after the file's name; the time names lock_wait_seconds (src/replacement/basics.hpp).
namespace waiting {

inline constexpr char for_log_lock[] =
    "waiting for another process that holds the log's lock (100 seconds at the most)";
inline constexpr char for_writers[] =
    "waiting for another process to close the log, which it holds open for writing (100 seconds "
    "at the most)";
inline constexpr char for_temporary_file[] =
    "waiting for another run whose temporary file has this name (100 seconds at the most)";

}  // namespace waiting

// The report of a complete run, followed by the count and no line end.
inline constexpr char purged_report_label[] = "Number of records purged = ";

// The reason line of a failure with a message, "quelvant: <subject>: <why>" without its line end,
// into `line` (room for reason_line_capacity bytes, its NUL included): `rule` where one of the
// program's refused the file, else the system's words for the error in `status`, or what the
// program knows of its problem.
inline constexpr std::size_t reason_line_capacity = 320;
void format_reason_line(const char* subject, const char* rule, const platform::Status& status,
                        char* line);
