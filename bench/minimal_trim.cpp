// A minimal safe trim of a log in quelvant's layout, written for the benchmark alone, as plainly
// and as fast as one would write it in C: the floor that quelvant is held against. It shares no
// code with the program. It reads the log through one block, finds the line ends and marks 64
// bytes at a time with AVX2, judges each record by the date at its line's start through a table
// of the days in the window, hands the kept lines' bytes to writev straight from the block,
// makes the new file durable and renames it over the log. Where nothing changes it writes
// nothing, and where the first change comes late it copies the bytes before it in the kernel.
//
// usage: minimal_trim LOG DAYS MONTH DAY
// It prints "Number of records purged = N", as quelvant's report does.
//
// The rules are quelvant's, for every log the benchmark makes: DOS text (a CR or a Ctrl-Z is
// dropped, each LF written as CR LF); a record judged by the day at its positions 2 and 3 and the
// month at 5 to 7; a line shorter than that by what the lines before it left in the record
// buffer's positions that it does not reach (its newline and the NUL after it included); a line
// longer than a record kept or purged whole by its start. It refuses a line longer than its
// block, which no log of the benchmark has.
#include <fcntl.h>
#include <immintrin.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Of the sizes tried on the benchmark's logs (256 KiB and 1 MiB), the faster.
constexpr size_t block_size = 1024 * 1024;
// The windows read up to 63 bytes past the end of what was read.
alignas(64) char block[block_size + 64];
// Kept lines whose text is not their bytes (marks dropped, a bare LF made CR LF), for writev.
char rewritten[64 * 1024];
size_t rewritten_used = 0;
iovec spans[IOV_MAX];
int span_count = 0;

const char* log_path;
int log_fd = -1;
std::string temporary_path;
int out_fd = -1;
bool changed = false;
uint64_t block_offset = 0;  // where block[0] stands in the log
uint64_t purged = 0;

// The record buffer's first eight positions, as the lines before left them.
char head[8] = {};
// Whether a day of the year lies in the window, from -9 (a day field "-9" with January) on.
constexpr int day_bias = 16;
bool kept_day[day_bias + 99 + 334 + 1];

struct MonthSlot {
    char name[4];
    int offset;
};
// The months by their second and third letters, which tell them apart.
MonthSlot month_slots[64 * 64];

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "minimal_trim: %s: %s\n", what, std::strerror(errno));
    if (out_fd >= 0) {
        unlink(temporary_path.c_str());
    }
    std::exit(1);
}

void make_tables(int days, int month, int day) {
    static const char names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    for (int m = 1; m < 12; ++m) {
        MonthSlot& slot = month_slots[(names[m * 3 + 1] & 63) << 6 | (names[m * 3 + 2] & 63)];
        std::memcpy(slot.name, names + m * 3, 3);
        slot.offset = before[m];
    }
    const int today = before[month - 1] + day;
    int cutoff = today - days;
    const bool wrapped = cutoff < 1;
    if (wrapped) {
        cutoff += 365;
    }
    for (int d = -day_bias; d <= 99 + 334; ++d) {
        kept_day[d + day_bias] = wrapped ? (d > cutoff || d <= today) : (d > cutoff && d <= today);
    }
}

// The day field in any other form: white space skipped, a sign, digits, within two characters.
int other_day(const char* field) {
    int at = 0;
    while (at < 2 && (field[at] == ' ' || (field[at] >= '\t' && field[at] <= '\r'))) {
        ++at;
    }
    int sign = 1;
    if (at < 2 && (field[at] == '+' || field[at] == '-')) {
        sign = field[at] == '-' ? -1 : 1;
        ++at;
    }
    int value = 0;
    while (at < 2 && field[at] >= '0' && field[at] <= '9') {
        value = value * 10 + (field[at] - '0');
        ++at;
    }
    return sign * value;
}

bool is_kept(const char* h) {
    const unsigned tens = static_cast<unsigned char>(h[2]) - '0';
    const unsigned units = static_cast<unsigned char>(h[3]) - '0';
    int day;
    if (units < 10 && tens < 10) {
        day = static_cast<int>(tens * 10 + units);
    } else if (units < 10 && h[2] == ' ') {
        day = static_cast<int>(units);
    } else {
        day = other_day(h + 2);
    }
    const MonthSlot& slot = month_slots[(h[6] & 63) << 6 | (h[7] & 63)];
    const int offset = std::memcmp(slot.name, h + 5, 3) == 0 ? slot.offset : 0;
    return kept_day[day + offset + day_bias];
}

void write_spans() {
    iovec* span = spans;
    int left = span_count;
    while (left > 0) {
        ssize_t written = writev(out_fd, span, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write the new log");
        }
        while (left > 0 && static_cast<size_t>(written) >= span->iov_len) {
            written -= static_cast<ssize_t>(span->iov_len);
            ++span;
            --left;
        }
        if (left > 0) {
            span->iov_base = static_cast<char*>(span->iov_base) + written;
            span->iov_len -= static_cast<size_t>(written);
        }
    }
    span_count = 0;
    rewritten_used = 0;
}

void add_span(const char* bytes, size_t size) {
    if (span_count > 0) {
        iovec& last = spans[span_count - 1];
        if (static_cast<const char*>(last.iov_base) + last.iov_len == bytes) {
            last.iov_len += size;
            return;
        }
    }
    if (span_count == IOV_MAX) {
        write_spans();
    }
    spans[span_count++] = iovec{const_cast<char*>(bytes), size};
}

// The first change: the new file, and the log's bytes before it copied as they stand.
void start_writing(uint64_t unchanged) {
    changed = true;
    temporary_path = std::string(log_path) + ".trim";
    out_fd = open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out_fd < 0) {
        fail("cannot create the new log");
    }
    loff_t from = 0;
    while (static_cast<uint64_t>(from) < unchanged) {
        const ssize_t copied = copy_file_range(log_fd, &from, out_fd, nullptr,
                                               static_cast<size_t>(unchanged - from), 0);
        if (copied <= 0) {
            fail("cannot copy the log's start");
        }
    }
}

// Any line the quick test does not take: its text worked out byte by byte.
void line_the_long_way(size_t start, size_t size, bool ends_in_line_feed) {
    const char* bytes = block + start;
    // Room for its text and a span, so that add_span below writes nothing out.
    if (rewritten_used + size + 2 > sizeof rewritten || span_count == IOV_MAX) {
        write_spans();
    }
    char* text = rewritten + rewritten_used;
    size_t length = 0;
    const size_t characters = ends_in_line_feed ? size - 1 : size;
    for (size_t at = 0; at < characters; ++at) {
        if (bytes[at] != '\r' && bytes[at] != '\x1a') {
            text[length++] = bytes[at];
        }
    }
    // The marks alone at the log's end are no record.
    if (length == 0 && !ends_in_line_feed) {
        if (size > 0 && !changed) {
            start_writing(block_offset + start);
        }
        return;
    }
    for (size_t at = 0; at < 8 && at < length; ++at) {
        head[at] = text[at];
    }
    size_t end = length;
    if (ends_in_line_feed && end < 8) {
        head[end++] = '\n';
    }
    if (end < 8) {
        head[end] = '\0';
    }
    if (ends_in_line_feed) {
        text[length++] = '\r';
        text[length++] = '\n';
    }
    const bool kept = is_kept(head);
    const bool as_it_stands = length == size && std::memcmp(text, bytes, size) == 0;
    if (!kept) {
        ++purged;
    }
    if (!changed && (!kept || !as_it_stands)) {
        start_writing(block_offset + start);
    }
    if (!changed || !kept) {
        return;
    }
    if (as_it_stands) {
        add_span(bytes, size);
    } else {
        add_span(text, length);
        rewritten_used += length;
    }
}

// A line from `start` to its LF at `line_feed`; `marked` where a CR or Ctrl-Z stands in it other
// than the CR before its LF.
inline void take_line(size_t start, size_t line_feed, bool marked) {
    const size_t size = line_feed + 1 - start;
    const char* bytes = block + start;
    if (marked || size < 10 || bytes[size - 2] != '\r') {
        line_the_long_way(start, size, true);
        return;
    }
    std::memcpy(head, bytes, 8);
    if (is_kept(bytes)) {
        if (changed) {
            add_span(bytes, size);
        }
        return;
    }
    ++purged;
    if (!changed) {
        start_writing(block_offset + start);
    }
}

__attribute__((target("avx2"))) uint64_t matches(const char* bytes, char wanted) {
    const __m256i byte = _mm256_set1_epi8(wanted);
    const uint64_t low = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(bytes)), byte)));
    const uint64_t high = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(bytes + 32)), byte)));
    return low | high << 32;
}

__attribute__((target("avx2,bmi"))) void trim() {
    size_t end = 0;     // bytes in the block
    size_t line = 0;    // where the line being read starts
    size_t window = 0;  // the next 64 bytes to look at, from a multiple of 64
    bool marked = false;
    for (;;) {
        for (; window < end; window += 64) {
            uint64_t line_feeds = matches(block + window, '\n');
            uint64_t marks = matches(block + window, '\r') | matches(block + window, '\x1a');
            if (end - window < 64) {
                const uint64_t read = (uint64_t{1} << (end - window)) - 1;
                line_feeds &= read;
                marks &= read;
            }
            for (uint64_t events = line_feeds | marks; events != 0; events &= events - 1) {
                const size_t at = window + _tzcnt_u64(events);
                if ((line_feeds >> (at - window) & 1) != 0) {
                    take_line(line, at, marked);
                    line = at + 1;
                    marked = false;
                } else if (block[at] != '\r' || at + 1 >= end || block[at + 1] != '\n') {
                    marked = true;
                }
            }
        }
        // The kept spans point into the block, which the refill moves.
        if (changed) {
            write_spans();
        }
        const size_t rest = end - line;
        if (rest == block_size) {
            errno = EFBIG;
            fail("a line longer than the block");
        }
        std::memmove(block, block + line, rest);
        block_offset += line;
        ssize_t got;
        do {
            got = read(log_fd, block + rest, block_size - rest);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            fail("cannot read the log");
        }
        line = 0;
        end = rest + static_cast<size_t>(got);
        // The line that waited is looked at again from its start, its CR at the end among them.
        window = 0;
        marked = false;
        if (got == 0) {
            if (rest > 0) {
                line_the_long_way(0, rest, false);
            }
            break;
        }
        std::memset(block + end, 0, 64);
    }
}

void finish() {
    if (!changed) {
        return;
    }
    write_spans();
    struct stat status;
    if (fstat(log_fd, &status) != 0 || fchmod(out_fd, status.st_mode & 07777) != 0) {
        fail("cannot give the new log the log's mode");
    }
    if (fsync(out_fd) != 0 || close(out_fd) != 0) {
        fail("cannot make the new log durable");
    }
    if (rename(temporary_path.c_str(), log_path) != 0) {
        fail("cannot put the new log in the log's place");
    }
    out_fd = -1;
    std::string directory = log_path;
    const size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    const int directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0 || fsync(directory_fd) != 0 || close(directory_fd) != 0) {
        fail("cannot make the rename durable");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s LOG DAYS MONTH DAY\n", argv[0]);
        return 2;
    }
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi")) {
        std::fprintf(stderr, "minimal_trim: this processor has no AVX2\n");
        return 2;
    }
    log_path = argv[1];
    make_tables(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    log_fd = open(log_path, O_RDONLY | O_CLOEXEC);
    if (log_fd < 0) {
        fail("cannot open the log");
    }
    trim();
    finish();
    close(log_fd);
    std::printf("Number of records purged = %llu", static_cast<unsigned long long>(purged));
    return 0;
}
