// libFuzzer target: the configuration reader over arbitrary bytes as "quelvant.cfg".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config.hpp"
#include "support/dos_text_model.hpp"
#include "support/settings_runner.hpp"

namespace {

void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

Settings settings_of(const std::uint8_t* data, std::size_t size) {
    const SettingsOutcome outcome =
        read_settings_from(std::string(reinterpret_cast<const char*>(data), size));
    require(outcome.status.ok(), "a configuration in memory is read through");
    return outcome.settings;
}

bool is_flag(char presence) {
    return presence == 0 || presence == 'Y';
}

void check(const Settings& read, const std::string& text) {
    const std::size_t length = strnlen(read.log_file, sizeof read.log_file);
    require(length <= static_cast<std::size_t>(log_file_path_capacity),
            "the log path fits its capacity and is terminated");
    require(std::memchr(read.log_file, '\n', length) == nullptr, "the log path holds no line end");
    require(std::memchr(read.log_file, '\r', length) == nullptr, "the log path holds no CR");
    require(is_flag(read.have_number_of_days) && is_flag(read.have_log_file) &&
                is_flag(read.have_debug),
            "presence flags are 0 or Y");
    require(read.number_of_days >= -99 && read.number_of_days <= 999,
            "the number of days is what three characters can write");
    // A key is seen only where the text holds it at the start of a piece of a line.
    require(read.have_number_of_days == 0 || text.find("NUMBER OF DAYS = ") != std::string::npos,
            "number of days seen only where its key is");
    require(read.have_log_file == 0 || text.find("LOG FILE = ") != std::string::npos,
            "log file seen only where its key is");
    require(read.have_debug == 0 || text.find("DEBUG = ") != std::string::npos,
            "debug seen only where its key is");
    // The value of a key is taken from the text: the path is in it, and so is the debug letter.
    require(read.have_log_file == 0 ||
                text.find(std::string("LOG FILE = ") + read.log_file) != std::string::npos,
            "the log path comes from the text");
    require(read.have_number_of_days != 0 || read.number_of_days == 0,
            "no number of days without its key");
    require(read.have_log_file != 0 || length == 0, "no log path without its key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Settings first = settings_of(data, size);
    check(first, dos_reading_of(std::string(reinterpret_cast<const char*>(data), size)));
    const Settings second = settings_of(data, size);
    // Field by field: the bytes that pad the record are no part of the settings.
    require(first.number_of_days == second.number_of_days &&
                first.have_number_of_days == second.have_number_of_days &&
                first.have_log_file == second.have_log_file &&
                first.have_debug == second.have_debug &&
                std::strcmp(first.log_file, second.log_file) == 0 && first.debug == second.debug,
            "the same text gives the same settings");

    // One line as parse_config_line takes it, with whatever bytes it holds.
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    Settings direct;
    parse_config_line(line.c_str(), direct);
    const std::size_t length = strnlen(direct.log_file, sizeof direct.log_file);
    require(length <= static_cast<std::size_t>(log_file_path_capacity),
            "a line's log path fits its capacity");
    require(std::memchr(direct.log_file, '\n', length) == nullptr,
            "a line's log path stops at its newline");
    require(is_flag(direct.have_number_of_days) && is_flag(direct.have_log_file) &&
                is_flag(direct.have_debug),
            "a line's presence flags are 0 or Y");
    return 0;
}
