// quelvant: trims a DOS text log to the records of its last days. Takes no arguments but a lone
// request for the usage text or the version.
#include "calendar.hpp"
#include "command_line.hpp"
#include "config.hpp"
#include "purge.hpp"

int main(int argument_count, char* arguments[]) {
    answer_command_line(argument_count, arguments);
    read_config();
    compute_window(settings.number_of_days);
    check_config();
    purge_log();
    return 0;
}
