// Reading and checking the configuration file.
#include "config.hpp"

#include <cstring>

#include "decimal_field.hpp"
#include "file_names.hpp"
#include "platform_limits.hpp"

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
    {&Settings::have_number_of_days, FatalMessage::missing_number_of_days, rule::no_number_of_days},
    {&Settings::have_log_file, FatalMessage::missing_log_file_path, rule::no_log_file},
    {&Settings::have_debug, FatalMessage::missing_debug, rule::no_debug},
};

template <std::size_t size>
bool starts_with_key(const char* line, const char (&key)[size]) {
    return std::strncmp(line, key, size - 1) == 0;
}

// Editors that save "UTF-8 with BOM" put these bytes before the first key, which must start in
// the first column of its line: at the very start of the file they are no part of the first line.
constexpr char byte_order_mark[] = "\xEF\xBB\xBF";

// Moves the file past a byte-order mark at its start; gives why a read failed.
Reason skip_byte_order_mark(platform::FileHandle file) {
    char start[sizeof byte_order_mark - 1];
    const platform::Result<std::size_t> got = platform::read_at(file, 0, start, sizeof start);
    if (!got.ok()) {
        return Reason::of(got.status);
    }
    if (got.value != sizeof start || std::memcmp(start, byte_order_mark, sizeof start) != 0) {
        return {};
    }
    const platform::Result<std::size_t> skipped = platform::read(file, start, sizeof start);
    if (!skipped.ok()) {
        return Reason::of(skipped.status);
    }
    // The file changed between the two reads: it is being written, and what follows is not known.
    return skipped.value == got.value ? Reason{} : Reason::by_rule(rule::cut_short);
}

// Enough of the file's start to tell UTF-16 text from a configuration, whose first line is a key
// or a comment.
constexpr std::size_t encoding_sample_size = 32;

Reason note_utf16(platform::FileHandle file, Settings& into) {
    char start[encoding_sample_size];
    const platform::Result<std::size_t> got = platform::read_at(file, 0, start, sizeof start);
    if (!got.ok()) {
        return Reason::of(got.status);
    }
    into.saved_as_utf16 = looks_like_utf16(start, got.value) ? 'Y' : 0;
    return {};
}

// Characters of a LOG FILE value past the path that the rules keep. Blanks there, which an editor
// leaves unseen, change nothing; anything else means that the path kept is not the one written,
// and may name another file.
void note_dropped(const char* rest, Settings& into) {
    for (; *rest != '\0' && *rest != '\n'; ++rest) {
        if (*rest != ' ' && *rest != '\t') {
            into.log_file_cut = 'Y';
        }
    }
}

void store_log_file(const char* value, Settings& into) {
    std::size_t length = 0;
    while (length < log_file_path_capacity && value[length] != '\0' && value[length] != '\n') {
        ++length;
    }
    std::memcpy(into.log_file, value, length);
    into.log_file[length] = '\0';
    into.log_file_cut = 0;
    note_dropped(value + length, into);
}

// Settings of a user's are followed with that user's powers alone, from before their first line,
// so that they name only files that user may trim anyway.
Reason follow_as_their_owner(platform::FileHandle file) {
    if constexpr (!platform::capabilities.users) {
        return {};
    }
    std::uint32_t owner = 0;
    const platform::Result<platform::Acting> trusted = platform::trust_settings(file, owner);
    if (!trusted.ok()) {
        return trusted.status.problem == platform::Problem::not_allowed
                   ? Reason::by_rule(rule::untrusted_settings, trusted.status)
                   : Reason::of(trusted.status);
    }
    if (trusted.value == platform::Acting::as_user) {
        if (const platform::Status taken = platform::take_on_user(owner); !taken.ok()) {
            return Reason::by_rule(rule::settings_owner_unknown, taken);
        }
    }
    return {};
}

}  // namespace

bool looks_like_utf16(const char* start, std::size_t size) {
    if (size < 2) {
        return false;
    }
    const auto byte = [start](std::size_t index) {
        return static_cast<unsigned char>(start[index]);
    };
    if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF)) {
        return true;
    }
    bool odd_nuls = true;
    bool even_nuls = true;
    for (std::size_t index = 0; index + 1 < size; index += 2) {
        even_nuls = even_nuls && byte(index) == 0 && byte(index + 1) != 0;
        odd_nuls = odd_nuls && byte(index + 1) == 0 && byte(index) != 0;
    }
    return odd_nuls || even_nuls;
}

bool parse_config_line(const char* line, Settings& into) {
    if (starts_with_key(line, number_of_days_key)) {
        // The value is three characters wide whatever follows them; a short line ends earlier.
        // One that gives no digit is taken as no value at all: read as 0 it would empty the log.
        // The last line with the key wins, a line without a digit too, so that a mistyped new
        // value never lets an older one trim by a setting the user meant to replace.
        const char* value = line + sizeof number_of_days_key - 1;
        const bool has_digits =
            read_decimal_field(value, number_of_days_width, into.number_of_days);
        into.have_number_of_days = has_digits ? 'Y' : 0;
        into.number_of_days_without_digit = has_digits ? 0 : 'Y';
    } else if (starts_with_key(line, log_file_key)) {
        store_log_file(line + sizeof log_file_key - 1, into);
        into.have_log_file = 'Y';
        return true;
    } else if (starts_with_key(line, debug_key)) {
        into.debug = line[sizeof debug_key - 1];
        into.have_debug = 'Y';
    }
    return false;
}

Reason read_settings(DosTextReader& config, Settings& into) {
    char line[config_line_capacity];
    std::size_t length;
    // The pieces after the first of a long LOG FILE line are judged as lines of their own, and
    // are also the rest of its value.
    bool in_log_file_line = false;
    while (config.read_line(line, sizeof line, length)) {
        if (in_log_file_line) {
            note_dropped(line, into);
        }
        const bool log_file_line =
            line[0] != ';' && line[0] != '\n' && parse_config_line(line, into);
        in_log_file_line = (in_log_file_line || log_file_line) && length == sizeof line - 1 &&
                           line[length - 1] != '\n';
    }
    return config.reason();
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
        return Failure::with_message(FatalMessage::cannot_find_config_file, config_file_name,
                                     Reason::of(file.status));
    }
    char block[read_block_size];
    DosTextReader reader(file.value, block, sizeof block);
    // A file that breaks off while being read may have lost the later occurrence of a key, which
    // would win; running on the earlier one would trim by a setting the user replaced.
    Reason read = follow_as_their_owner(file.value);
    if (read.ok()) {
        read = note_utf16(file.value, settings);
    }
    if (read.ok()) {
        read = skip_byte_order_mark(file.value);
    }
    if (read.ok()) {
        read = read_settings(reader, settings);
    }
    // Only read, so its close loses nothing, whatever it answers.
    platform::close(file.value);
    if (!read.ok()) {
        return Failure::with_message(FatalMessage::cannot_find_config_file, config_file_name, read);
    }
    return Failure::none();
}

Failure check_config() {
    if (const RequiredKey* missing = first_missing_key(settings)) {
        const bool without_digit = missing->missing == FatalMessage::missing_number_of_days &&
                                   settings.number_of_days_without_digit == 'Y';
        const char* why = settings.saved_as_utf16 == 'Y' ? rule::saved_as_utf16
                          : without_digit                ? rule::number_of_days_without_digit
                                                         : missing->rule;
        return Failure::with_message(missing->missing, config_file_name, Reason::by_rule(why));
    }
    return Failure::none();
}
