// The POSIX layer's clock, shared by its files: the waits it bounds are polled.
#pragma once

namespace platform {

// Milliseconds on a clock that no change of the date moves.
long long monotonic_milliseconds();
void pause_milliseconds(int milliseconds);

}  // namespace platform
