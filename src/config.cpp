// Reading and checking the configuration file.
#include "config.hpp"

#include <cstring>

#include "decimal_field.hpp"

Settings settings;

namespace {

// Lines are read in pieces of at most 59 characters, and each piece is judged as a line of its
// own; the file format depends on it (a long line can carry a key in its second piece).
constexpr std::size_t config_line_capacity = 60;
constexpr std::size_t number_of_days_width = 3;
constexpr std::size_t read_block_size = 512;

constexpr const char number_of_days_key[] = "NUMBER OF DAYS = ";
constexpr const char log_file_key[] = "LOG FILE = ";
constexpr const char debug_key[] = "DEBUG = ";

constexpr RequiredKey required_keys[] = {
    {&Settings::have_number_of_days, FatalMessage::missing_number_of_days,
     "no line starts with \"NUMBER OF DAYS = \""},
    {&Settings::have_log_file, FatalMessage::missing_log_file_path,
     "no line starts with \"LOG FILE = \""},
    {&Settings::have_debug, FatalMessage::missing_debug, "no line starts with \"DEBUG = \""},
};

template <std::size_t size>
bool starts_with_key(const char* line, const char (&key)[size]) {
    return std::strncmp(line, key, size - 1) == 0;
}

// Editors that save "UTF-8 with BOM" put these bytes before the first key, which must start in
// the first column of its line: at the very start of the file they are no part of the first line.
constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

// Moves the file past a byte-order mark at its start; false when a read failed.
bool skip_byte_order_mark(platform::FileHandle file) {
    char start[sizeof byte_order_mark - 1];
    const std::ptrdiff_t got = platform::read_at(file, 0, start, sizeof start);
    if (got == platform::read_failed) {
        return false;
    }
    if (got != sizeof start || std::memcmp(start, byte_order_mark, sizeof start) != 0) {
        return true;
    }
    return platform::read(file, start, sizeof start) == got;
}

void store_log_file(const char* value, Settings& into) {
    std::size_t length = 0;
    while (length < log_file_path_capacity && value[length] != '\0' && value[length] != '\n') {
        ++length;
    }
    std::memcpy(into.log_file, value, length);
    into.log_file[length] = '\0';
    into.log_file_cut = value[length] != '\0' && value[length] != '\n' ? 'Y' : 0;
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

SettingsRead read_settings(DosTextReader& config, Settings& into) {
    char line[config_line_capacity];
    std::size_t length;
    ReadStatus status;
    while ((status = config.read_line(line, sizeof line, length)) == ReadStatus::ok) {
        if (line[0] != ';' && line[0] != '\n') {
            parse_config_line(line, into);
        }
    }
    return status == ReadStatus::failed ? SettingsRead::failed : SettingsRead::complete;
}

const RequiredKey* first_missing_key(const Settings& read) {
    for (const RequiredKey& key : required_keys) {
        if (read.*key.presence != 'Y') {
            return &key;
        }
    }
    return nullptr;
}

Failure read_config() {
    const platform::Result<platform::FileHandle> file =
        platform::open_for_reading(config_file_name, platform::Opening::settings);
    if (!file.ok()) {
        return Failure::with_message(FatalMessage::cannot_find_config_file, file.status,
                                     config_file_name);
    }
    char block[read_block_size];
    DosTextReader reader(file.value, block, sizeof block);
    // A file that breaks off while being read may have lost the later occurrence of a key, which
    // would win; running on the earlier one would trim by a setting the user replaced.
    const bool past_mark = skip_byte_order_mark(file.value);
    const SettingsRead read = past_mark ? read_settings(reader, settings) : SettingsRead::failed;
    // Only read, so its close loses nothing, whatever it answers.
    platform::close(file.value);
    if (read == SettingsRead::failed) {
        return Failure::with_message(FatalMessage::cannot_find_config_file,
                                     platform::last_transfer_failure(), config_file_name);
    }
    return Failure();
}

Failure check_config() {
    if (const RequiredKey* missing = first_missing_key(settings)) {
        return Failure::with_message(missing->missing, {}, config_file_name, missing->rule);
    }
    return Failure();
}
