// The pass over memory files, so that neither a directory nor a test framework is needed.
#include "support/pass_runner.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "dos_text.hpp"
#include "log_lines.hpp"
#include "messages.hpp"

namespace {

// Runs a Pass over a log held in memory and gathers what it did into a PassOutcome. run_pass puts
// the log in one memory file and has the output written to a second; the scanner and the writer
// work through blocks of the sizes the caller chose. The whole log is read first, then the tail
// and the last line where the pass has changed something. A memory file that cannot be made,
// written or read throws through require, while a failure of the pass itself is recorded in the
// outcome.
void require(bool holds, const char* what) {
    if (!holds) {
        throw std::runtime_error(std::string("pass runner: cannot ") + what);
    }
}

class MemoryFile {
  public:
    explicit MemoryFile(const std::string& bytes) : descriptor_(memfd_create("pass", MFD_CLOEXEC)) {
        require(descriptor_ >= 0, "make a memory file");
        // Writing leaves the offset at the end, so it is set back for the scanner to start at the
        // first byte. A short write counts as a failure.
        require(
            write(descriptor_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                lseek(descriptor_, 0, SEEK_SET) == 0,
            "write a memory file");
    }
    ~MemoryFile() { close(descriptor_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int descriptor() const { return descriptor_; }

    // Appends at the end, leaving the offset where a reader of the file stopped.
    void append(const std::string& bytes) const {
        // The scanner reads through this same descriptor and so shares its offset; without
        // restoring it, the scanner would miss the appended bytes.
        const off_t offset = lseek(descriptor_, 0, SEEK_CUR);
        require(offset >= 0 && lseek(descriptor_, 0, SEEK_END) >= 0 &&
                    write(descriptor_, bytes.data(), bytes.size()) ==
                        static_cast<ssize_t>(bytes.size()) &&
                    lseek(descriptor_, offset, SEEK_SET) == offset,
                "append to a memory file");
    }

    std::string contents() const {
        std::string bytes;
        char block[4096];
        // Reading from the start moves the shared offset, so this is called only once the pass has
        // finished with the file.
        require(lseek(descriptor_, 0, SEEK_SET) == 0, "rewind a memory file");
        for (;;) {
            const ssize_t got = read(descriptor_, block, sizeof block);
            require(got >= 0, "read a memory file");
            if (got == 0) {
                return bytes;
            }
            bytes.append(block, static_cast<std::size_t>(got));
        }
    }

  private:
    int descriptor_;
};

}  // namespace

PassOutcome run_pass(const PassRun& run) {
    const MemoryFile log(run.log);
    const MemoryFile kept("");
    std::vector<char> read_block(run.read_block_size);
    std::vector<char> write_block(run.write_block_size);
    LineScanner lines(log.descriptor(), "log", read_block.data(), read_block.size());
    DosTextWriter writer(kept.descriptor(), "kept", write_block.data(), write_block.size());
    Pass pass(lines, writer, run.window);
    PassOutcome outcome{};
    // The callback is handed a single untyped pointer, so the locals it needs are gathered here by
    // reference.
    struct Between {
        const PassRun& run;
        const MemoryFile& log;
        Pass& pass;
        PassOutcome& outcome;
    } between{run, log, pass, outcome};
    const Meanwhile append{[](void* context) {
                               const Between& at = *static_cast<Between*>(context);
                               // Counted before the append, so that `first` leaves out whatever
                               // the new bytes add.
                               at.outcome.first = {at.pass.records(), at.pass.purged()};
                               if (at.run.appended.has_value()) {
                                   at.log.append(*at.run.appended);
                               }
                           },
                           &between};
    Failure failure = read_the_log(pass, append);
    // Each later step needs a changed pass and no failure that stops the run, so `failure` ends up
    // holding the result of the last step taken.
    if (!failure.stops_the_run() && pass.changed()) {
        failure = read_the_tail(pass, LastLine::waits);
    }
    if (!failure.stops_the_run() && pass.changed()) {
        failure = judge_last_line(pass);
    }
    outcome.complete = !failure.stops_the_run();
    if (failure.has_message()) {
        char line[reason_line_capacity];
        format_reason_line(failure.subject(), failure.reason().rule, failure.reason().status, line);
        outcome.reason_line = line;
    }
    outcome.total = {pass.records(), pass.purged()};
    outcome.changed = pass.changed();
    // Flushed before the kept file is read, so that output still waiting in write_block is
    // included.
    outcome.flushed = writer.flush();
    outcome.written = kept.contents();
    // An unchanged pass leaves the log as it is, so what is kept is the log itself, appended bytes
    // included.
    outcome.kept = outcome.changed ? outcome.written : log.contents();
    return outcome;
}
