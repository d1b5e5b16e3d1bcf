// Reading the log's stretches again, and its NULs.
#include "replacement/read_fingerprint.hpp"

#include <cstring>

#include "log_lines.hpp"

// Reads `size` bytes of the log from `offset`, a stretch at the most: fewer only at the end of
// the file.
Reason ReadFingerprint::read_stretch(platform::FileHandle log, std::uint64_t offset,
                                     std::size_t size, Stretch& into) {
    into.offset = offset;
    into.size = 0;
    while (into.size < size && into.size < stretch_size) {
        const platform::Result<std::size_t> got =
            platform::read_at(log, offset + into.size, into.bytes + into.size, size - into.size);
        if (!got.ok()) {
            return Reason::of(got.status);
        }
        if (got.value == 0) {
            break;
        }
        into.size += got.value;
    }
    return {};
}

Reason ReadFingerprint::take_first(platform::FileHandle log) {
    const Reason read = read_stretch(log, 0, stretch_size, first_);
    if (read.ok()) {
        state_ = State::first_read;
    }
    return read;
}

Reason ReadFingerprint::take_last(platform::FileHandle log, std::uint64_t read) {
    const std::uint64_t last_offset = read > stretch_size ? read - stretch_size : 0;
    if (const Reason reason =
            read_stretch(log, last_offset, static_cast<std::size_t>(read - last_offset), last_);
        !reason.ok()) {
        return reason;
    }
    // NULs at the end of what was read may be room that a writer has made and not yet filled:
    // what it writes there is no rewrite, and the pass reads them again (check_nul_bytes).
    while (last_.size > 0 && last_.bytes[last_.size - 1] == '\0') {
        --last_.size;
    }
    state_ = State::last_read;
    return {};
}

// The file open as the log still holds every byte read from it, its first bytes and the last ones
// the pass read as they were (a log copied, truncated and written again past the size that was
// read, by a rotation or a writer that keeps its own offset, is as long as the one read, yet holds
// other bytes there). What writers appended after the part read does not count.
const char* ReadFingerprint::change_since_read(platform::FileHandle log, const char* path) const {
    const platform::Result<std::uint64_t> read_so_far = platform::position(log);
    if (!read_so_far.ok()) {
        return rule::rewritten;
    }
    const std::uint64_t end = read_so_far.value;
    char byte;
    const platform::Result<std::size_t> last_byte =
        end == 0 ? platform::Result<std::size_t>{1, {}} : platform::read_at(log, end - 1, &byte, 1);
    if (!last_byte.ok() || last_byte.value != 1) {
        return rule::rewritten;
    }
    const Stretch* const stretches[] = {&first_, &last_};
    for (const Stretch* stretch : stretches) {
        Stretch again;
        if (!read_stretch(log, stretch->offset, stretch->size, again).ok() ||
            again.size != stretch->size ||
            std::memcmp(again.bytes, stretch->bytes, again.size) != 0) {
            return rule::rewritten;
        }
    }
    if constexpr (platform::capabilities.file_identity) {
        if (path != nullptr) {
            const platform::Result<platform::FileInfo> named = platform::info_at(path);
            const platform::Result<platform::FileInfo> opened = platform::info(log);
            if (!named.ok() || !opened.ok() || !(named.value.identity == opened.value.identity) ||
                opened.value.size < end) {
                return rule::moved;
            }
        }
    }
    return nullptr;
}

// The pass may have read, as NULs, bytes that a writer had made room for and not yet written (one
// that maps the log, or extends it and then writes into it): where it read any past the log's
// start, they are counted again under the read lease, when nobody writes, from the first of them
// on. Another count, or no lease to count under, means that what was read is not what the log
// holds, and the run refuses before the exchange.
Failure ReadFingerprint::check_nul_bytes(platform::FileHandle log, const char* log_path,
                                         const LineScanner& lines, bool quiet) {
    if (lines.nul_bytes() == 0) {
        return Failure::none();
    }
    const auto refused = [log_path] {
        return Failure::with_message(FatalMessage::cannot_replace_log_file, log_path,
                                     Reason::by_rule(rule::filled_after_read));
    };
    if (!quiet) {
        return refused();
    }
    std::uint64_t count = 0;
    for (std::uint64_t offset = lines.first_nul_byte(); offset < lines.read_so_far();) {
        char bytes[4096];
        const std::uint64_t left = lines.read_so_far() - offset;
        const platform::Result<std::size_t> got =
            platform::read_at(log, offset, bytes,
                              left < sizeof bytes ? static_cast<std::size_t>(left) : sizeof bytes);
        if (!got.ok() || got.value == 0) {
            return refused();
        }
        for (std::size_t index = 0; index < got.value; ++index) {
            count += bytes[index] == '\0' ? 1 : 0;
        }
        offset += got.value;
    }
    return count == lines.nul_bytes() ? Failure::none() : refused();
}
