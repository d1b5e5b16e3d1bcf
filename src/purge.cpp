// The log purge phase: the plan of a trim, from the start of the replacement to the report.
#include "purge.hpp"

#include "config.hpp"
#include "file_names.hpp"
#include "output.hpp"
#include "pass.hpp"
#include "platform_limits.hpp"
#include "replacement.hpp"

Failure trim_log(const char* log_path, const RetentionWindow& window, PurgeReport report) {
    // The configuration named as the log would be trimmed to nothing, and the next run would find
    // no settings in it; refused before anything, recovery included, touches a file.
    if (platform::names_same_file(log_path, config_file_name)) {
        return Failure::with_message(FatalMessage::cannot_find_log_file, log_path,
                                     Reason::by_rule(rule::log_is_the_configuration));
    }
    LogReplacement replacement(log_path);
    if (Failure failure = replacement.start(); failure.stops_the_run()) {
        return failure;
    }
    static char read_block[platform::stream_block_size];
    static char write_block[platform::stream_block_size];
    LineScanner lines(replacement.old_log(), log_path, read_block, sizeof read_block);
    lines.limit_reads_to(replacement.read_limit());
    lines.count_nul_bytes_from(replacement.nul_count_start());
    DosTextWriter kept(replacement.new_log(), replacement.temporary_path(), write_block,
                       sizeof write_block);
    Pass pass(lines, kept, window);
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

Failure purge_log() {
    // An empty path names no file, and nothing is looked for under it.
    if (settings.log_file[0] == '\0') {
        return Failure::with_message(FatalMessage::cannot_find_log_file, log_file_key_subject,
                                     Reason::by_rule(rule::empty_log_path));
    }
    const Failure failure =
        trim_log(settings.log_file, retention_window,
                 settings.debug == 'Y' ? PurgeReport::printed : PurgeReport::silent);
    // A log not found under a path that the configuration could not hold whole is not found for
    // that reason.
    if (settings.log_file_cut == 'Y' && failure.has_message() &&
        failure.message() == FatalMessage::cannot_find_log_file &&
        failure.reason().rule == nullptr) {
        return failure.told_as(cut_log_path_subject, Reason::by_rule(settings.log_file));
    }
    return failure;
}
