// Dated records and configurations, written as the program reads them.
#include "support/dated_records.hpp"

#include <cstdio>
#include <cstring>

// Makes log and configuration text for the tests, with dates counted back from a given day. Log
// text is first written with "{N}" for a record's age in days, and with_dates turns each into a
// day and month; dated, shaped_log and sample_log all go through it. Calendar arithmetic is left
// to std::mktime, at noon so that a change to or from summer time cannot move the date.
std::tm local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    return today;
}

std::tm noon_of(const std::string& date) {
    std::tm noon{};
    std::sscanf(date.c_str(), "%d-%d-%d", &noon.tm_year, &noon.tm_mon, &noon.tm_mday);
    // std::tm counts years from 1900 and months from 0, so "2024-03-01" becomes 124 and 2.
    noon.tm_year -= 1900;
    noon.tm_mon -= 1;
    noon.tm_hour = 12;
    // A negative value has std::mktime work out whether summer time applies.
    noon.tm_isdst = -1;
    std::mktime(&noon);
    return noon;
}

std::string with_dates(const std::string& text, const std::tm& today) {
    static const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string result;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t open = text.find('{', position);
        // A missing opening brace makes this npos too, so one test covers both; the rest of the
        // text is then copied as it stands.
        const std::size_t close = open == std::string::npos ? open : text.find('}', open);
        if (close == std::string::npos) {
            result.append(text, position);
            break;
        }
        result.append(text, position, open - position);
        std::tm date = today;
        // The day may fall to zero or below, which std::mktime carries into earlier months: 3
        // March less 5 is day -2, or 26 February outside a leap year. Text that is not a number
        // makes std::stoi throw.
        date.tm_mday -= std::stoi(text.substr(open + 1, close - open - 1));
        date.tm_hour = 12;
        date.tm_isdst = -1;
        std::mktime(&date);
        char rendered[16];
        std::snprintf(rendered, sizeof rendered, "%2d %s", date.tm_mday, month_names[date.tm_mon]);
        result += rendered;
        position = close + 1;
    }
    return result;
}

std::string dated(const std::string& text) {
    return with_dates(text, local_today());
}

std::string repeated(const std::string& line, int count) {
    std::string text;
    for (int index = 0; index < count; ++index) {
        text += line;
    }
    return text;
}

std::string shaped_log(int records, const std::tm& today) {
    std::string log;
    for (int index = 0; index < records - 1; ++index) {
        if (index % 1000 == 999) {
            log += "\r\n";
        } else if (index % 5000 == 4999) {
            log += "no date in this line\r\n";
        } else if (index == records / 2) {
            log += "+ {0} 10:00:00 a lone\rcr\r\n";
        } else {
            // 7919 leaves 319 when divided by 400 and shares no factor with it, so the ages jump
            // about, 0, 319, 238, 157, and repeat only after 400 indexes. The product is taken as
            // long long because it would overflow an int past index 271181.
            const long long days_ago = static_cast<long long>(index) * 7919 % 400;
            log += "+ {" + std::to_string(days_ago) + "} 10:00:00 record " +
                   std::to_string(index) + "\r\n";
        }
    }
    return with_dates(log + "+ {0} 12:00:00 half a record", today);
}

long long account_count(const std::string& account, const std::string& label) {
    const std::size_t at = account.find(label);
    // Takes the first place the label occurs; std::stoll throws if no number follows it.
    return at == std::string::npos ? -1 : std::stoll(account.substr(at + label.size()));
}

std::string configuration(const std::string& days, const std::string& log_file,
                          const std::string& debug) {
    return "NUMBER OF DAYS = " + days + "\r\nLOG FILE = " + log_file + "\r\nDEBUG = " + debug +
           "\r\n";
}

SampleLog sample_log(int records, const std::string& tag) {
    // Days ago: kept ones well inside the window, purged ones well outside it, and an empty line
    // that goes with the record before it.
    static const char* const ages[] = {"0", "100", "1", "200", "5", "300", "12"};
    SampleLog log;
    // Read once, so that midnight passing during the loop cannot date the records from two
    // different days.
    const std::tm today = local_today();
    for (int index = 0; index < records; ++index) {
        const char* age = ages[index % 7];
        const bool kept = std::strcmp(age, "100") != 0 && std::strcmp(age, "200") != 0 &&
                          std::strcmp(age, "300") != 0;
        std::string line = with_dates(
            std::string("+ {") + age + "} 10:00:00 " + tag + " " + std::to_string(index) + "\r\n",
            today);
        // This is the record aged 100 days, so its empty line is purged with it and appears only
        // in `before`.
        if (index % 7 == 1) {
            line += "\r\n";
        }
        log.before += line;
        if (kept) {
            log.after += line;
        }
    }
    return log;
}

std::string sample_configuration(const std::string& log_file) {
    // Thirty days lies between the oldest kept age, 12, and the youngest purged one, 100.
    return configuration("30", log_file, "N");
}
