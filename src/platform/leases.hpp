// Leases: the kernel holds back every other process that opens a file for writing, or truncates
// it, until the holder lets the lease go. Where the system has none, every call says so and the
// caller keeps to the protocol that needs none.
#pragma once

#include "platform/platform.hpp"

namespace platform {

enum class Lease {
    held,
    // Another process has the file open (for writing, for a read lease; at all, for a write
    // lease): ask again later.
    refused_while_open,
    // Not to be had here: a run that is neither the file's owner nor privileged, a file system
    // without leases, a system without them.
    unavailable,
};

// A read lease on a file open for reading only: granted while no process has it open for
// writing, and from then on such an open, or a truncation, waits for its release.
Lease take_read_lease(FileHandle file);
// A write lease on a file that only this descriptor has open: any other open waits for its
// release.
Lease take_write_lease(FileHandle file);

enum class LeaseEnd {
    kept,    // held until now: nobody got past it
    broken,  // held for longer than the kernel lets a waiting process wait: it may have gone on
};

// Lets the lease taken on `file` go, and tells whether it was held throughout.
LeaseEnd release_lease(FileHandle file);

// How long the kernel makes a process wait for a lease before it breaks it, in milliseconds.
long long lease_break_milliseconds();

// Cuts the new log, while a write lease on it holds every other process back, to nothing: for an
// old log that a rotation emptied after the exchange.
bool empty_replacement(Replacement& replacement);

// Called between two attempts of wait_for_read_lease; false stops the wait.
class BetweenAttempts {
  public:
    virtual bool go_on() = 0;

  protected:
    ~BetweenAttempts() = default;
};

// Asks for a read lease on `file` again and again, for `milliseconds` at the most, calling
// `between` after each refusal: refused_while_open when the time ran out or `between` stopped.
Lease wait_for_read_lease(FileHandle file, int milliseconds, BetweenAttempts& between);

}  // namespace platform
