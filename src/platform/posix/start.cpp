// What the program sets up on POSIX systems before main runs. Linked into the program alone, not
// into the library the tests and fuzzers share, whose own children must keep the default
// dispositions.
#include <signal.h>

namespace {

// A write to a closed pipe or past the file size limit then fails with EPIPE or EFBIG and takes
// the path of every other failed write (the temporary file removed, the status 1), where the
// default action would kill the run part-way and leave the temporary file behind. Ignoring these
// signals cannot fail. SIGIO too: the read lease that tells whether anyone still writes the old
// log is let go at once, and a writer that opens that nameless file in the meantime would
// otherwise kill the run with the signal that announces the lease's break.
const bool signals_ignored = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    ::sigaction(SIGIO, &ignore, nullptr);
    return true;
}();

}  // namespace
