// The log itself, as this run holds it: opened, locked against other runs where other processes
// run, its holes checked and the most the run may read of it bounded. The log is only ever read
// through this handle, so no close of it can lose anything, whatever the close answers.
#pragma once

#include <cstdint>

#include "failure.hpp"
#include "platform/platform.hpp"

class LockedLog {
  public:
    enum class State {
        closed,  // not opened yet, or closed for good
        held,    // open, and locked where runs lock the log
        let_go,  // still open for reading, its lock let go after the exchange
    };

    explicit LockedLog(const char* log_path) : log_path_(log_path) {}
    ~LockedLog() { close(); }
    LockedLog(const LockedLog&) = delete;
    LockedLog& operator=(const LockedLog&) = delete;

    // The file opened as the log is the log itself unless a start to read found its records
    // waiting under another name.
    void read_from(const char* path) { read_path_ = path; }
    const char* read_path() const { return read_path_; }

    Failure open();
    // Refuses a log made mostly of holes, and bounds what the run reads of it.
    Failure check_holes();
    // A waiting writer may now append to the old log, where the run still finds it.
    void let_writers_in();
    void close();

    State state() const { return state_; }
    platform::FileHandle file() const { return file_; }
    // How many of the log's bytes the run may read in all (growth_limit_bytes). Where the
    // platform cannot tell the log's size, only the file's end bounds it.
    std::uint64_t read_limit() const { return read_limit_; }
    // The log's size at the start, where leases may be had; else the most there is.
    std::uint64_t start_size() const { return start_size_; }

  private:
    platform::Status open_and_lock(std::int64_t deadline, bool& done);

    const char* log_path_;
    const char* read_path_ = log_path_;
    State state_ = State::closed;
    platform::FileHandle file_;
    std::uint64_t read_limit_ = ~std::uint64_t{0};
    std::uint64_t start_size_ = ~std::uint64_t{0};
};
