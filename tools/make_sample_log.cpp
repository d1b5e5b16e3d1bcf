// Writes a sample log in the layout quelvant trims: DOS text records "+ DD Mon HH:MM:SS text",
// oldest first, spread over the days before a given date, with the odd empty line, separator line
// and overlong line that real logs have. The same seed gives the same file.
//
// usage: make_sample_log OUTPUT BYTES [SEED [DAYS [YYYY-MM-DD]]]
//   DAYS: how many days back the records reach (default 365); the date defaults to today.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int average_record_bytes = 78;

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

std::string random_text(std::mt19937_64& random, int length) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz      ABCDEFGHIJ0123456789.,:=/";
    std::uniform_int_distribution<int> pick(0, sizeof letters - 2);
    std::string text;
    for (int i = 0; i < length; ++i) {
        text += letters[pick(random)];
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6) {
        std::fprintf(stderr, "usage: %s OUTPUT BYTES [SEED [DAYS [YYYY-MM-DD]]]\n", argv[0]);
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
    const std::uint64_t expected_records = bytes / average_record_bytes + 1;

    std::uint64_t written = 0;
    std::string line;
    for (std::uint64_t index = 0; written < bytes; ++index) {
        const std::uint64_t scaled = index * static_cast<std::uint64_t>(days) / expected_records;
        const int days_back =
            days - 1 -
            static_cast<int>(scaled < static_cast<std::uint64_t>(days) ? scaled : days - 1);
        const std::tm date = date_days_before(end, days_back);
        const int kind = odd_line(random);
        if (kind == 0) {
            line = "\r\n";
        } else if (kind == 1) {
            line = std::string(40, '-') + "\r\n";
        } else {
            const int second = second_of_day(random);
            char head[32];
            // Single-digit days come with a blank before them, as the writing program puts them.
            std::snprintf(head, sizeof head, "+ %2d %s %02d:%02d:%02d ", date.tm_mday,
                          month_names[date.tm_mon], second / 3600, second / 60 % 60, second % 60);
            const int length = kind == 2 ? 150 + text_length(random) : text_length(random);
            line = head + random_text(random, length) + "\r\n";
        }
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
            std::perror(argv[1]);
            std::fclose(out);
            return 1;
        }
        written += line.size();
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
