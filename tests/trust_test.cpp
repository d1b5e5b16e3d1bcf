// The trust rule of a root run: who besides root may change a name, whom the run acts as, where
// its temporary file may go and which settings steer it, each case with its answer.
#include "platform/trust.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "name_facts.hpp"

namespace {

using platform::AccessList;
using platform::NameFacts;
using platform::PathRefusal;
using platform::SettingsVerdict;
using platform::TemporaryPlace;

// Tries the platform's trust decisions on facts built in memory, so no row needs root, real users
// or files. Small builders make the facts of a name, with or without an access list; the
// platform's functions judge them, and two helpers turn the structured answers into short texts
// that the tables can state. The tests follow the decision upwards: who may write a directory, who
// may swap one entry in it, what that means for the log's path and for the settings, and last how
// an access list's raw bytes become such facts.
constexpr std::uint32_t qz = 1001;
constexpr std::uint32_t eve = 1002;
// The groups share their numbers with the users, so in an expected text only the word before the
// number tells them apart: "user 1001" is qz, "group 1001" would be qz's group.
constexpr std::uint32_t qz_group = 1001;
constexpr std::uint32_t eve_group = 1002;
constexpr std::uint32_t adm = 4;

// Sets the owner, group and mode only. The access list's facts stay as NameFacts starts them until
// listed or unreadable changes them on a copy.
NameFacts name(std::uint32_t owner, std::uint32_t group, std::uint32_t mode) {
    NameFacts facts;
    facts.owner = owner;
    facts.group = group;
    facts.mode = mode;
    return facts;
}

// A list read from the file system: the owning group's entry, the mask, and named entries with
// write.
NameFacts listed(NameFacts facts, bool group_writes, bool mask_writes,
                 std::initializer_list<std::uint32_t> users,
                 std::initializer_list<std::uint32_t> groups = {}) {
    // The mode is left as the caller gave it and is not matched to mask_writes. Most rows pass
    // 0775 where the mask writes, as a real directory would show it, but a LogPath row gives 0755
    // with a writing mask.
    facts.list = AccessList::read;
    facts.owning_group_writes = group_writes;
    facts.mask_writes = mask_writes;
    for (const std::uint32_t user : users) {
        // Each id goes in after those already counted, so the order of the braces is the order of
        // the entries.
        facts.users[facts.user_count++] = user;
    }
    for (const std::uint32_t group : groups) {
        facts.groups[facts.group_count++] = group;
    }
    return facts;
}

// Marks the list as unreadable and keeps the mode, because the answer then hangs on the group
// bits: 0775 is expected to give "anyone", 0755 "root".
NameFacts unreadable(NameFacts facts) {
    facts.list = AccessList::unreadable;
    return facts;
}

// The order of the tests matters: the ids mean something only when there is a writer besides root
// and the writers are not everyone. "root" therefore stands for nobody else.
std::string writers_text(const platform::Writers& writers) {
    if (!writers.any) {
        return "root";
    }
    if (writers.everyone) {
        return "anyone";
    }
    // A user and a group can both be shown, as "user 1001, group 4". When there are several of a
    // kind, only the word changes and the one id held is printed.
    std::string text;
    if (writers.has_user) {
        text += (writers.several_users ? "users " : "user ") + std::to_string(writers.user);
    }
    if (writers.has_group) {
        text += std::string(text.empty() ? "" : ", ") +
                (writers.several_groups ? "groups " : "group ") + std::to_string(writers.group);
    }
    return text;
}

// Root, as owner or as group, is not counted as a writer: 0775 with group root gives "root", while
// the same mode with group adm gives "group 4". With a list, a named entry counts only if the mask
// writes too: eve under a writing mask gives "user 1002", under the other "root". For eve and qz
// together the expected id is 1001, the second one named.
TEST(DirectoryWriters, EveryoneTheModeOrTheAccessListLetsWrite) {
    const struct {
        const char* name;
        NameFacts directory;
        const char* writers;
    } rows[] = {
        {"root's 0755", name(0, 0, 0755), "root"},
        {"root's, group root may write", name(0, 0, 0775), "root"},
        {"root's, group adm may write", name(0, adm, 0775), "group 4"},
        {"root's, others may write", name(0, 0, 0757), "anyone"},
        {"/tmp", name(0, 0, 01777), "anyone"},
        {"a user's 0700", name(qz, qz_group, 0700), "user 1001"},
        // The list's mask shows as the group bits: 0775 with group root.
        {"root's, eve named with write", listed(name(0, 0, 0775), false, true, {eve}), "user 1002"},
        {"root's, group adm named with write", listed(name(0, 0, 0775), false, true, {}, {adm}),
         "group 4"},
        {"root's, the owning group's entry writes", listed(name(0, adm, 0775), true, true, {}),
         "group 4"},
        {"a mask without write caps eve's entry", listed(name(0, 0, 0755), false, false, {eve}),
         "root"},
        {"eve and another named", listed(name(0, 0, 0775), false, true, {eve, qz}), "users 1001"},
        {"a list that could not be read, group bits writing", unreadable(name(0, 0, 0775)),
         "anyone"},
        {"a list that could not be read, group bits not writing", unreadable(name(0, 0, 0755)),
         "root"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row, each by
    // its name.
    for (const auto& row : rows) {
        EXPECT_EQ(writers_text(platform::directory_writers(row.directory)), row.writers)
            << row.name;
    }
    // No named entry is stored here. The flag alone must turn the answer into "anyone", since
    // writers that were not kept cannot be listed.
    NameFacts crowded = listed(name(0, 0, 0775), false, true, {});
    crowded.more_writers = true;
    EXPECT_EQ(writers_text(platform::directory_writers(crowded)), "anyone")
        << "more named writers than are kept";
}

// Writing a directory normally lets a user replace any entry in it; the sticky bit narrows that to
// the owners of the entry and of the directory. So qz's entry in root's 01777 gives "user 1001"
// where the directory's writers would be "anyone", and root's entry in qz's sticky directory gives
// "user 1001" as well. Without the bit, eve's named entry is enough whoever owns the file.
TEST(Swappers, StickyLeavesAnEntryToItsOwnerAndTheDirectorysOwner) {
    const struct {
        const char* name;
        NameFacts directory;
        std::uint32_t entry_owner;
        const char* swappers;
    } rows[] = {
        {"root's entry in /tmp", name(0, 0, 01777), 0, "root"},
        {"qz's entry in /tmp", name(0, 0, 01777), qz, "user 1001"},
        {"root's entry in qz's sticky directory", name(qz, qz_group, 01777), 0, "user 1001"},
        {"root's entry in a directory eve may write by a list",
         listed(name(0, 0, 0775), false, true, {eve}), 0, "user 1002"},
        {"root's entry in root's directory", name(0, 0, 0755), 0, "root"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(writers_text(platform::swappers_of(row.directory, row.entry_owner)), row.swappers)
            << row.name;
    }
}

// Makes a membership that is marked known. Rows that write {} instead leave it as UserGroups
// starts it, which is how the row for a user absent from the database is made.
platform::UserGroups groups(std::initializer_list<std::uint32_t> ids) {
    platform::UserGroups listed;
    listed.known = true;
    for (const std::uint32_t id : ids) {
        listed.ids[listed.count++] = id;
    }
    return listed;
}

// A refusal is looked at first and returned alone, so a refused row checks the reason and says
// nothing of the acting user or the place. Neither switch has a default, which leaves the compiler
// free to warn about an enumerator that is not handled.
std::string decision_text(const platform::SecuredPath& decided) {
    switch (decided.refusal) {
        case PathRefusal::shared:
            return "refused: shared";
        case PathRefusal::group_not_owners:
            return "refused: group not the owner's";
        case PathRefusal::names_taken:
            return "refused: names taken";
        case PathRefusal::none:
            break;
    }
    std::string text = decided.acting == platform::Acting::as_user
                           ? "as user " + std::to_string(decided.user)
                           : std::string("as root");
    switch (decided.place) {
        case TemporaryPlace::anywhere:
            return text + ", anywhere";
        case TemporaryPlace::beside_log:
            return text + ", beside the log";
        case TemporaryPlace::not_beside_log:
            return text + ", not beside the log";
    }
    // Reached only by a place outside the cases above; it gives the function a return on every
    // path.
    return text;
}

// Two questions meet in each row: whom to act as, which follows from who may swap the log, and
// where a temporary file may go, which depends on the log's directory and the working directory.
// Root's log in /tmp can be swapped by nobody else, so root acts, but not beside the log; if the
// working directory is qz's too, no place is left and the answer is "names taken".
TEST(LogPath, RootActsAsTheOneUserWhoMayChangeThePathOrRefuses) {
    const NameFacts steady = name(0, 0, 0755);
    const NameFacts qz_directory = name(qz, qz_group, 0755);
    const NameFacts qz_log = name(qz, qz_group, 0640);
    // The group rows turn on whether the log's group can be kept. qz's log of group adm passes in
    // a 02750 directory of group adm though qz is not in adm, as a setgid directory hands its own
    // group to new files. In qz_directory the same log is refused until adm is among qz's groups.
    const struct {
        const char* name;
        NameFacts directory;  // the log's, the only one on its path
        NameFacts log;
        NameFacts here;
        platform::UserGroups owner_groups;
        const char* decision;
    } rows[] = {
        // clang-format off: one row a case, as the rule reads them
        {"root's directories, root's working directory",
         steady,
         name(0, 0, 0600),
         steady,
         {},
         "as root, anywhere"},
        {"root's directories, working directory qz's",
         steady,
         name(0, 0, 0600),
         qz_directory,
         {},
         "as root, beside the log"},
        {"root's directories, working directory shared by a list",
         steady,
         name(0, 0, 0600),
         listed(name(0, 0, 0775), false, true, {eve}),
         {},
         "as root, beside the log"},
        {"root's log in /tmp, working directory root's",
         name(0, 0, 01777),
         name(0, 0, 0600),
         steady,
         {},
         "as root, not beside the log"},
        {"root's log in /tmp, working directory qz's",
         name(0, 0, 01777),
         name(0, 0, 0600),
         qz_directory,
         {},
         "refused: names taken"},
        {"the package's: qz's log in qz's directory", qz_directory, qz_log, steady,
         groups({qz_group}), "as user 1001, beside the log"},
        {"qz's log of group adm in qz:adm 2750, qz not in adm", name(qz, adm, 02750),
         name(qz, adm, 0640), steady, groups({qz_group}), "as user 1001, beside the log"},
        {"qz's log of group adm in qz's 0750, qz not in adm", qz_directory, name(qz, adm, 0640),
         steady, groups({qz_group}), "refused: group not the owner's"},
        {"qz's log of group adm in qz's 0750, qz in adm", qz_directory, name(qz, adm, 0640), steady,
         groups({qz_group, adm}), "as user 1001, beside the log"},
        {"qz's log, qz not in the user database",
         qz_directory,
         qz_log,
         steady,
         {},
         "refused: group not the owner's"},
        {"qz's directory writable by group qz, qz in it", name(qz, qz_group, 0775), qz_log, steady,
         groups({qz_group}), "as user 1001, beside the log"},
        {"qz's directory writable by the log's group, qz not in it", name(qz, adm, 0775),
         name(qz, adm, 0640), steady, groups({qz_group}), "refused: shared"},
        {"qz's directory, eve named with write", listed(qz_directory, false, true, {eve}), qz_log,
         steady, groups({qz_group}), "refused: shared"},
        {"root's directory, eve named with write, eve's log",
         listed(name(0, 0, 0775), false, true, {eve}), name(eve, eve_group, 0644), steady,
         groups({eve_group}), "as user 1002, beside the log"},
        {"root's directory, eve named with write, root's log",
         listed(name(0, 0, 0775), false, true, {eve}),
         name(0, 0, 0600),
         steady,
         {},
         "refused: shared"},
        {"root's directory, a list that could not be read",
         unreadable(name(0, 0, 0775)),
         name(0, 0, 0600),
         steady,
         {},
         "refused: shared"},
        {"qz's log of group root", qz_directory, name(qz, 0, 0640), steady, groups({qz_group}),
         "refused: shared"},
        {"another user's directory", name(eve, eve_group, 0755), qz_log, steady, groups({qz_group}),
         "refused: shared"},
        {"qz's log in /tmp", name(0, 0, 01777), qz_log, steady, groups({qz_group}),
         "refused: names taken"},
        {"qz's log in qz's sticky directory others may write", name(qz, qz_group, 01777), qz_log,
         steady, groups({qz_group}), "refused: names taken"},
        // clang-format on
    };
    for (const auto& row : rows) {
        platform::PathFacts facts;
        // The writers are those who may swap the log's entry, not all who may write the directory,
        // hence the log's owner in the call. The directory is also passed on by itself below,
        // because it is judged again as a place for new names: for root's log in /tmp the first
        // answer is "root" while the second still rules the place out.
        facts.writers = platform::swappers_of(row.directory, row.log.owner);
        facts.log = row.log;
        facts.log_directory = row.directory;
        facts.here = row.here;
        facts.owner_groups = row.owner_groups;
        EXPECT_EQ(decision_text(platform::decide_log_path(facts)), row.decision) << row.name;
    }
}

// Reading is harmless to the verdict and writing is not: qz's file of group adm at 0644 is still
// followed as its owner, while 0664 or 0646 makes root's file untrusted, even with root as the
// group.
TEST(Settings, FollowedAsRootOrAsTheirOwnerOnlyWhereNobodyElseWroteThem) {
    const NameFacts steady = name(0, 0, 0755);
    const struct {
        const char* name;
        NameFacts file;
        // With a count above 1 the file has another name somewhere, and whoever may write the
        // working directory could have linked it in. So 2 links stay as_root where only root
        // writes, and become untrusted in qz's directory or where a list lets eve write.
        std::uint32_t links;
        NameFacts here;
        SettingsVerdict verdict;
    } rows[] = {
        {"root's 0644", name(0, 0, 0644), 1, steady, SettingsVerdict::as_root},
        {"qz's 0644", name(qz, qz_group, 0644), 1, steady, SettingsVerdict::as_owner},
        {"qz's of group adm", name(qz, adm, 0644), 1, steady, SettingsVerdict::as_owner},
        {"root's, writable by its group", name(0, 0, 0664), 1, steady, SettingsVerdict::untrusted},
        {"root's, writable by others", name(0, 0, 0646), 1, steady, SettingsVerdict::untrusted},
        {"root's, eve named with write", listed(name(0, 0, 0664), false, true, {eve}), 1, steady,
         SettingsVerdict::untrusted},
        {"a second name in root's directory", name(0, 0, 0644), 2, steady,
         SettingsVerdict::as_root},
        {"a second name in qz's directory", name(0, 0, 0644), 2, name(qz, qz_group, 0755),
         SettingsVerdict::untrusted},
        {"a second name where eve may write by a list", name(0, 0, 0644), 2,
         listed(name(0, 0, 0775), false, true, {eve}), SettingsVerdict::untrusted},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(platform::judge_settings(row.file, row.links, row.here), row.verdict) << row.name;
    }
}

// The attribute's bytes as Linux stores an access list: version 2, then tag, permissions, id.
std::vector<unsigned char> access_list(
    std::uint32_t version, std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::vector<unsigned char> bytes;
    // Puts the low byte first, as the stored form wants on any host: eve's 1002 in four bytes
    // becomes ea 03 00 00.
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int at = 0; at < size; ++at) {
            bytes.push_back(static_cast<unsigned char>(value >> (8 * at)));
        }
    };
    put(version, 4);
    // The header takes 4 bytes and each entry 8, so the five entries of the first row make 44
    // bytes.
    for (const auto& entry : entries) {
        put(entry[0], 2);
        put(entry[1], 2);
        put(entry[2], 4);
    }
    return bytes;
}

TEST(AccessListBytes, GiveTheEntriesThatGrantWrite) {
    // Tags are single bits, and 0x40 in the rows below is one that none of these names. In the
    // permissions 2 is the write bit: 7 and 6 grant it, 5 does not. Ids matter for the named
    // entries; the others carry 0 here.
    constexpr std::uint32_t user_object = 0x01;
    constexpr std::uint32_t named_user = 0x02;
    constexpr std::uint32_t group_object = 0x04;
    constexpr std::uint32_t named_group = 0x08;
    constexpr std::uint32_t mask = 0x10;
    constexpr std::uint32_t other = 0x20;
    // Bytes that cannot be understood in full must give "anyone", not the entries read so far: an
    // unknown tag, version 3 and a cut entry all expect it.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* writers;  // of a root:root 0775 directory with that list
    } rows[] = {
        {"setfacl -m u:eve:rwx",
         access_list(2, {{user_object, 7, 0},
                         {named_user, 7, eve},
                         {group_object, 5, 0},
                         {mask, 7, 0},
                         {other, 5, 0}}),
         "user 1002"},
        {"eve's entry under a mask without write",
         access_list(2, {{user_object, 7, 0},
                         {named_user, 7, eve},
                         {group_object, 5, 0},
                         {mask, 5, 0},
                         {other, 5, 0}}),
         "root"},
        {"a named group with write",
         access_list(2, {{user_object, 7, 0},
                         {group_object, 5, 0},
                         {named_group, 6, adm},
                         {mask, 7, 0},
                         {other, 5, 0}}),
         "group 4"},
        {"eve may only read",
         access_list(
             2, {{user_object, 7, 0}, {named_user, 5, eve}, {group_object, 5, 0}, {mask, 5, 0}}),
         "root"},
        {"a tag nobody knows", access_list(2, {{user_object, 7, 0}, {0x40, 7, 0}, {mask, 7, 0}}),
         "anyone"},
        {"another version", access_list(3, {{user_object, 7, 0}}), "anyone"},
        {"cut inside an entry",
         [] {
             std::vector<unsigned char> bytes = access_list(2, {{named_user, 7, eve}});
             // Leaves 11 of the 12 bytes, so eve's entry lacks the last byte of its id. The
             // expected answer is "anyone", not "user 1002".
             bytes.pop_back();
             return bytes;
         }(),
         "anyone"},
    };
    for (const auto& row : rows) {
        // The mode stays 0775 in every row, also where the mask is 5. That row and the one where
        // eve may only read expect "root", which shows that a list that was read outweighs the
        // group bits.
        NameFacts facts = name(0, 0, 0775);
        // Fills in the list's facts on top of the owner, group and mode, so it has to run before
        // directory_writers judges them.
        platform::read_access_list(row.bytes.data(), row.bytes.size(), facts);
        EXPECT_EQ(writers_text(platform::directory_writers(facts)), row.writers) << row.name;
    }
}

}  // namespace
