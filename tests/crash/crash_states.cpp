// The crash states of a write log: prefixes, and the subsets of the writes a cache may lose.
#include "crash/crash_states.hpp"

#include <cstdint>
#include <random>
#include <set>

namespace {

// The writes after the flush at `durable_end` - 1 and up to the next flush or the log's end.
struct Segment {
    std::size_t durable_end;  // entries before this one have reached the disk for certain
    std::vector<std::size_t> writes;
};

std::vector<Segment> segments_of(const std::vector<DiskEntry>& entries) {
    std::vector<Segment> segments{{0, {}}};
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (entries[index].operation == DiskOperation::flush) {
            segments.push_back({index + 1, {}});
        } else {
            segments.back().writes.push_back(index);
        }
    }
    return segments;
}

// Whether the chosen writes are the first few of the segment: such a state is a prefix already.
bool is_prefix(const std::vector<bool>& chosen) {
    std::size_t first_left_out = 0;
    while (first_left_out < chosen.size() && chosen[first_left_out]) {
        ++first_left_out;
    }
    for (std::size_t index = first_left_out; index < chosen.size(); ++index) {
        if (chosen[index]) {
            return false;
        }
    }
    return true;
}

CrashState subset_state(const Segment& segment, const std::vector<bool>& chosen) {
    CrashState state;
    for (std::size_t index = 0; index < segment.durable_end; ++index) {
        state.entries.push_back(index);
    }
    if (segment.durable_end > 0) {
        state.description = "entries 0-" + std::to_string(segment.durable_end - 1) + ", then ";
    }
    state.description += "of " + std::to_string(segment.writes.front()) + "-" +
                         std::to_string(segment.writes.back()) + " only";
    for (std::size_t index = 0; index < chosen.size(); ++index) {
        if (chosen[index]) {
            state.entries.push_back(segment.writes[index]);
            state.description += " " + std::to_string(segment.writes[index]);
        }
    }
    return state;
}

void add_subsets(const Segment& segment, std::size_t limit, std::mt19937_64& random,
                 std::vector<CrashState>& states) {
    const std::size_t count = segment.writes.size();
    if (count < 2) {
        return;
    }
    std::vector<bool> chosen(count);
    if (count < 63 && (std::uint64_t{1} << count) <= limit) {
        for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << count); ++mask) {
            for (std::size_t bit = 0; bit < count; ++bit) {
                chosen[bit] = (mask >> bit & 1) != 0;
            }
            if (!is_prefix(chosen)) {
                states.push_back(subset_state(segment, chosen));
            }
        }
        return;
    }
    std::set<std::vector<bool>> drawn;
    std::bernoulli_distribution kept(0.5);
    for (std::size_t attempt = 0; attempt < 4 * limit && drawn.size() < limit; ++attempt) {
        for (std::size_t bit = 0; bit < count; ++bit) {
            chosen[bit] = kept(random);
        }
        if (!is_prefix(chosen) && drawn.insert(chosen).second) {
            states.push_back(subset_state(segment, chosen));
        }
    }
}

}  // namespace

std::vector<CrashState> crash_states(const std::vector<DiskEntry>& entries,
                                     std::size_t subsets_per_flush) {
    std::vector<CrashState> states;
    for (std::size_t length = 0; length <= entries.size(); ++length) {
        // A flush changes nothing on the disk: the state after it is the one before it.
        if (length > 0 && entries[length - 1].operation == DiskOperation::flush) {
            continue;
        }
        CrashState state{"the first " + std::to_string(length) + " entries", {}};
        for (std::size_t index = 0; index < length; ++index) {
            state.entries.push_back(index);
        }
        states.push_back(std::move(state));
    }
    std::mt19937_64 random(20261222);
    for (const Segment& segment : segments_of(entries)) {
        add_subsets(segment, subsets_per_flush, random, states);
    }
    return states;
}
