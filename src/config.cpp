// Reading and checking the configuration file.
#include "config.hpp"

#include <cstring>

#include "decimal_field.hpp"
#include "dos_text.hpp"
#include "fatal.hpp"

Settings settings;

namespace {

constexpr const char config_file_name[] = "quelvant.cfg";

// Lines are read in pieces of at most 59 characters, and each piece is judged as a line of its
// own; the file format depends on it (a long line can carry a key in its second piece).
constexpr std::size_t config_line_capacity = 60;
constexpr std::size_t number_of_days_width = 3;
constexpr std::size_t read_block_size = 512;

constexpr const char number_of_days_key[] = "NUMBER OF DAYS = ";
constexpr const char log_file_key[] = "LOG FILE = ";
constexpr const char debug_key[] = "DEBUG = ";

template <std::size_t size>
bool starts_with_key(const char* line, const char (&key)[size]) {
    return std::strncmp(line, key, size - 1) == 0;
}

void store_log_file(const char* value, Settings& into) {
    std::size_t length = 0;
    while (length < log_file_path_capacity && value[length] != '\0' && value[length] != '\n') {
        ++length;
    }
    std::memcpy(into.log_file, value, length);
    into.log_file[length] = '\0';
}

}  // namespace

void parse_config_line(const char* line, Settings& into) {
    if (starts_with_key(line, number_of_days_key)) {
        // The value is three characters wide whatever follows them; a short line ends earlier.
        const char* value = line + sizeof number_of_days_key - 1;
        into.number_of_days = decimal_field_value(value, number_of_days_width);
        into.have_number_of_days = 'Y';
    } else if (starts_with_key(line, log_file_key)) {
        store_log_file(line + sizeof log_file_key - 1, into);
        into.have_log_file = 'Y';
    } else if (starts_with_key(line, debug_key)) {
        into.debug = line[sizeof debug_key - 1];
        into.have_debug = 'Y';
    }
}

void read_config() {
    platform::FileHandle file;
    if (!platform::open_for_reading(config_file_name, file)) {
        fatal_exit(FatalMessage::cannot_find_config_file);
    }
    char block[read_block_size];
    char line[config_line_capacity];
    DosTextReader reader(file, block, sizeof block);
    std::size_t length;
    ReadStatus status;
    while ((status = reader.read_line(line, sizeof line, length)) == ReadStatus::ok) {
        if (line[0] != ';' && line[0] != '\n') {
            parse_config_line(line, settings);
        }
    }
    // A file that breaks off while being read may have lost the later occurrence of a key, which
    // would win; running on the earlier one would trim by a setting the user replaced.
    if (status == ReadStatus::failed) {
        fatal_exit(FatalMessage::cannot_find_config_file);
    }
    // The file was only read: a failed close cannot lose anything.
    platform::close(file);
}

void check_config() {
    const char presence[] = {settings.have_number_of_days, settings.have_log_file,
                             settings.have_debug};
    for (int index = 0; index < 3; ++index) {
        if (presence[index] != 'Y') {
            fatal_exit(static_cast<FatalMessage>(
                static_cast<int>(FatalMessage::missing_number_of_days) + index));
        }
    }
}
