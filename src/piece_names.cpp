// The names of the program's own files, told apart from the names of logs.
#include "piece_names.hpp"

#include <cstring>

#include "file_names.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

namespace {

char folded(char letter) {
    if (platform::capabilities.names_ignore_case && letter >= 'A' && letter <= 'Z') {
        return static_cast<char>(letter - 'A' + 'a');
    }
    return letter;
}

// Whether `name` ends in `tail`, the whole of it where `whole`.
bool ends_in(const char* name, const char* tail, bool whole) {
    const std::size_t name_length = std::strlen(name);
    const std::size_t tail_length = std::strlen(tail);
    if (whole ? name_length != tail_length : name_length <= tail_length) {
        return false;
    }
    const char* start = name + name_length - tail_length;
    for (std::size_t index = 0; index < tail_length; ++index) {
        if (folded(start[index]) != tail[index]) {
            return false;
        }
    }
    return true;
}

}  // namespace

PieceName piece_named_by(const char* path) {
    const char* name = path + platform::directory_part_length(path);
    if (ends_in(name, temporary_file_name, true) || ends_in(name, temporary_suffix, false)) {
        return PieceName::temporary;
    }
    const char* const fixed[] = {claim_file_name, set_aside_file_name, rest_file_name};
    const char* const suffixes[] = {claim_suffix, set_aside_suffix, rest_suffix};
    for (int index = 0; index < 3; ++index) {
        if (ends_in(name, fixed[index], true) || ends_in(name, suffixes[index], false)) {
            return PieceName::other;
        }
    }
    return PieceName::none;
}
