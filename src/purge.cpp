// The log purge phase: the plan of a trim, from the start of the replacement to the report, and
// of a dry run, which stops where the replacement would start.
#include "purge.hpp"

#include "config.hpp"
#include "file_names.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "piece_names.hpp"
#include "platform_limits.hpp"
#include "replacement.hpp"

namespace {

// One pair for a trim and a dry run alike: the DOS build has room for no second pair.
char read_block[platform::log_block_size];
char write_block[platform::write_block_size];

// The configuration named as the log would be trimmed to nothing, and the next run would find no
// settings in it; a log under a name of the program's own files would be removed or overwritten
// as one of them, by this run or by another log's. Both are refused before anything, recovery
// included, touches a file.
Failure refuse_own_file_as_log(const char* log_path) {
    if (platform::names_same_file(log_path, config_file_name)) {
        return Failure::with_message(FatalMessage::cannot_find_log_file, log_path,
                                     Reason::by_rule(rule::log_is_the_configuration));
    }
    switch (piece_named_by(log_path)) {
        case PieceName::none:
            break;
        case PieceName::temporary:
            return Failure::with_message(FatalMessage::cannot_create_temporary_file,
                                         temporary_file_name,
                                         Reason::by_rule(rule::log_is_temporary_name));
        case PieceName::other:
            return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path,
                                         Reason::by_rule(rule::log_is_a_piece_name));
    }
    return Failure::none();
}

// The survey reads the log again through a handle of its own, to where the pass read it, so that
// the pass stays the one that counts.
Failure survey_what_was_read(const LogReplacement& reading, const char* log_path,
                             const RetentionWindow& window, std::uint64_t read, Survey& survey) {
    const platform::Result<platform::FileHandle> opened =
        platform::open_for_reading(reading.read_path(), platform::Opening::log);
    if (!opened.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path,
                                     Reason::of(opened.status));
    }
    Reason reason;
    if constexpr (platform::capabilities.file_identity) {
        const platform::Result<platform::FileInfo> first = platform::info(reading.old_log());
        const platform::Result<platform::FileInfo> again = platform::info(opened.value);
        if (!first.ok() || !again.ok() || !(first.value.identity == again.value.identity)) {
            reason = Reason::by_rule(rule::rewritten);
        }
    }
    if (reason.ok()) {
        reason = survey_log(opened.value, read, read_block, sizeof read_block, window, survey);
    }
    // Only read, so its close loses nothing, whatever it answers.
    platform::close(opened.value);
    if (!reason.ok()) {
        return Failure::with_message(FatalMessage::cannot_read_log_file, log_path, reason);
    }
    return Failure::none();
}

// An empty path names no file, and nothing is looked for under it; nor under a path that the
// configuration could not hold whole, which is another path than the one written and may name
// another file: that one would be trimmed in the log's place.
template <class Phase>
Failure on_configured_log(const Phase& phase) {
    if (settings.log_file[0] == '\0') {
        return Failure::with_message(FatalMessage::cannot_find_log_file, log_file_key_subject,
                                     Reason::by_rule(rule::empty_log_path));
    }
    if (settings.log_file_cut == 'Y') {
        return Failure::with_message(FatalMessage::cannot_find_log_file, settings.log_file,
                                     Reason::by_rule(rule::cut_log_path));
    }
    return phase(settings.log_file);
}

}  // namespace

Failure trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report) {
    if (Failure failure = refuse_own_file_as_log(log_path); failure.stops_the_run()) {
        return failure;
    }
    LogReplacement replacement(log_path);
    replacement.judge_carried_rest_by(window);
    if (Failure failure = replacement.start(); failure.stops_the_run()) {
        return failure;
    }
    LineScanner lines(replacement.old_log(), log_path, read_block, sizeof read_block);
    lines.limit_reads_to(replacement.read_limit());
    lines.count_nul_bytes_from(replacement.nul_count_start());
    DosTextWriter kept(replacement.new_log(), replacement.temporary_path(), write_block,
                       sizeof write_block);
    Pass pass(lines, kept, window);
    // The rest of a cut-off run's old log goes after what the pass keeps, in a new log that is
    // written whole.
    if (replacement.carries_rest()) {
        pass.write_from_the_start();
    }
    if (Failure failure = read_the_log(pass, replacement.between_readings(pass));
        failure.stops_the_run()) {
        return failure;
    }
    // Where the log already holds what would take its place, it stays as it is, untouched, and
    // the empty temporary file goes with the replacement.
    if (pass.changed()) {
        if (Failure failure = replacement.replace(pass); failure.stops_the_run()) {
            return failure;
        }
    }
    return report == PurgeReport::printed ? report_purged(pass.purged()) : Failure::none();
}

// Where the pass found nothing to change, its reading judged the last line too; elsewhere the
// trim judges it at its end, and so does the dry run, which counts what the trim ends with.
Failure foresee_trim(const char* log_path, const RetentionWindow& window, DryRun& account) {
    if (Failure failure = refuse_own_file_as_log(log_path); failure.stops_the_run()) {
        return failure;
    }
    LogReplacement reading(log_path);
    if (Failure failure = reading.start(LogReplacement::Start::to_read); failure.stops_the_run()) {
        return failure;
    }
    account.log_path = log_path;
    account.window = window;
    account.recovery = reading.recovery_ahead();
    account.set_aside = reading.set_aside_ahead();
    account.rest_carried = reading.set_aside_rest_ahead();
    std::uint64_t read = 0;
    {
        LineScanner lines(reading.old_log(), log_path, read_block, sizeof read_block);
        lines.limit_reads_to(reading.read_limit());
        DosTextWriter nowhere(platform::FileHandle{}, temporary_file_name, write_block,
                              sizeof write_block, Destination::nowhere);
        Pass pass(lines, nowhere, window);
        Failure failure = read_the_log(pass);
        if (!failure.stops_the_run() && pass.changed()) {
            failure = judge_last_line(pass);
        }
        if (failure.stops_the_run()) {
            return failure;
        }
        account.records = pass.records();
        account.purged = pass.purged();
        read = lines.read_so_far();
    }
    return survey_what_was_read(reading, log_path, window, read, account.survey);
}

Failure purge_log() {
    return on_configured_log([](const char* log_path) {
        return trim_log(log_path, retention_window,
                        settings.debug == 'Y' ? PurgeReport::printed : PurgeReport::silent);
    });
}

Failure dry_run_purge() {
    return on_configured_log([](const char* log_path) {
        DryRun account;
        account.number_of_days = settings.number_of_days;
        if (Failure failure = foresee_trim(log_path, retention_window, account);
            failure.stops_the_run()) {
            return failure;
        }
        return report_dry_run(account);
    });
}
