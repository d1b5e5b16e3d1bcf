// The purge pass over a log in a scratch directory, for the tests of the pass.
#include "support/pass_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "dos_text.hpp"
#include "support/scratch.hpp"

PassOutcome run_pass(const std::string& log, const RetentionWindow& window,
                     std::size_t read_block_size, std::size_t write_block_size) {
    ScratchDirectory scratch;
    write_file(scratch.file("log"), log);
    const int in = open(scratch.file("log").c_str(), O_RDONLY);
    const int out = open(scratch.file("kept").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot open the files of a pass in " + scratch.path());
    }
    std::vector<char> read_block(read_block_size);
    std::vector<char> write_block(write_block_size);
    DosTextReader reader(in, read_block.data(), read_block.size());
    DosTextWriter writer(out, write_block.data(), write_block.size());
    RecordBuffer buffer;
    const PassResult result = purge_records(reader, writer, window, buffer);
    const bool flushed = writer.flush();
    close(in);
    close(out);
    return {result.status, flushed, read_file(scratch.file("kept")), result.records, result.purged};
}
