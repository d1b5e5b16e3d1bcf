// Writes a sample log in the layout quelvant trims: DOS text records "+ DD Mon HH:MM:SS text",
// oldest first, spread over the days before a given date, with the odd empty line, separator line
// and overlong line that real logs have. The same seed gives the same file, and the same records
// in every shape.
//
// usage: make_sample_log [--shape=SHAPE] OUTPUT BYTES [SEED [DAYS [YYYY-MM-DD]]]
//   DAYS: how many days back the records reach (default 365); the date defaults to today.
//   SHAPE: the line ends and marks of the log's lines, as real logs come:
//     plain    CR LF line ends (the default)
//     lone-cr  a CR alone in the middle of each line's text
//     cr-cr-lf every line ending CR CR LF, as "\r\n" written through a text-mode stream leaves it
//     ctrl-z   a Ctrl-Z in the middle of each line's text
//     lf-only  LF line ends
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm date_days_before(const std::tm& end, int days) {
    std::tm date = end;
    date.tm_mday -= days;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    std::mktime(&date);
    return date;
}

bool parse_date(const char* text, std::tm& date) {
    int year, month, day;
    if (std::sscanf(text, "%d-%d-%d", &year, &month, &day) != 3) {
        return false;
    }
    date = std::tm{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    return std::mktime(&date) != static_cast<std::time_t>(-1);
}

// Sixty-four characters, so that one 64-bit draw gives ten of them: a log of gigabytes is made
// in seconds, not minutes.
constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz       ABCDEFGHIJKLM0123456789.,:=/()-";
static_assert(sizeof letters - 1 == 64);

void append_random_text(std::mt19937_64& random, int length, std::string& line) {
    while (length > 0) {
        std::uint64_t bits = random();
        for (int slice = 0; slice < 10 && length > 0; ++slice, --length) {
            line += letters[bits & 63];
            bits >>= 6;
        }
    }
}

// The record head of each day, "+ DD Mon ", made once per day rather than once per record.
std::string day_head(const std::tm& end, int days_back) {
    const std::tm date = date_days_before(end, days_back);
    char head[32];
    // Single-digit days come with a blank before them, as the writing program puts them.
    std::snprintf(head, sizeof head, "+ %2d %s ", date.tm_mday, month_names[date.tm_mon]);
    return head;
}

enum class Shape { plain, lone_cr, cr_cr_lf, ctrl_z, lf_only };

bool parse_shape(std::string_view name, Shape& shape) {
    const struct {
        std::string_view name;
        Shape shape;
    } shapes[] = {{"plain", Shape::plain},
                  {"lone-cr", Shape::lone_cr},
                  {"cr-cr-lf", Shape::cr_cr_lf},
                  {"ctrl-z", Shape::ctrl_z},
                  {"lf-only", Shape::lf_only}};
    for (const auto& known : shapes) {
        if (known.name == name) {
            shape = known.shape;
            return true;
        }
    }
    return false;
}

// Gives a line of text (without its line end) the shape's mark and line end. A mark goes in the
// middle of the text after the head, so that the record keeps its date.
void shape_line(Shape shape, std::size_t head_size, std::string& line) {
    if ((shape == Shape::lone_cr || shape == Shape::ctrl_z) && line.size() > head_size) {
        const std::size_t middle = head_size + (line.size() - head_size) / 2;
        line.insert(middle, 1, shape == Shape::lone_cr ? '\r' : '\x1a');
    }
    line += shape == Shape::lf_only ? "\n" : shape == Shape::cr_cr_lf ? "\r\r\n" : "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    const char* const program = argv[0];
    Shape shape = Shape::plain;
    constexpr std::string_view shape_option = "--shape=";
    if (argc > 1 && std::string_view(argv[1]).substr(0, shape_option.size()) == shape_option) {
        if (!parse_shape(std::string_view(argv[1]).substr(shape_option.size()), shape)) {
            std::fprintf(stderr, "%s: not a shape: %s\n", argv[0], argv[1]);
            return 2;
        }
        --argc;
        ++argv;
        argv[0] = const_cast<char*>(program);
    }
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: %s [--shape=SHAPE] OUTPUT BYTES [SEED [DAYS [YYYY-MM-DD]]]\n",
                     argv[0]);
        return 2;
    }
    const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const int days = argc > 4 ? std::atoi(argv[4]) : 365;
    std::tm end{};
    if (argc > 5) {
        if (!parse_date(argv[5], end)) {
            std::fprintf(stderr, "%s: not a date: %s\n", argv[0], argv[5]);
            return 2;
        }
    } else {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &end);
    }
    if (days < 1) {
        std::fprintf(stderr, "%s: DAYS must be at least 1\n", argv[0]);
        return 2;
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> text_length(20, 100);
    std::uniform_int_distribution<int> odd_line(0, 199);
    std::uniform_int_distribution<int> second_of_day(0, 86399);

    std::uint64_t written = 0;
    std::string line;
    std::string chunk;
    int head_days_back = -1;
    std::string head;
    while (written < bytes) {
        // The day follows the bytes written, so that every day gets its share of the file and
        // the last records are today's.
        const int days_back =
            days - 1 - static_cast<int>(written * static_cast<std::uint64_t>(days) / bytes);
        if (days_back != head_days_back) {
            head = day_head(end, days_back);
            head_days_back = days_back;
        }
        const int kind = odd_line(random);
        line.clear();
        if (kind == 1) {
            line.append(40, '-');
        } else if (kind != 0) {
            const int second = second_of_day(random);
            char time[32];
            std::snprintf(time, sizeof time, "%02d:%02d:%02d ", second / 3600, second / 60 % 60,
                          second % 60);
            line += head;
            line += time;
            append_random_text(random, kind == 2 ? 150 + text_length(random) : text_length(random),
                               line);
        }
        shape_line(shape, head.size(), line);
        chunk += line;
        written += line.size();
        if (chunk.size() >= (1u << 20) || written >= bytes) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
                std::perror(argv[1]);
                std::fclose(out);
                return 1;
            }
            chunk.clear();
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
