// The note's lines: a letter for what the line says, its numbers, and a check of all before it;
// and the reading of a note from its file.
#include "replacement/note_codec.hpp"

#include <cstring>

#include "decimal_field.hpp"

namespace {

// The window's days may stand before the year's first; they are written shifted past zero.
constexpr std::int64_t day_shift = 1000;

std::uint32_t check_of(const char* text, std::size_t length) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t index = 0; index < length; ++index) {
        hash = (hash ^ static_cast<unsigned char>(text[index])) * 16777619u;
    }
    return hash;
}

class LineText {
  public:
    explicit LineText(char* line, char kind) : line_(line) { line_[length_++] = kind; }
    LineText& number(std::uint64_t value) {
        line_[length_++] = ' ';
        length_ += format_decimal(value, line_ + length_);
        return *this;
    }
    LineText& identity(const platform::FileIdentity& file) {
        return number(file.volume).number(file.index);
    }
    std::size_t end() {
        number(check_of(line_, length_));
        line_[length_++] = '\n';
        return length_;
    }

  private:
    char* line_;
    std::size_t length_ = 0;
};

// The numbers of an entry, after its letter: false unless each is one space and digits.
template <std::size_t count>
bool numbers_of(const char* text, std::size_t length, std::uint64_t (&numbers)[count],
                std::size_t& taken) {
    std::size_t at = 1;
    taken = 0;
    while (at < length) {
        if (text[at++] != ' ' || taken == count) {
            return false;
        }
        const std::size_t start = at;
        std::uint64_t value = 0;
        while (at < length && text[at] >= '0' && text[at] <= '9' && at - start < 20) {
            value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
        }
        if (at == start) {
            return false;
        }
        numbers[taken++] = value;
    }
    return true;
}

bool window_of(std::uint64_t cutoff, std::uint64_t today, std::uint64_t wrapped,
               RetentionWindow& window) {
    if (cutoff > 2 * day_shift || today > 2 * day_shift || wrapped > 1) {
        return false;
    }
    window.cutoff = static_cast<std::int16_t>(static_cast<std::int64_t>(cutoff) - day_shift);
    window.today = static_cast<std::int16_t>(static_cast<std::int64_t>(today) - day_shift);
    window.wrapped = wrapped == 1;
    return true;
}

// The note of an earlier version: nine numbers, each followed by a blank, and no check.
bool take_earlier_generation(const char* text, std::size_t length, NoteGeneration& generation) {
    std::uint64_t numbers[9];
    std::size_t at = 0;
    for (std::uint64_t& number : numbers) {
        number = 0;
        const std::size_t start = at;
        while (at < length && text[at] >= '0' && text[at] <= '9' && at - start < 20) {
            number = number * 10 + static_cast<std::uint64_t>(text[at++] - '0');
        }
        if (at == start || at >= length || text[at++] != ' ') {
            return false;
        }
    }
    generation = {};
    generation.old_log = {numbers[0], numbers[1]};
    generation.new_log = {numbers[2], numbers[3]};
    generation.judged_to = numbers[4];
    generation.new_size = numbers[5];
    generation.carried_to = numbers[4];
    generation.new_length = numbers[5];
    return at == length && window_of(numbers[6], numbers[7], numbers[8], generation.window);
}

}  // namespace

std::size_t encode_generation(const NoteGeneration& generation, char* line) {
    return LineText(line, 'G')
        .identity(generation.old_log)
        .identity(generation.new_log)
        .number(generation.judged_to)
        .number(generation.new_size)
        .number(static_cast<std::uint64_t>(generation.window.cutoff + day_shift))
        .number(static_cast<std::uint64_t>(generation.window.today + day_shift))
        .number(generation.window.wrapped ? 1 : 0)
        .identity(generation.carried_in)
        .end();
}

std::size_t encode_append_begins(std::uint64_t new_length, char* line) {
    return LineText(line, 'A').number(new_length).end();
}

std::size_t encode_carried(std::uint64_t carried_to, std::uint64_t new_length, char* line) {
    return LineText(line, 'C').number(carried_to).number(new_length).end();
}

std::size_t encode_cut_back(std::uint64_t new_length, char* line) {
    return LineText(line, 'K').number(new_length).end();
}

void NoteReader::take_line(const char* text, std::size_t length, bool whole) {
    if (!whole) {
        return;
    }
    ++lines_;
    if (lines_ <= 2) {
        char* path = lines_ == 1 ? note_.log_path : note_.temporary_path;
        if (length >= platform::path_capacity || std::memchr(text, '\0', length) != nullptr) {
            lines_ = -1000000;  // nothing after a broken path counts
            return;
        }
        std::memcpy(path, text, length);
        path[length] = '\0';
        return;
    }
    if (lines_ == 3 && length > 0 && text[0] >= '0' && text[0] <= '9') {
        NoteGeneration earlier;
        if (take_earlier_generation(text, length, earlier)) {
            note_.last = earlier;
            generations_ = 1;
        }
        return;
    }
    if (lines_ > 2) {
        take_entry(text, length);
    }
}

// An entry counts only whole: its check matches what stands before it.
bool NoteReader::take_entry(const char* text, std::size_t length) {
    const char* space = nullptr;
    for (std::size_t at = length; at > 0; --at) {
        if (text[at - 1] == ' ') {
            space = text + at - 1;
            break;
        }
    }
    if (space == nullptr || length == 0) {
        return false;
    }
    std::uint64_t numbers[13];
    std::size_t taken = 0;
    if (!numbers_of(text, length, numbers, taken) || taken < 2 ||
        numbers[taken - 1] != check_of(text, static_cast<std::size_t>(space - text))) {
        return false;
    }
    --taken;
    NoteGeneration& last = note_.last;
    switch (text[0]) {
        case 'G': {
            NoteGeneration generation;
            if (taken != 11 || !window_of(numbers[6], numbers[7], numbers[8], generation.window)) {
                return false;
            }
            generation.old_log = {numbers[0], numbers[1]};
            generation.new_log = {numbers[2], numbers[3]};
            generation.judged_to = numbers[4];
            generation.new_size = numbers[5];
            generation.carried_in = {numbers[9], numbers[10]};
            generation.carried_to = generation.judged_to;
            generation.new_length = generation.new_size;
            if (generations_ > 0) {
                note_.previous = last;
                note_.has_previous = true;
            }
            last = generation;
            ++generations_;
            return true;
        }
        case 'A':
            if (taken != 1 || generations_ == 0) {
                return false;
            }
            last.appending = true;
            return true;
        case 'C':
            if (taken != 2 || generations_ == 0) {
                return false;
            }
            last.carried_to = numbers[0];
            last.new_length = numbers[1];
            last.appending = false;
            return true;
        case 'K':
            if (taken != 1 || generations_ == 0 || numbers[0] != last.new_length) {
                return false;
            }
            last.appending = false;
            return true;
        default:
            return false;
    }
}

platform::Status measure_exchange(const LineScanner& lines, const RetentionWindow& window,
                                  platform::FileHandle old_log, platform::FileHandle new_log,
                                  NoteGeneration& exchange) {
    LinePiece waiting;
    exchange.judged_to = lines.waiting_line(waiting) ? waiting.log_offset : lines.read_so_far();
    exchange.window = window;
    const platform::Result<platform::FileInfo> old_file = platform::info(old_log);
    const platform::Result<platform::FileInfo> new_file = platform::info(new_log);
    if (!old_file.ok() || !new_file.ok()) {
        return old_file.ok() ? new_file.status : old_file.status;
    }
    exchange.old_log = old_file.value.identity;
    exchange.new_log = new_file.value.identity;
    exchange.new_size = new_file.value.size;
    exchange.carried_to = exchange.judged_to;
    exchange.new_length = exchange.new_size;
    return {};
}

namespace {

// A note's line as it is read: the longest head, both paths and the first exchange, whole.
char read_line[2 * platform::path_capacity + note_line_capacity];

}  // namespace

platform::Status read_note(platform::FileHandle file, ExchangeNote& note, bool& whole) {
    static char block[4096];
    NoteReader reader(note);
    std::size_t length = 0;
    bool overlong = false;
    for (std::uint64_t offset = 0;;) {
        const platform::Result<std::size_t> got =
            platform::read_at(file, offset, block, sizeof block);
        if (!got.ok()) {
            return got.status;
        }
        if (got.value == 0) {
            break;
        }
        offset += got.value;
        for (std::size_t index = 0; index < got.value; ++index) {
            if (block[index] == '\n') {
                reader.take_line(read_line, length, !overlong);
                length = 0;
                overlong = false;
            } else if (length < sizeof read_line) {
                read_line[length++] = block[index];
            } else {
                overlong = true;
            }
        }
    }
    // A last line without its line end was cut off while it was written.
    whole = reader.whole();
    return {};
}
