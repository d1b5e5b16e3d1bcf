// quelvant: trims a DOS text log to the records of its last days, or says what a trim would do.
#include "calendar.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "purge.hpp"

namespace {

// The phases in their order; the first that fails ends the run. A dry run goes through the same
// phases and differs only in the last.
Failure run(Request request) {
    if (Failure failure = read_config(); failure.stops_the_run()) {
        return failure;
    }
    if (Failure failure = compute_window(settings.number_of_days); failure.stops_the_run()) {
        return failure;
    }
    if (Failure failure = check_config(); failure.stops_the_run()) {
        return failure;
    }
    return request == Request::dry_run ? dry_run_purge() : purge_log();
}

}  // namespace

int main(int argument_count, char* arguments[]) {
    const CommandLine command_line = read_command_line(argument_count, arguments);
    if (command_line.request != Request::trim && command_line.request != Request::dry_run) {
        return answer_request(command_line);
    }
    return report_failure(run(command_line.request));
}
