// The temporary file, which becomes the new log, and the names of the pieces that lie beside it:
// where it is placed, its creation in turn with other runs whose temporary files share its path,
// what a cut-off run left under its name, and whether it is kept. Whatever it made and did not
// keep, its destructor removes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure.hpp"
#include "file_names.hpp"
#include "platform/platform.hpp"
#include "platform_limits.hpp"

// Room for a path named from the log's own where the platform names pieces so, else for `name`.
constexpr std::size_t capabilities_name_length(const char* name) {
    std::size_t length = 1;
    while (*name++ != '\0') {
        ++length;
    }
    return platform::capabilities.set_aside_beside_log ? platform::path_capacity : length;
}

// The lock on the temporary file's directory, by which runs whose temporary files share a path
// take turns where the temporary file cannot be its own lock.
class DirectoryTurn {
  public:
    enum class State { free, held };

    DirectoryTurn() = default;
    ~DirectoryTurn() { let_go(); }
    DirectoryTurn(const DirectoryTurn&) = delete;
    DirectoryTurn& operator=(const DirectoryTurn&) = delete;

    // Waits a bounded time for the turn of the directory that holds `path`.
    platform::Status take(const char* path);
    void let_go();

  private:
    State state_ = State::free;
    platform::FileHandle lock_;
};

class TemporaryFile {
  public:
    enum class State {
        unplaced,  // no path chosen yet: its bare name stands for it
        placed,    // the paths of the temporary file and of the pieces beside it are chosen
        made,      // made by this run, open, and not the log: the destructor removes it
        in_place,  // the log's name is its now: the run keeps it
        left,      // left as a cut leaves it, for the next run to finish
    };

    explicit TemporaryFile(const char* log_path) : log_path_(log_path) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Where the trust rule allows the temporary file to go.
    void allow(platform::TemporaryPlace place) { allowed_ = place; }
    // Chooses the paths, from the directories, not the log, so that the recovery of a run cut
    // off while the log was away looks where that run made it. False where they cannot be had.
    bool place();
    // Makes the file, empty, exclusively and in turn with other runs; `log` is the log open.
    Failure create(platform::FileHandle log);
    // The temporary file now has the log's name, or stays as the next run will find it.
    void now_in_place() { state_ = State::in_place; }
    void leave() { state_ = State::left; }

    State state() const { return state_; }
    // The new log while the run holds it open.
    platform::FileHandle file() const { return file_; }
    // Closes the new log before a rename that cannot take an open file; its failure is the write's.
    platform::Status close_for_rename();
    // Opens the new log again, by the log's name, where it was closed for the rename.
    void reopen_as(const char* log_path);
    void close();

    // The temporary file's path once placed; its bare name before.
    const char* path() const { return placed() ? temporary_path_ : temporary_file_name; }
    // The placed paths of the temporary file and of the pieces beside it.
    const char* temporary_path() const { return temporary_path_; }
    const char* set_aside_path() const { return set_aside_path_; }
    const char* claim_path() const { return claim_path_; }
    // Where the pieces are named from the log's own name, a run of an earlier version set the
    // log aside as "quelvant.old" beside it; elsewhere the set-aside name is the same.
    const char* earlier_set_aside_path() const {
        return platform::capabilities.set_aside_beside_log ? earlier_set_aside_path_
                                                           : set_aside_path_;
    }
    const char* note_path() const { return note_path_; }
    const char* rest_path() const { return rest_path_; }

    // The turn of the temporary file's directory among runs that share it.
    DirectoryTurn& directory_turn() { return directory_turn_; }

  private:
    bool placed() const { return state_ != State::unplaced; }
    bool is_the_log() const;
    bool named_temporary(const platform::FileInfo& file) const;
    platform::Status create_own(platform::FileHandle log);
    platform::Status clear_leftover(platform::FileHandle log, std::int64_t deadline);

    static constexpr std::size_t note_capacity =
        platform::capabilities.exchange_in_one_step ? platform::path_capacity : 1;

    const char* log_path_;
    State state_ = State::unplaced;
    platform::TemporaryPlace allowed_ = platform::TemporaryPlace::anywhere;
    platform::FileHandle file_;
    DirectoryTurn directory_turn_;
    char temporary_path_[platform::path_capacity] = {};
    char set_aside_path_[platform::path_capacity] = {};
    char claim_path_[capabilities_name_length(claim_file_name)] = {};
    char earlier_set_aside_path_[capabilities_name_length("")] = {};
    // Where names are exchanged in one step: the note of the exchange, and the name a cut-off
    // run's old log waits under while this run carries its rest.
    char note_path_[note_capacity] = {};
    char rest_path_[note_capacity] = {};
};
