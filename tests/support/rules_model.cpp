// The rules of the configuration, the window and the log as plain loops over bytes, and the
// random cases they are tried on. Nothing here comes from the program's sources.
#include "support/rules_model.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A field read the C way: blanks, a sign, then digits, never more than `width` characters and
// never past a NUL. `digits` tells whether there was any digit.
int field_value(const char* field, int width, bool& digits) {
    int at = 0;
    while (at < width && is_white(field[at])) {
        ++at;
    }
    bool negative = false;
    if (at < width && (field[at] == '+' || field[at] == '-')) {
        negative = field[at] == '-';
        ++at;
    }
    int value = 0;
    digits = false;
    while (at < width && field[at] >= '0' && field[at] <= '9') {
        value = value * 10 + (field[at] - '0');
        digits = true;
        ++at;
    }
    return negative ? -value : value;
}

int month_offset(const char* month) {
    for (int index = 1; index < 12; ++index) {
        if (month[0] == month_names[index][0] && month[1] == month_names[index][1] &&
            month[2] == month_names[index][2]) {
            return days_before_month[index];
        }
    }
    return 0;
}

struct ModelSettings {
    bool days_seen = false;
    int days = 0;
    bool log_seen = false;
    bool debug_seen = false;
    char debug = '\0';
};

// The configuration: CRs dropped, the text ends at its first Ctrl-Z, lines in pieces of at
// most 59 characters, each piece a line of its own.
ModelSettings model_settings(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        if (c == '\x1a') {
            break;
        }
        if (c != '\r') {
            text += c;
        }
    }
    ModelSettings settings;
    std::size_t position = 0;
    while (position < text.size()) {
        std::string piece;
        while (piece.size() < 59 && position < text.size()) {
            piece += text[position++];
            if (piece.back() == '\n') {
                break;
            }
        }
        if (piece[0] == ';' || piece[0] == '\n') {
            continue;
        }
        char line[61] = {};
        for (std::size_t index = 0; index < piece.size(); ++index) {
            line[index] = piece[index];
        }
        const std::string whole(line, piece.size());
        if (whole.rfind("NUMBER OF DAYS = ", 0) == 0) {
            bool digits;
            settings.days = field_value(line + 17, 3, digits);
            settings.days_seen = digits;
        } else if (whole.rfind("LOG FILE = ", 0) == 0) {
            settings.log_seen = true;
        } else if (whole.rfind("DEBUG = ", 0) == 0) {
            settings.debug_seen = true;
            settings.debug = line[8];
        }
    }
    return settings;
}

// The log: CRs and Ctrl-Zs dropped; each record read into one 112-byte buffer that keeps its old
// bytes past the NUL, at most 111 characters at a time; the rest of a longer line goes with it.
}  // namespace

ModelRun model_trim(const std::string& bytes, int today, int days, bool report) {
    const int start = today - days;
    const bool wrapped = start < 1;
    const int cutoff = wrapped ? start + 365 : start;
    std::string text;
    for (const char c : bytes) {
        if (c != '\r' && c != '\x1a') {
            text += c;
        }
    }
    char buffer[112] = {};
    std::string kept;
    long purged = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t length = 0;
        while (length < 111 && position < text.size()) {
            buffer[length++] = text[position++];
            if (buffer[length - 1] == '\n') {
                break;
            }
        }
        buffer[length] = '\0';
        bool digits;
        const int day = field_value(buffer + 2, 2, digits) + month_offset(buffer + 5);
        const bool keep = wrapped ? day > cutoff || day <= today : cutoff < day && day <= today;
        std::string record(buffer, length);
        if (length == 111 && buffer[110] != '\n') {
            while (position < text.size() && record.back() != '\n') {
                record += text[position++];
            }
        }
        if (!keep) {
            ++purged;
            continue;
        }
        for (const char c : record) {
            kept += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
    }
    ModelRun run{0, "", kept, kept != bytes};
    if (report) {
        run.output = "Number of records purged = " + std::to_string(purged);
    }
    return run;
}

namespace {

class Generator {
  public:
    Generator(std::uint32_t seed, const ModelShapes& shapes) : random_(seed), shapes_(shapes) {}

    ModelCase make() {
        ModelCase made;
        int month = 0;
        int day = 0;
        if (shapes_.date.empty()) {
            month = pick(1, 12);
            day = pick(1, 28);
            char date[16];
            std::snprintf(date, sizeof date, "2025-%02d-%02d", month, day);
            made.date = date;
        } else {
            made.date = shapes_.date;
            std::sscanf(made.date.c_str(), "%*d-%d-%d", &month, &day);
        }
        today_ = day + days_before_month[month - 1];
        // As often as not, a window that keeps every record: the run that changes nothing.
        days_ = chance(50) ? pick(365, 999) : pick(0, 45);
        clean_ = chance(50);
        texture_ = clean_ ? Texture::sparse : static_cast<Texture>(pick(0, 3));
        made.config = config();
        made.log = log();
        return made;
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    template <std::size_t size>
    const char* one_of(const char* const (&choices)[size]) {
        return choices[pick(0, static_cast<int>(size) - 1)];
    }

    std::string line_end(bool plain) {
        if (plain) {
            return "\r\n";
        }
        if (texture_ == Texture::line_feeds_only) {
            return "\n";
        }
        // Mixed: CR LF, LF, CR CR LF and CRs before an LF, as often each.
        const int kind = texture_ == Texture::mixed ? 70 + pick(0, 3) * 8 : pick(0, 99);
        return kind < 75   ? "\r\n"
               : kind < 85 ? "\n"
               : kind < 92 ? "\r\r\n"
                           : std::string(static_cast<std::size_t>(pick(2, 40)), '\r') + "\n";
    }

    std::string config() {
        static const char* const without_digits[] = {"abc", "", "- 3", "x30", " -", "+", "  "};
        static const char* const other_forms[] = {" 7", "+7", "-5", "0", "007", "1234", "  12"};
        std::string value = std::to_string(days_);
        if (chance(8)) {
            value = one_of(without_digits);
        } else if (chance(8)) {
            value = one_of(other_forms);
        }
        const std::string end = chance(20) ? "\n" : "\r\n";
        std::string text;
        if (chance(30)) {
            text += "; trims the qz log" + end;
        }
        if (chance(6)) {
            text += "NUMBER OF DAYS = " + std::string(chance(50) ? "30" : "x") + end;
        }
        text += "NUMBER OF DAYS = " + value + end + "LOG FILE = qz.log" + end;
        if (chance(3)) {
            text += '\x1a';
        }
        text += chance(85) ? "DEBUG = Y" : "DEBUG = N";
        return chance(90) ? text + end : text;
    }

    // "DD Mon" of the day `back` days before today, in the year's days without a leap day.
    std::string date_before(int back) {
        int day_of_year = today_ - back;
        while (day_of_year < 1) {
            day_of_year += 365;
        }
        int month = 11;
        while (days_before_month[month] >= day_of_year) {
            --month;
        }
        const int day = day_of_year - days_before_month[month];
        char date[16];
        std::snprintf(date, sizeof date, chance(80) ? "%2d %s" : "%02d %s", day,
                      month_names[month]);
        return date;
    }

    std::string head() {
        int back = pick(0, 364);
        if (chance(70)) {
            // Near the window's edges, on both sides of each.
            back = chance(50) ? pick(0, 2) : days_ + pick(-2, 2);
        }
        std::string date = date_before(back);
        if (chance(5)) {
            date = one_of({"xx Dec", "-3 Feb", " 5 mar", "31 Feb", "5x Apr"});
        }
        return std::string(chance(80) ? "+ " : "* ") + date + " ";
    }

    std::string text(std::size_t length) {
        std::string bytes;
        for (std::size_t index = 0; index < length; ++index) {
            char c = static_cast<char>(pick(' ', '~'));
            if (c == '{' || c == '}') {
                c = 'q';
            }
            if (!clean_ && chance(1)) {
                c = one_of({"\t", "-"})[0];
            }
            bytes += c;
        }
        return bytes;
    }

    // Marks where the rules drop them: CRs and Ctrl-Zs at any column, a line's start and columns
    // past 111 included.
    std::string marked(std::string line) {
        if (clean_) {
            return line;
        }
        const int marks = chance(texture_ == Texture::dense ? 90 : 15) ? pick(1, 3) : 0;
        for (int index = 0; index < marks; ++index) {
            const auto column = static_cast<std::size_t>(pick(0, static_cast<int>(line.size())));
            line.insert(column, 1, chance(50) ? '\x1a' : '\r');
        }
        return line;
    }

    std::string line() {
        const int kind = pick(0, 99);
        std::string body;
        if (kind < 8) {
            body = "";
        } else if (kind < 12) {
            body = "--------";
        } else if (kind < 18) {
            body = one_of({"xy22", "+ 22 D", "ab", "x", "+ 1", "+ 05 Ma", "+ 10"});
        } else if (kind < 30) {
            // 109 to 113 characters: around where a record's 111 end.
            const std::string start = head();
            body = start + text(static_cast<std::size_t>(pick(109, 113)) - start.size());
        } else {
            body = head() + text(static_cast<std::size_t>(pick(0, 60)));
        }
        return marked(body) + line_end(clean_);
    }

    // One shape past the read block: a run of CRs, or a line, about as long as the block or
    // longer, and what follows such lines.
    std::string long_shape() {
        const std::size_t block = shapes_.read_block_size;
        switch (pick(0, 3)) {
            case 0:
                return head() + "before the crs\r\n" +
                       std::string(block + static_cast<std::size_t>(pick(-3, 3)), '\r') + "\n";
            case 1: {
                std::string line = head() + text(block + static_cast<std::size_t>(pick(-120, 200)));
                if (chance(50)) {
                    line.insert(static_cast<std::size_t>(pick(0, static_cast<int>(line.size()))),
                                1, '\x1a');
                }
                return line + "\r\n" + (chance(50) ? "\r\n" : "");
            }
            case 2:
                return head() + std::string(block + static_cast<std::size_t>(pick(0, 5)), '\r') +
                       "date after the crs\r\n";
            default:
                return head() + text(block + static_cast<std::size_t>(pick(1, 50)));
        }
    }

    std::string log() {
        std::vector<std::string> lines;
        // Now and then lines enough to reach past a search of the line ends.
        const int count = chance(15) ? pick(40, 150) : pick(0, 25);
        for (int index = 0; index < count; ++index) {
            lines.push_back(line());
        }
        if (chance(4)) {
            const auto at = static_cast<std::size_t>(pick(0, count));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), long_shape());
        }
        std::string bytes;
        for (const std::string& line : lines) {
            bytes += line;
        }
        const bool perturbed = !clean_ || chance(20);
        if (chance(2)) {
            // A last line about as long as the block, mostly CRs, so that its date comes late
            // or never.
            const std::size_t block = shapes_.read_block_size;
            const std::string start = head().substr(0, static_cast<std::size_t>(pick(0, 5)));
            return bytes + start + std::string(block + static_cast<std::size_t>(pick(-6, 6)) - start.size(), '\r') +
                   text(static_cast<std::size_t>(pick(0, 4)));
        }
        switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2:
                // A last line without its newline, alone or after others, sometimes with CRs
                // after it.
                bytes += head() + text(static_cast<std::size_t>(pick(0, 20)));
                if (perturbed && chance(40)) {
                    bytes += std::string(static_cast<std::size_t>(pick(1, 3)), '\r');
                }
                break;
            case 3:
                if (perturbed) {
                    bytes += std::string(static_cast<std::size_t>(pick(1, 3)), '\r');
                }
                break;
            case 4:
                if (perturbed) {
                    bytes += std::string(static_cast<std::size_t>(pick(1, 3)), '\x1a');
                }
                break;
            default:
                break;
        }
        return bytes;
    }

    std::mt19937 random_;
    ModelShapes shapes_;
    int today_ = 1;
    int days_ = 0;
    bool clean_ = false;
    // How the lines of a log that is not clean are marked and ended: the odd line, marks in
    // nearly every line, LF line ends only, or the ends of every kind as often.
    enum class Texture { sparse, dense, line_feeds_only, mixed };
    Texture texture_ = Texture::sparse;
};

}  // namespace

ModelRun model_run(const ModelCase& input) {
    const ModelSettings settings = model_settings(input.config);
    const char* missing = !settings.days_seen    ? "Cannot find number of days param"
                          : !settings.log_seen   ? "Cannot find log file path param"
                          : !settings.debug_seen ? "Cannot find debug param"
                                                 : nullptr;
    if (missing != nullptr) {
        return ModelRun{1, std::string("\n") + missing + "\n", input.log, false};
    }
    int month = 0;
    int day = 0;
    std::sscanf(input.date.c_str(), "%*d-%d-%d", &month, &day);
    return model_trim(input.log, day + days_before_month[month - 1], settings.days,
                     settings.debug == 'Y');
}

ModelCase generate_case(std::uint32_t seed, const ModelShapes& shapes) {
    return Generator(seed, shapes).make();
}

std::uint32_t model_first_seed() {
    if (const char* given = std::getenv("QUELVANT_MODEL_SEED")) {
        return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    return static_cast<std::uint32_t>(
        std::chrono::system_clock::now().time_since_epoch().count() % 1000000007);
}

int model_case_count(int standard) {
    if (const char* given = std::getenv("QUELVANT_MODEL_CASES")) {
        return std::atoi(given);
    }
    return standard;
}

std::string shown_bytes(const std::string& bytes, std::size_t most) {
    std::string text;
    std::size_t index = 0;
    for (; index < bytes.size() && text.size() < most; ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        if (byte == '\r') {
            // A run of CRs, as long as a block, is shown by its length.
            std::size_t run = 1;
            while (index + run < bytes.size() && bytes[index + run] == '\r') {
                ++run;
            }
            if (run > 3) {
                text += "\\r*" + std::to_string(run) + " ";
            } else {
                for (std::size_t count = 0; count < run; ++count) {
                    text += "\\r";
                }
            }
            index += run - 1;
        } else if (byte < ' ' || byte > '~' || byte == '\\') {
            static const char digits[] = "0123456789abcdef";
            text += byte == '\n' ? std::string("\\n")
                                 : std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        } else {
            text += static_cast<char>(byte);
        }
    }
    if (index < bytes.size()) {
        text += "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}
