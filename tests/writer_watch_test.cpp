// The rule that tells a writer that keeps the log open from writers that come and go, on the
// looks a run takes while it waits for the read lease.
#include "writer_watch.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "support/test_names.hpp"

namespace {

struct Look {
    std::vector<std::uint32_t> writers;
    std::vector<std::uint32_t> waiters;
    bool all_seen = true;  // every process's descriptors could be looked at
    LookAt at = LookAt::every_process;
};

// Looks at the writers seen, 5 ms apart, between looks at every process.
std::vector<Look> busy_between(const Look& every, std::initializer_list<Look> targeted,
                               int rounds) {
    std::vector<Look> looks;
    for (int round = 0; round < rounds; ++round) {
        looks.push_back(every);
        for (Look look : targeted) {
            look.at = LookAt::writers_seen;
            looks.push_back(look);
        }
    }
    looks.push_back(every);
    return looks;
}

struct WatchCase {
    const char* name;
    std::vector<Look> looks;  // 10 ms apart
    WritersSeen seen;
};

platform::ProcessList listed(const std::vector<std::uint32_t>& ids, bool whole) {
    platform::ProcessList list;
    for (const std::uint32_t id : ids) {
        list.add(id);
    }
    // The flag can only be cleared here: a list already marked partial stays so even when whole is
    // true.
    list.whole = list.whole && whole;
    return list;
}

std::vector<Look> repeated_looks(const Look& look, int count) {
    return std::vector<Look>(static_cast<std::size_t>(count), look);
}

// Cycles through the pattern, which must not be empty or the loop would never end.
std::vector<Look> alternating(std::initializer_list<Look> pattern, int count) {
    std::vector<Look> looks;
    while (static_cast<int>(looks.size()) < count) {
        for (const Look& look : pattern) {
            looks.push_back(look);
        }
    }
    // Whole patterns are appended, so the last may overshoot: two looks cycled to 25 give 26, and
    // one is cut.
    looks.resize(static_cast<std::size_t>(count));
    return looks;
}

const WatchCase watch_cases[] = {
    {"a writer seen at every look keeps the log open", repeated_looks({{7}, {}}, 30),
     WritersSeen::waiting},
    {"too soon to tell, though each was seen without it", alternating({{{7}, {}}, {{}, {}}}, 10),
     WritersSeen::waiting},
    {"writers that each close it now and then come and go",
     alternating({{{7, 8}, {}}, {{8}, {}}, {{7}, {}}}, 30), WritersSeen::come_and_go},
    {"one of them never closes it", alternating({{{7, 8}, {}}, {{8}, {}}}, 30),
     WritersSeen::waiting},
    // Seen first late, and at every look since.
    {"a writer that came late and keeps it open",
     [] {
         std::vector<Look> looks = alternating({{{7}, {}}, {{}, {}}}, 25);
         for (int look = 0; look < 5; ++look) {
             looks.push_back({{7, 9}, {}});
         }
         return looks;
     }(),
     WritersSeen::waiting},
    {"a writer that waits for the lock is let go by the exchange", repeated_looks({{7}, {7}}, 1),
     WritersSeen::come_and_go},
    {"a keeping writer beside one that waits for the lock", repeated_looks({{7, 8}, {7}}, 30),
     WritersSeen::waiting},
    {"nobody ever seen writing, though the lease is refused", repeated_looks({{}, {}}, 30),
     WritersSeen::waiting},
    {"busy writers, always seen at the looks at every process, caught between them",
     busy_between({{7, 8}, {}}, {{{7, 8}, {}}, {{8}, {}}, {{7, 8}, {}}, {{7}, {}}}, 6),
     WritersSeen::come_and_go},
    {"busy writers beside one that the looks between never find closed",
     busy_between({{7, 8, 9}, {}}, {{{7, 8, 9}, {}}, {{8, 9}, {}}, {{7, 9}, {}}}, 6),
     WritersSeen::waiting},
    {"judged only after a look at every process",
     [] {
         std::vector<Look> looks = alternating({{{7}, {}}, {{}, {}}}, 30);
         looks.push_back({{7}, {}, true, LookAt::writers_seen});
         looks.push_back({{}, {}, true, LookAt::writers_seen});
         return looks;
     }(),
     WritersSeen::waiting},
    // Where some processes cannot be looked at, only what was seen decides.
    {"hidden processes and a lock waiter, the writer seen keeps it open",
     repeated_looks({{7}, {5}, false}, 30), WritersSeen::waiting},
    {"hidden processes and a lock waiter, nobody seen writing",
     repeated_looks({{}, {5}, false}, 30), WritersSeen::waiting},
    {"hidden processes and no lock waiter", repeated_looks({{}, {}, false}, 30),
     WritersSeen::waiting},
    {"hidden processes, every writer seen comes and goes",
     alternating({{{7, 8}, {}, false}, {{8}, {}, false}, {{7}, {}, false}}, 30),
     WritersSeen::come_and_go},
    {"hidden processes, the writers seen all wait for the lock",
     repeated_looks({{7, 8}, {7, 8}, false}, 30), WritersSeen::come_and_go},
    {"hidden processes, the writers seen wait for the lock, too soon",
     repeated_looks({{7}, {7}, false}, 2), WritersSeen::waiting},
    {"hidden processes, too soon", repeated_looks({{}, {5}, false}, 2), WritersSeen::waiting},
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in failure messages.
void PrintTo(const WatchCase& row, std::ostream* out) {
    *out << row.name;
}

class WriterWatchTest : public testing::TestWithParam<WatchCase> {};

TEST_P(WriterWatchTest, TellsKeepingWritersFromThoseThatComeAndGo) {
    const WatchCase& row = GetParam();
    WriterWatch watch;
    std::int64_t now = 1000;
    for (const Look& look : row.looks) {
        watch.look(listed(look.writers, look.all_seen), listed(look.waiters, look.all_seen), now,
                   look.at);
        now += 10;
    }
    EXPECT_EQ(watch.seen(now - 10), row.seen);
}

INSTANTIATE_TEST_SUITE_P(Looks, WriterWatchTest, testing::ValuesIn(watch_cases), NamedAfterRow());

}  // namespace
