// Test support: processes that write a log beside the runs as its real writers do, and what
// became of their records in the log a run leaves.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How a writer appends its records. Most open the log, write and close it again for each record;
// the others are the ways of real logs' writers that hold the log open, seek, or write slowly.
enum class Append {
    whole,   // the record in one write
    locked,  // the same, holding an exclusive flock on the log while it writes
    // The record's head, then, a few milliseconds later, its tail, holding the lock: a writer that
    // does not take it has its pieces interleaved by any other writer's records, those that a run
    // carries over to the new log among them.
    two_pieces_locked,
    // Opened without O_APPEND, a seek to the end, the write, the close: how DOS programs and
    // fopen("r+") append. A record written at the end meanwhile is overwritten by this one.
    seek_to_end,
    seek_to_end_with_gap,  // the same, 2 ms between the seek and the write
    // The head, closed, and 0.4 s later the tail, opened again: a record in two pieces around
    // the end of the text, from a writer alone.
    two_pieces_apart,
    // Fifty records, each in two writes, through one open of the log, then closed for a moment.
    pieces_kept_open,
    // The same, each record in one write: a writer that comes and goes yet has the log open most
    // of the time, and whose records stay whole beside another writer's.
    bursts_kept_open,
    // Opened, and the record written 0.1 s later: a writer that opened the old log before the
    // rename writes after it.
    slowly_after_open,
    // Opened without O_APPEND, the file made longer by the record's size, and the record written
    // into that room 1 ms later: a reader finds NULs there meanwhile.
    extend_then_fill,
    // The same through a shared mapping of the file, as a writer that maps its log does.
    mapped,
};

// A record of `size` bytes at the least: the text, padded to it.
std::string writer_record(int writer, int number, std::size_t size = 0);

// What the writers' records say: each its writer and its number, or one of a few lines that
// every writer writes in runs, a line for each run of records in turn, as a log dated to the
// second repeats its lines. Only the count of each line tells what became of repeated records.
enum class RecordText { numbered, repeated };
inline constexpr int repeated_lines = 3;
inline constexpr int repeated_run = 20;
// The record numbered `number` of a writer of repeated lines: the same for every writer.
std::string repeated_record(int number);

inline constexpr int most_writers = 8;
// What Writers append to a log at the most, all together: the most a run reads past the size it
// found, so that no trim that can end is cut short by it.
inline constexpr std::uint64_t writers_byte_budget = std::uint64_t{256} << 20;

// Whether a process this test forked ended with status 0.
bool ended_well(pid_t process);

enum class Opened {
    now,                           // by the test, before this returns
    by_the_writer,                 // by the writer process, by the log's name
    by_the_writer_under_its_lock,  // the same, then it waits for the log's lock
};

// Who holds a kept-open writer's descriptor: the process itself, or a thread of it that writes on
// once the main thread has ended (as with pthread_exit): the process's own table of descriptors in
// /proc is empty then, and only its threads' tables show the log.
enum class KeptBy { the_process, a_thread_after_main_ended };

// A writer that keeps the log open throughout, as a daemon or a program under an emulator does,
// and writes `records` records of its number `writer_number`, `pause` microseconds apart, with
// O_APPEND before it closes it. Opened now, the log is held open for writing once this returns;
// the other writers open it themselves. It exits 0 when its open, every write, the lock and the
// close succeeded; -1 when it could not be started.
pid_t start_kept_open_writer(const std::string& path, int records, useconds_t pause, Opened opened,
                             int writer_number = 0, RecordText text = RecordText::numbered,
                             KeptBy kept_by = KeptBy::the_process);

struct WriterBoard;

// Processes that append numbered records to the log until stopped, each a few thousand a
// second: faster than the writers of the runs seen to lose records, and slow enough that twenty
// runs leave a log of a few megabytes, not of gigabytes. The first writer's records are
// `first_record_size` bytes long when that is given, and it writes one every 20 ms.
class Writers {
  public:
    Writers(const std::string& path, int count, Append how, std::size_t first_record_size = 0,
            int pause_microseconds = 200, RecordText text = RecordText::numbered);
    ~Writers();
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Stops the writers, waits for them (two seconds at the most: a writer in two pieces apart
    // finishes its record) and gives how many records each appended.
    std::vector<int> stop();

    bool failed() const;
    double longest_open_milliseconds() const;

  private:
    WriterBoard* board_;
    std::vector<pid_t> children_;
};

// What became of one writer's records in the final log.
struct WriterTally {
    int lost = 0;
    int doubled = 0;
    int out_of_order = 0;  // records that stand after a later one of the same writer
};

// What became of the writers' records in the final log.
struct Tally {
    int appended = 0;
    int lost = 0;
    int doubled = 0;
    int broken = 0;        // lines that hold a writer's record, but not exactly one whole
    int out_of_order = 0;  // records that stand after a later one of the same writer
    std::string others;    // the lines that no writer wrote, in their order
    std::string first_broken;
    std::vector<WriterTally> each;  // by writer
};

// Counts the records of writers 0, 1, ... in `log`, of which they wrote `written` each.
Tally tally(const std::string& log, const std::vector<int>& written,
            std::size_t first_record_size = 0);
// The same for writers of repeated lines, each line counted: a line found fewer times than the
// writers wrote it lost the difference, one found more often was doubled. Only the sums are given;
// `each` and `out_of_order` stay zero.
Tally tally_repeated(const std::string& log, const std::vector<int>& written);
