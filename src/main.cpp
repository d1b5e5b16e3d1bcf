// quelvant: trims a DOS text log to the records of its last days. Takes no arguments.
#include "calendar.hpp"
#include "config.hpp"
#include "purge.hpp"

int main() {
    read_config();
    compute_window(settings.number_of_days);
    check_config();
    purge_log();
    return 0;
}
