// quelvant: trims a DOS text log to the records of its last days. Takes no arguments but a lone
// request for the usage text or the version.
#include "calendar.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "purge.hpp"

namespace {

// The phases in their order; the first that fails ends the run.
Failure run() {
    if (Failure failure = read_config(); failure.stops_the_run()) {
        return failure;
    }
    if (Failure failure = compute_window(settings.number_of_days); failure.stops_the_run()) {
        return failure;
    }
    if (Failure failure = check_config(); failure.stops_the_run()) {
        return failure;
    }
    return purge_log();
}

}  // namespace

int main(int argument_count, char* arguments[]) {
    if (const Request request = request_of(argument_count, arguments); request != Request::trim) {
        return answer_request(request);
    }
    return report_failure(run());
}
