// Writer processes beside the runs, and the count of their records in the log a run leaves.
#include "faults/writers.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "support/dated_records.hpp"
#include "support/files.hpp"

// Shared by the test and its writer processes: the signal to stop, and how many records each
// writer has appended whole.
struct WriterBoard {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<int> written[most_writers] = {};
    // The longest that any writer's open of the log took, leases and locks waited for included.
    std::atomic<long long> longest_open_microseconds{0};
    // What the writers appended in all, which they stop at writers_byte_budget.
    std::atomic<std::uint64_t> appended_bytes{0};
};

namespace {

// The board of the writer process this is, to note how long its opens take.
WriterBoard* own_board = nullptr;

// Makes a writer process end with the test that forked it, however the test ends, rather than
// write for ever.
void end_with_the_test() {
    // The parent is read on both sides of prctl because the signal comes only for a parent that
    // dies after the request. One that died in between shows as a changed parent id.
    const pid_t test = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) {
        _exit(1);
    }
}

// write() may take fewer bytes than it is given, so the loop goes on from where it stopped: of 100
// bytes with 60 taken, the next call offers the last 40. On false, part of the bytes may already
// be in the file.
bool write_whole(int file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(file, bytes, size);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int open_for_writing(const std::string& path, Append how) {
    // The seeking kinds go without O_APPEND, so their bytes land at the offset they sought even if
    // the file has grown since.
    const bool seeking = how == Append::seek_to_end || how == Append::seek_to_end_with_gap;
    int flags = seeking ? O_WRONLY : O_WRONLY | O_APPEND;
    // A shared writable mapping needs a descriptor that can also read. O_APPEND must be absent,
    // since on Linux it makes pwrite append whatever offset it is given.
    if (how == Append::extend_then_fill || how == Append::mapped) {
        flags = O_RDWR;
    }
    const auto started = std::chrono::steady_clock::now();
    const int file = open(path.c_str(), flags | O_CLOEXEC);
    const long long took = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
    // Set only in the processes that Writers forks; elsewhere the time is not noted.
    if (own_board != nullptr) {
        long long longest = own_board->longest_open_microseconds;
        // Keeps a maximum across processes without a lock, since a failed exchange reloads
        // `longest`. With took 900 and longest 500, another writer storing 700 causes a retry,
        // while one storing 1200 ends the loop.
        while (took > longest &&
               !own_board->longest_open_microseconds.compare_exchange_weak(longest, took)) {
        }
    }
    return file;
}

// Makes room for `record` at the end of the file, and 1 ms later writes it there, through the
// descriptor or a mapping.
bool fill_room(int file, const std::string& record, Append how) {
    // The size read here fixes the record's place. Until it is filled, the room added by ftruncate
    // reads as zero bytes.
    struct stat now;
    if (fstat(file, &now) != 0 ||
        ftruncate(file, now.st_size + static_cast<off_t>(record.size())) != 0) {
        return false;
    }
    usleep(1000);
    if (how == Append::extend_then_fill) {
        return pwrite(file, record.data(), record.size(), now.st_size) ==
               static_cast<ssize_t>(record.size());
    }
    // A mapping must start at a multiple of the page size. For a file of 10000 bytes, page is
    // 8192, the record starts 1808 bytes into the mapping, and length is 1808 plus the record's
    // size.
    const off_t page = now.st_size / 4096 * 4096;
    const std::size_t length = static_cast<std::size_t>(now.st_size - page) + record.size();
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, page);
    if (mapped == MAP_FAILED) {
        return false;
    }
    std::memcpy(static_cast<char*>(mapped) + (now.st_size - page), record.data(), record.size());
    return munmap(mapped, length) == 0;
}

// Appends `record` as a writer of the kind `how` does; false when one of its calls fails.
bool append_record(const std::string& path, const std::string& record, Append how) {
    const int file = open_for_writing(path, how);
    if (file < 0) {
        return false;
    }
    // No unlock is needed: closing the descriptor gives the lock up, after the last piece is
    // written.
    if ((how == Append::locked || how == Append::two_pieces_locked) && flock(file, LOCK_EX) != 0) {
        close(file);
        return false;
    }
    bool written = true;
    const std::size_t head = record.size() / 2;
    switch (how) {
        case Append::two_pieces_locked:
            written = write_whole(file, record.data(), head);
            usleep(3000);
            written = written && write_whole(file, record.data() + head, record.size() - head);
            break;
        case Append::seek_to_end:
        case Append::seek_to_end_with_gap:
            // The end is found once. In the kind with a gap, 2 ms pass before the write, time
            // enough for others to move the end.
            written = lseek(file, 0, SEEK_END) >= 0;
            if (how == Append::seek_to_end_with_gap) {
                usleep(2000);
            }
            written = written && write_whole(file, record.data(), record.size());
            break;
        // The second half goes by path and not through the first descriptor, so it lands in
        // whatever file has the name 400 ms later. The descriptor is closed by then, hence the
        // return past the common close.
        case Append::two_pieces_apart:
            written = write_whole(file, record.data(), head) && close(file) == 0;
            usleep(400000);
            return written && append_to_file(path, record.substr(head));
        case Append::slowly_after_open:
            // The descriptor stays on the file opened 100 ms earlier, even if the path names
            // another one by now.
            usleep(100000);
            written = write_whole(file, record.data(), record.size());
            break;
        case Append::extend_then_fill:
        case Append::mapped:
            written = fill_room(file, record, how);
            break;
        default:
            written = write_whole(file, record.data(), record.size());
            break;
    }
    // close comes first in the expression so that it runs even when the write failed.
    return close(file) == 0 && written;
}

// A burst of records through one open of the log, each in two writes, or in one where `how` is
// bursts_kept_open.
bool append_burst(const std::string& path, int writer, int first, int count, Append how,
                  WriterBoard& board) {
    const int file = open_for_writing(path, how);
    if (file < 0) {
        return false;
    }
    bool written = true;
    for (int number = first; written && number < first + count; ++number) {
        const std::string record = writer_record(writer, number);
        const std::size_t head = how == Append::pieces_kept_open ? record.size() / 2 : 0;
        written = write_whole(file, record.data(), head);
        usleep(100);
        written = written && write_whole(file, record.data() + head, record.size() - head);
        if (written) {
            board.written[writer] = number + 1;
        }
    }
    return close(file) == 0 && written;
}

// The records' start, with today's date. It is taken once, before the first writer is forked: a
// writer process forked while another of the test's threads holds the C library's time zone
// lock would wait for that lock for ever.
const std::string& writer_record_start() {
    static const std::string start = dated("+ {0} 12:00:00 writer ");
    return start;
}

}  // namespace

// The text depends only on the arguments and the fixed start, which lets tally() rebuild a record
// and compare it whole. A size of 0, or one too small for the text, gives the unpadded record.
std::string writer_record(int writer, int number, std::size_t size) {
    const std::string record =
        writer_record_start() + std::to_string(writer) + " record " + std::to_string(number) + " ";
    // The 2 stands for the line ending. The test also keeps the unsigned subtraction below from
    // wrapping: a 50-byte text with size 200 gets 148 bytes of padding.
    if (record.size() + 2 < size) {
        return record + std::string(size - record.size() - 2, 'x') + "\r\n";
    }
    return record + "\r\n";
}

std::string repeated_record(int number) {
    return writer_record_start() + "the same line " +
           std::to_string(number / repeated_run % repeated_lines) + "\r\n";
}

namespace {

std::string record_of(RecordText text, int writer, int number, std::size_t size = 0) {
    return text == RecordText::repeated ? repeated_record(number)
                                        : writer_record(writer, number, size);
}

}  // namespace

// Polls for up to 120 seconds, then kills the process and reaps it. Death by a signal, a nonzero
// exit status and a failed waitpid all give false.
bool ended_well(pid_t process) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = -1;
    pid_t ended = 0;
    while ((ended = waitpid(process, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(process, SIGKILL);
            waitpid(process, &status, 0);
            return false;
        }
        usleep(1000);
    }
    return ended == process && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// What a kept-open writer does once it has the log open; it ends the process with its status.
struct KeptOpenWriting {
    int file;
    int records;
    useconds_t pause;
    int writer_number;
    RecordText text;
};

[[noreturn]] void write_kept_open(const KeptOpenWriting& writing) {
    for (int number = 0; number < writing.records; ++number) {
        const std::string record = record_of(writing.text, writing.writer_number, number);
        if (!write_whole(writing.file, record.data(), record.size())) {
            _exit(1);
        }
        usleep(writing.pause);
    }
    _exit(close(writing.file) == 0 ? 0 : 1);
}

void* write_kept_open_in_thread(void* writing) {
    write_kept_open(*static_cast<const KeptOpenWriting*>(writing));
}

}  // namespace

pid_t start_kept_open_writer(const std::string& path, int records, useconds_t pause, Opened opened,
                             int writer_number, RecordText text, KeptBy kept_by) {
    const int held =
        opened == Opened::now ? open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    if (opened == Opened::now && held < 0) {
        return -1;
    }
    writer_record_start();
    const pid_t writer = fork();
    if (writer == 0) {
        end_with_the_test();
        const int file = held >= 0 ? held : open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (file < 0 ||
            (opened == Opened::by_the_writer_under_its_lock && flock(file, LOCK_EX) != 0)) {
            _exit(1);
        }
        static KeptOpenWriting writing;
        writing = {file, records, pause, writer_number, text};
        if (kept_by == KeptBy::the_process) {
            write_kept_open(writing);
        }
        pthread_t thread;
        if (pthread_create(&thread, nullptr, write_kept_open_in_thread, &writing) != 0) {
            _exit(1);
        }
        // The main thread ends as pthread_exit ends it, without unwinding the stack it shares
        // with the test, whose objects' destructors would act in this process too.
        syscall(SYS_exit, 0);
    }
    if (held >= 0) {
        close(held);
    }
    return writer;
}

Writers::Writers(const std::string& path, int count, Append how, std::size_t first_record_size,
                 int pause_microseconds, RecordText text) {
    void* shared = mmap(nullptr, sizeof(WriterBoard), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        throw std::runtime_error("cannot share memory with the writers");
    }
    board_ = new (shared) WriterBoard;
    writer_record_start();
    for (int writer = 0; writer < count && writer < most_writers; ++writer) {
        const pid_t child = fork();
        if (child < 0) {
            throw std::runtime_error("cannot start a writer");
        }
        if (child == 0) {
            end_with_the_test();
            own_board = board_;
            const std::size_t size = writer == 0 ? first_record_size : 0;
            for (int number = 0; !board_->stop;) {
                // A run that cannot finish (a lease never had) leaves the writers writing at full
                // speed until its test gives up: past the budget they only wait to be stopped.
                if (board_->appended_bytes >= writers_byte_budget) {
                    usleep(1000);
                    continue;
                }
                if (how == Append::pieces_kept_open || how == Append::bursts_kept_open) {
                    constexpr int burst = 50;
                    if (!append_burst(path, writer, number, burst, how, *board_)) {
                        board_->failed = true;
                        _exit(1);
                    }
                    board_->appended_bytes += burst * writer_record(writer, number).size();
                    number += burst;
                } else {
                    const std::string record = record_of(text, writer, number, size);
                    if (!append_record(path, record, how)) {
                        board_->failed = true;
                        _exit(1);
                    }
                    board_->appended_bytes += record.size();
                    board_->written[writer] = ++number;
                }
                if (size > 0 || pause_microseconds > 0) {
                    usleep(size > 0 ? 20000 : static_cast<useconds_t>(pause_microseconds));
                }
            }
            _exit(0);
        }
        children_.push_back(child);
    }
}

Writers::~Writers() {
    // stop() reads the board, so it has to come before the unmapping. After an earlier stop() it
    // finds no children and merely reads the counts again.
    stop();
    munmap(board_, sizeof(WriterBoard));
}

std::vector<int> Writers::stop() {
    board_->stop = true;
    // One deadline for all the children together, not 2 seconds for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const pid_t child : children_) {
        while (waitpid(child, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
            }
            usleep(1000);
        }
    }
    // Forgets the reaped process ids, so that a later call does not wait for them or signal them.
    children_.clear();
    std::vector<int> written;
    for (int writer = 0; writer < most_writers; ++writer) {
        written.push_back(board_->written[writer]);
    }
    return written;
}

bool Writers::failed() const {
    return board_->failed;
}

double Writers::longest_open_milliseconds() const {
    return static_cast<double>(board_->longest_open_microseconds) / 1000.0;
}

// Sorts the log's lines into whole records, broken ones and others, then derives losses and
// doubles from how often each record was seen. It needs the counts from stop() and the record size
// the writers were given.
Tally tally(const std::string& log, const std::vector<int>& written,
            std::size_t first_record_size) {
    Tally result;
    result.each.resize(written.size());
    std::vector<std::vector<int>> seen;
    for (const int count : written) {
        seen.emplace_back(static_cast<std::size_t>(count), 0);
        result.appended += count;
    }
    std::vector<int> latest(written.size(), -1);
    const std::string marker = " 12:00:00 writer ";
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A last line without a newline still counts as a line.
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string_view line(log.data() + start, end - start);
        start = end;
        const std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            result.others += line;
            continue;
        }
        int writer = -1;
        int number = -1;
        // Copied because sscanf needs a terminated string, which a view into the log is not.
        const std::string tail(line.substr(at + marker.size(), 40));
        // The range checks keep the indexes into `seen` valid. The comparison with the rebuilt
        // record catches torn, merged or padded-wrong lines, which are not marked as seen and so
        // count as lost too unless a whole copy exists.
        if (std::sscanf(tail.c_str(), "%d record %d", &writer, &number) != 2 || writer < 0 ||
            writer >= static_cast<int>(written.size()) || number < 0 ||
            number >= written[static_cast<std::size_t>(writer)] ||
            line != writer_record(writer, number, writer == 0 ? first_record_size : 0)) {
            if (result.broken++ == 0) {
                result.first_broken = std::string(line.substr(0, 200));
            }
            continue;
        }
        ++seen[static_cast<std::size_t>(writer)][static_cast<std::size_t>(number)];
        int& last = latest[static_cast<std::size_t>(writer)];
        // Measured against the highest number so far: 0, 2, 1, 3 gives one out of order, because 1
        // leaves the mark at 2. An equal number is a double, not a disorder.
        if (number < last) {
            ++result.out_of_order;
            ++result.each[static_cast<std::size_t>(writer)].out_of_order;
        } else {
            last = number;
        }
    }
    for (std::size_t writer = 0; writer < seen.size(); ++writer) {
        WriterTally& own = result.each[writer];
        for (const int count : seen[writer]) {
            // Times seen of 1, 0 and 3 give one lost and two doubled.
            own.lost += count == 0 ? 1 : 0;
            own.doubled += count > 1 ? count - 1 : 0;
        }
        result.lost += own.lost;
        result.doubled += own.doubled;
    }
    return result;
}

Tally tally_repeated(const std::string& log, const std::vector<int>& written) {
    Tally result;
    result.each.resize(written.size());
    int expected[repeated_lines] = {};
    for (const int count : written) {
        result.appended += count;
        for (int number = 0; number < count; ++number) {
            ++expected[number / repeated_run % repeated_lines];
        }
    }
    int found[repeated_lines] = {};
    const std::string marker = " 12:00:00 writer ";
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string_view line(log.data() + start, end - start);
        start = end;
        if (line.find(marker) == std::string_view::npos) {
            result.others += line;
            continue;
        }
        int which = 0;
        while (which < repeated_lines && line != repeated_record(which * repeated_run)) {
            ++which;
        }
        if (which < repeated_lines) {
            ++found[which];
        } else if (result.broken++ == 0) {
            result.first_broken = std::string(line.substr(0, 200));
        }
    }
    for (int which = 0; which < repeated_lines; ++which) {
        result.lost += expected[which] > found[which] ? expected[which] - found[which] : 0;
        result.doubled += found[which] > expected[which] ? found[which] - expected[which] : 0;
    }
    return result;
}
