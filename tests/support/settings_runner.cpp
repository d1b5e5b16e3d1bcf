// The configuration read from a memory file, so that no directory has to be entered.
#include "support/settings_runner.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

SettingsOutcome read_settings_from(const std::string& file_bytes) {
    const int file = memfd_create("quelvant.cfg", MFD_CLOEXEC);
    if (file < 0 ||
        write(file, file_bytes.data(), file_bytes.size()) !=
            static_cast<ssize_t>(file_bytes.size()) ||
        lseek(file, 0, SEEK_SET) != 0) {
        if (file >= 0) {
            close(file);
        }
        throw std::runtime_error("settings runner: cannot make the configuration file");
    }
    // The size the program reads its configuration through.
    char block[512];
    DosTextReader reader(file, block, sizeof block);
    SettingsOutcome outcome{Reason{}, Settings{}};
    outcome.status = read_settings(reader, outcome.settings);
    close(file);
    return outcome;
}
