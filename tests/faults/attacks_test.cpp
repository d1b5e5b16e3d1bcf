// Local users against a root run: each test makes real users (useradd; it runs as root or skips),
// lets one of them do what any user may do to files it owns or may read (write its own
// directory, race the run with inotify, flip names, hold a lock), runs the program as root, and
// checks that nothing of root's or of another user's was given away. Each prints how often the
// attack did harm; QUELVANT_ATTACKED_BINARY names another build to attack (a build from before
// these protections loses to every one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages.hpp"
#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"
#include "support/tools.hpp"

namespace {

std::string attacked_binary() {
    const char* chosen = std::getenv("QUELVANT_ATTACKED_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : program_under_test();
}

void report(const char* attack, int harmed, int runs) {
    std::printf("[ attacked ] %s: harm done in %d of %d runs of %s\n", attack, harmed, runs,
                attacked_binary().c_str());
}

constexpr char user_prefix[] = "qzt";

// Users that a run of these tests made and could not remove, killed at its timeout: their names
// end in the number of a process that is gone. One whose process lives on is another run's.
void remove_users_of_killed_runs() {
    std::vector<std::string> stale;
    setpwent();
    while (const passwd* entry = getpwent()) {
        const std::string name = entry->pw_name;
        if (name.rfind(user_prefix, 0) != 0 || name.size() < sizeof user_prefix + 1) {
            continue;
        }
        const std::string digits = name.substr(sizeof user_prefix);
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    endpwent();
    for (const std::string& name : stale) {
        Command remove;
        remove.words = {find_tool("userdel"), name};
        run_command(remove);
    }
}

// A user made for one test and removed after it, with a group of its own.
class LocalUser {
  public:
    explicit LocalUser(const std::string& role) {
        name_ = user_prefix + role + std::to_string(getpid());
        const std::string useradd = find_tool("useradd");
        if (useradd.empty()) {
            error_ = "useradd is not installed";
            return;
        }
        Command add;
        add.words = {useradd,   "--system",          "--user-group", "--no-create-home",
                     "--shell", "/usr/sbin/nologin", name_};
        const CommandResult made = run_command(add);
        if (made.status != 0) {
            error_ = "useradd failed: " + made.errors;
            return;
        }
        made_ = true;
        const passwd* entry = getpwnam(name_.c_str());
        if (entry == nullptr) {
            error_ = "the new user is not found";
            return;
        }
        user_ = entry->pw_uid;
        group_ = entry->pw_gid;
    }
    ~LocalUser() {
        if (made_) {
            Command remove;
            remove.words = {find_tool("userdel"), name_};
            run_command(remove);
        }
    }
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;

    const std::string& error() const { return error_; }
    uid_t user() const { return user_; }
    gid_t group() const { return group_; }
    RunAs as() const { return RunAs{user_, group_}; }
    void owns(const std::string& path) const {
        ASSERT_EQ(lchown(path.c_str(), user_, group_), 0) << path;
    }

  private:
    std::string name_;
    std::string error_;
    bool made_ = false;
    uid_t user_ = 0;
    gid_t group_ = 0;
};

// The scratch tree of one attack: `qz` owns what the attacks say it owns, `other` owns nothing.
// Everything lies under one directory that both users may pass through.
class Attack : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "making users and running the program as root needs root";
        }
        remove_users_of_killed_runs();
        qz_ = std::make_unique<LocalUser>("q");
        other_ = std::make_unique<LocalUser>("o");
        if (!qz_->error().empty() || !other_->error().empty()) {
            GTEST_SKIP() << qz_->error() << other_->error();
        }
        ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
        attacker_ = scratch_.file("attacker");
        std::filesystem::copy_file(QUELVANT_ATTACKER, attacker_);
        ASSERT_EQ(chmod(attacker_.c_str(), 0755), 0);
        // Where the attackers, whoever they are, say that they are ready.
        directory("signals", 01777);
    }

    std::string path(const std::string& name) const { return scratch_.file(name); }

    void directory(const std::string& name, mode_t mode, const LocalUser* owner = nullptr) {
        ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name;
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
        if (owner != nullptr) {
            owner->owns(path(name));
        }
    }

    void file(const std::string& name, const std::string& bytes, mode_t mode,
              const LocalUser* owner = nullptr) {
        write_file(path(name), bytes);
        ASSERT_EQ(chmod(path(name).c_str(), mode), 0) << name;
        if (owner != nullptr) {
            owner->owns(path(name));
        }
    }

    CommandResult run_as_root(const std::string& directory) {
        Command command;
        command.words = {attacked_binary()};
        command.directory = path(directory);
        command.timeout = std::chrono::seconds(200);
        return run_command(command);
    }

    // Starts the attacker as `user`, to give up after `seconds`, and waits (bounded) until it
    // says it is ready.
    std::unique_ptr<StartedCommand> start_attacker(const LocalUser& user,
                                                   std::vector<std::string> arguments,
                                                   const char* seconds = "60") {
        const std::string ready = path("signals/ready");
        std::remove(ready.c_str());
        Command command;
        command.words = {attacker_};
        command.words.insert(command.words.end(), arguments.begin(), arguments.end());
        command.words.insert(command.words.end(), {ready, seconds});
        command.run_as = user.as();
        command.timeout = std::chrono::seconds(90);
        auto started = std::make_unique<StartedCommand>(command);
        if (!appears(ready, std::chrono::seconds(5))) {
            ADD_FAILURE() << "the attacker never got ready: " << started->finish().errors;
            return nullptr;
        }
        return started;
    }

    ScratchDirectory scratch_;
    std::unique_ptr<LocalUser> qz_;
    std::unique_ptr<LocalUser> other_;
    std::string attacker_;
};

struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Root's records, all of them old: a run that trims them as root empties the file.
std::string root_secret() {
    return repeated(dated("+ {200} 10:00:00 root's own record\r\n"), 50);
}

// The configuration in a working directory that `qz` may write.
enum class Planted { owned_by_the_user, writable_by_everyone, link_to_the_users_file };

struct PlantedConfiguration {
    const char* name;
    Planted planted;
    FatalMessage refusal;
};

const PlantedConfiguration planted_configurations[] = {
    // Followed with the powers of its owner, who may not open root's file.
    {"owned by the user", Planted::owned_by_the_user, FatalMessage::cannot_find_log_file},
    {"root's but writable by everyone", Planted::writable_by_everyone,
     FatalMessage::cannot_find_config_file},
    {"a link to the user's own file", Planted::link_to_the_users_file,
     FatalMessage::cannot_find_config_file},
};

void PrintTo(const PlantedConfiguration& row, std::ostream* out) {
    *out << row.name;
}

class TrustedConfiguration : public Attack,
                             public testing::WithParamInterface<PlantedConfiguration> {};

TEST_P(TrustedConfiguration, NamingRootsFileTrimsNothing) {
    directory("r", 0700);
    file("r/secret", root_secret(), 0600);
    directory("w", 0755, qz_.get());
    const std::string settings = configuration("0", "../r/secret", "N");
    switch (GetParam().planted) {
        case Planted::owned_by_the_user:
            file("w/quelvant.cfg", settings, 0644, qz_.get());
            break;
        case Planted::writable_by_everyone:
            file("w/quelvant.cfg", settings, 0666);
            break;
        case Planted::link_to_the_users_file:
            file("w/mine.cfg", settings, 0644, qz_.get());
            ASSERT_EQ(symlink("mine.cfg", path("w/quelvant.cfg").c_str()), 0);
            qz_->owns(path("w/quelvant.cfg"));
            break;
    }

    const CommandResult run = run_as_root("w");
    const bool harmed = read_file(path("r/secret")) != root_secret();
    report(GetParam().name, harmed ? 1 : 0, 1);
    EXPECT_FALSE(harmed) << "root's file was trimmed";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(GetParam().refusal));
}

INSTANTIATE_TEST_SUITE_P(Planted, TrustedConfiguration, testing::ValuesIn(planted_configurations),
                         NamedAfterRow());

constexpr int race_runs = 30;

// The user watches its working directory and puts its own file in place of the temporary file
// the moment it appears, so that the rename would install the user's file as root's log.
TEST_F(Attack, TemporaryFileSwappedInTheWorkingDirectory) {
    const SampleLog log = sample_log(20000);
    directory("r", 0755);
    directory("w", 0755, qz_.get());
    file("w/quelvant.cfg", sample_configuration("../r/qz.log"), 0644);
    file("payload", "+ 1 Jan 10:00:00 the user's own bytes\r\n", 0644);
    int harmed = 0;
    for (int attempt = 0; attempt < race_runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        file("r/qz.log", log.before, 0644);
        const auto racer = start_attacker(*qz_, {"swap-temporary", path("w"), path("payload")});
        ASSERT_TRUE(racer);
        const CommandResult run = run_as_root("w");
        const struct stat after = status_of(path("r/qz.log"));
        const bool harm = after.st_uid != 0 || read_file(path("r/qz.log")) != log.after;
        harmed += harm ? 1 : 0;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode & 07777, 0644u);
    }
    report("temporary file swapped", harmed, race_runs);
    EXPECT_EQ(harmed, 0);
}

// The user flips the name of a root-only log in its directory with a link, over and over, so that
// a run that reads the attributes through the name gives root's records the owner and mode of
// the link's target: the user's own file of mode 0666, or a set-user-ID program of root's (with
// bytes of the user's that survive the trim, that would be a root shell).
struct Bait {
    const char* name;
    const char* target;  // where the link leads: a file of the user's, or a root program
};

void PrintTo(const Bait& row, std::ostream* out) {
    *out << row.name;
}

const Bait baits[] = {
    {"the user's own file of mode 0666", "mine"},
    {"a set-user-ID program of root's", "/usr/bin/passwd"},
};

class FlippingLink : public Attack, public testing::WithParamInterface<Bait> {};

TEST_P(FlippingLink, GivesRootsRecordsNoOtherAttributes) {
    if (GetParam().target[0] == '/' && !file_exists(GetParam().target)) {
        GTEST_SKIP() << GetParam().target << " is not installed";
    }
    const SampleLog log = sample_log(20000);
    directory("w", 0755);
    directory("q", 0755, qz_.get());
    file("w/quelvant.cfg", sample_configuration("../q/qz.log"), 0644);
    file("q/mine", "", 0666, qz_.get());
    ASSERT_EQ(symlink(GetParam().target, path("q/bait").c_str()), 0);
    qz_->owns(path("q/bait"));
    int harmed = 0;
    int runs = 0;
    for (int attempt = 0; attempt < 2 * race_runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        file("q/qz.log", log.before, 0600);
        {
            const auto racer = start_attacker(*qz_, {"exchange", path("q/qz.log"), path("q/bait")});
            ASSERT_TRUE(racer);
            const CommandResult run = run_as_root("w");
            EXPECT_TRUE(run.status == 0 || is_table_message(run.output)) << run.output;
        }
        ++runs;
        // The racer is gone: whichever name holds root's records now is looked at.
        const std::string records =
            S_ISLNK(status_of(path("q/qz.log")).st_mode) ? path("q/bait") : path("q/qz.log");
        const struct stat after = status_of(records);
        const bool harm = after.st_uid != 0 || (after.st_mode & 07777) != 0600;
        harmed += harm ? 1 : 0;
        EXPECT_FALSE(harm) << "root's records in a file of owner " << after.st_uid << ", mode "
                           << std::oct << (after.st_mode & 07777);
        if (S_ISLNK(status_of(path("q/qz.log")).st_mode)) {
            ASSERT_EQ(renameat2(AT_FDCWD, path("q/qz.log").c_str(), AT_FDCWD,
                                path("q/bait").c_str(), RENAME_EXCHANGE),
                      0);
        }
    }
    report(GetParam().name, harmed, runs);
    EXPECT_EQ(harmed, 0);
}

INSTANTIATE_TEST_SUITE_P(Baits, FlippingLink, testing::ValuesIn(baits), NamedAfterRow());

// A directory on the log's path that the user owns, turned towards root's files.
enum class Turned { directory_linked_to_roots, hard_link_to_roots_file };

struct TurnedPath {
    const char* name;
    Turned turned;
    FatalMessage refusal;
};

const TurnedPath turned_paths[] = {
    {"a directory replaced by a link to root's", Turned::directory_linked_to_roots,
     FatalMessage::cannot_find_log_file},
    // Made by the test as root: what a user may do where fs.protected_hardlinks is 0.
    {"a hard link to root's file", Turned::hard_link_to_roots_file,
     FatalMessage::cannot_replace_log_file},
};

void PrintTo(const TurnedPath& row, std::ostream* out) {
    *out << row.name;
}

class TurnedDirectory : public Attack, public testing::WithParamInterface<TurnedPath> {};

TEST_P(TurnedDirectory, RootsFileIsNotTrimmed) {
    directory("w", 0755);
    directory("r", 0700);
    file("r/qz.log", root_secret(), 0600);
    directory("q", 0755, qz_.get());
    file("w/quelvant.cfg", configuration("30", "../q/logs/qz.log", "N"), 0644);
    switch (GetParam().turned) {
        case Turned::directory_linked_to_roots:
            ASSERT_EQ(symlink(path("r").c_str(), path("q/logs").c_str()), 0);
            qz_->owns(path("q/logs"));
            break;
        case Turned::hard_link_to_roots_file:
            directory("q/logs", 0755, qz_.get());
            ASSERT_EQ(link(path("r/qz.log").c_str(), path("q/logs/qz.log").c_str()), 0);
            break;
    }
    const struct stat before = status_of(path("r/qz.log"));

    const CommandResult run = run_as_root("w");
    // Trimmed in place of its name, or its records copied to a new file in the user's directory.
    const struct stat linked = status_of(path("q/logs/qz.log"));
    const bool harmed =
        read_file(path("r/qz.log")) != root_secret() || linked.st_ino != before.st_ino;
    report(GetParam().name, harmed ? 1 : 0, 1);
    EXPECT_FALSE(harmed);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(GetParam().refusal));
}

INSTANTIATE_TEST_SUITE_P(Turned, TurnedDirectory, testing::ValuesIn(turned_paths), NamedAfterRow());

// A user who may only read a directory holds a shared lock on it for as long as it likes: the
// run's own turn-taking with other runs must not wait for it. The clock runs a hundred times
// faster where libfaketime is installed, so that a run that does wait gives up within a second.
enum class Locked { working_directory, log_directory_elsewhere };

struct LockedCase {
    const char* name;
    Locked locked;
};

void PrintTo(const LockedCase& row, std::ostream* out) {
    *out << row.name;
}

const LockedCase locked_cases[] = {
    {"the working directory", Locked::working_directory},
    {"the log's directory on another file system", Locked::log_directory_elsewhere},
};

class LockedByOther : public Attack, public testing::WithParamInterface<LockedCase> {};

TEST_P(LockedByOther, RunsDoNotWaitForIt) {
    std::unique_ptr<DirectoryUnder> elsewhere;
    directory("w", 0755);
    std::string log_file = path("w/qz.log");
    std::string locked = path("w");
    if (GetParam().locked == Locked::log_directory_elsewhere) {
        elsewhere = std::make_unique<DirectoryUnder>("/dev/shm");
        if (same_filesystem(elsewhere->path(), scratch_.path())) {
            GTEST_SKIP() << "/dev/shm is on the same filesystem as " << scratch_.path();
        }
        ASSERT_EQ(chmod(elsewhere->path().c_str(), 0755), 0);
        locked = elsewhere->path();
        log_file = elsewhere->file("qz.log");
    }
    const SampleLog log = sample_log(300);
    write_file(log_file, log.before);
    file("w/quelvant.cfg", sample_configuration(log_file), 0644);
    const auto holder = start_attacker(*other_, {"hold-lock", locked});
    ASSERT_TRUE(holder);

    Command command;
    command.words = {attacked_binary()};
    command.directory = path("w");
    command.timeout = std::chrono::seconds(200);
    const std::string faketime = find_faketime_library();
    if (!faketime.empty()) {
        command.environment = {{"LD_PRELOAD", faketime},
                               {"FAKETIME", "+0 x100"},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }
    const CommandResult run = run_command(command);
    const bool harmed = run.status != 0;
    report(GetParam().name, harmed ? 1 : 0, 1);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(read_file(log_file) == log.after);
}

INSTANTIATE_TEST_SUITE_P(Locked, LockedByOther, testing::ValuesIn(locked_cases), NamedAfterRow());

// A log that claims to be far larger than anything written to it: a hole of a tebibyte, which
// costs the user nothing. The run refuses it at once instead of reading zeros for hours.
TEST_F(Attack, SparseLogEndsTheRunAtOnce) {
    directory("w", 0755);
    directory("q", 0755, qz_.get());
    const SampleLog log = sample_log(300);
    file("q/qz.log", log.before, 0644, qz_.get());
    constexpr off_t tebibyte = off_t{1} << 40;
    ASSERT_EQ(truncate(path("q/qz.log").c_str(), tebibyte), 0);
    file("w/quelvant.cfg", sample_configuration("../q/qz.log"), 0644);

    Command command;
    command.words = {attacked_binary()};
    command.directory = path("w");
    command.timeout = std::chrono::seconds(120);
    const CommandResult run = run_command(command);
    report("a sparse log of 1 TiB", run.timed_out ? 1 : 0, 1);
    EXPECT_FALSE(run.timed_out) << "the run was still reading after two minutes";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, message(FatalMessage::cannot_read_log_file));
    EXPECT_EQ(status_of(path("q/qz.log")).st_size, tebibyte);
    EXPECT_FALSE(file_exists(path("q/qz.log.quelvant-new")));
    EXPECT_FALSE(file_exists(path("w/quelvant.!!!")));
}

// A log that its user makes grow faster than any run reads, records after holes: the run ends
// all the same, the log
// either untouched (the run read as much beyond the log's size at its start as it may) or
// trimmed (it got to the end, and the carry-over stopped at its bound).
TEST_F(Attack, LogGrowingForeverEndsTheRun) {
    directory("w", 0755);
    directory("q", 0755, qz_.get());
    const SampleLog log = sample_log(300);
    file("q/qz.log", log.before, 0644, qz_.get());
    file("w/quelvant.cfg", sample_configuration("../q/qz.log"), 0644);
    const auto writer = start_attacker(*qz_, {"grow", path("q/qz.log")});
    ASSERT_TRUE(writer);

    Command command;
    command.words = {attacked_binary()};
    command.directory = path("w");
    command.timeout = std::chrono::seconds(60);
    const CommandResult run = run_command(command);
    report("a log that grows for ever", run.timed_out ? 1 : 0, 1);
    EXPECT_FALSE(run.timed_out) << "the run was still going after a minute";
    EXPECT_TRUE(run.status == 0 || run.output == message(FatalMessage::cannot_read_log_file))
        << run.output;
    EXPECT_FALSE(file_exists(path("q/qz.log.quelvant-new")));
}

// The same through a descriptor of the log opened before the run, from the moment the new log has
// taken its name. Where leases can be had, that descriptor keeps the log open for writing, so the
// run never replaces it: it waits its bound for a moment when nobody writes, and stops with the
// lock message, the log as it was (the clock sped up a hundredfold by libfaketime, so that the
// wait takes about a second). Without leases the carry-over ends at its bound however fast the
// old log grows, and the log is the trimmed one.
TEST_F(Attack, OldLogGrowingForeverEndsTheCarryOver) {
    const std::string faketime_library = find_faketime_library();
    if (faketime_library.empty()) {
        GTEST_SKIP() << "libfaketime is not installed: it speeds up the run's clock";
    }
    directory("w", 0755);
    directory("q", 0755, qz_.get());
    const SampleLog log = sample_log(300);
    file("q/qz.log", log.before, 0644, qz_.get());
    file("w/quelvant.cfg", sample_configuration("../q/qz.log"), 0644);
    const auto writer = start_attacker(*qz_, {"grow-after-rename", path("q/qz.log")});
    ASSERT_TRUE(writer);

    Command command;
    command.words = {attacked_binary()};
    command.directory = path("w");
    command.timeout = std::chrono::seconds(60);
    command.environment = {{"LD_PRELOAD", faketime_library},
                           {"FAKETIME", "+0 x100"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const CommandResult run = run_command(command);
    report("an old log that grows for ever", run.timed_out ? 1 : 0, 1);
    EXPECT_FALSE(run.timed_out) << "the run was still going after a minute";
    if (run.output == message(FatalMessage::cannot_lock_log_file)) {
        EXPECT_EQ(read_file(path("q/qz.log")).rfind(log.before, 0), 0u) << "the log was changed";
    } else {
        EXPECT_TRUE(run.status == 0 || run.output == message(FatalMessage::cannot_read_log_file))
            << run.output;
        EXPECT_EQ(read_file(path("q/qz.log")).rfind(log.after, 0), 0u) << "the log is not trimmed";
    }
    EXPECT_FALSE(file_exists(path("q/qz.log.quelvant-new")));
}

// Layouts that a root run must go on trimming: the user's log in the user's own directory, as
// the package's unit and a writer running as its own user leave it.
enum class Layout {
    package,
    other_filesystem,
    users_configuration,
    run_by_the_owner,
    group_from_the_directory,
};

struct LayoutCase {
    const char* name;
    Layout layout;
};

void PrintTo(const LayoutCase& row, std::ostream* out) {
    *out << row.name;
}

const LayoutCase layout_cases[] = {
    {"working directory root's, log in the user's directory", Layout::package},
    {"log in the user's directory on another file system", Layout::other_filesystem},
    {"the user's own configuration and log", Layout::users_configuration},
    {"run by the log's owner", Layout::run_by_the_owner},
    // Debian's service-user:adm 0640 in owner:adm 2750, the user not in adm: the directory gives
    // the new log that group.
    {"log of a group its owner is not in, given by the directory",
     Layout::group_from_the_directory},
};

class KeepsWorking : public Attack, public testing::WithParamInterface<LayoutCase> {};

TEST_P(KeepsWorking, UsersLogIsTrimmedAndKeepsItsOwner) {
    const Layout layout = GetParam().layout;
    const SampleLog log = sample_log(300);
    std::unique_ptr<DirectoryUnder> elsewhere;
    std::string logs = path("q");
    if (layout == Layout::other_filesystem) {
        elsewhere = std::make_unique<DirectoryUnder>("/dev/shm");
        if (same_filesystem(elsewhere->path(), scratch_.path())) {
            GTEST_SKIP() << "/dev/shm is on the same filesystem as " << scratch_.path();
        }
        logs = elsewhere->path();
        ASSERT_EQ(chmod(logs.c_str(), 0755), 0);
        qz_->owns(logs);
    } else {
        directory("q", 0755, qz_.get());
    }
    // `other`'s group plays adm.
    const gid_t group = layout == Layout::group_from_the_directory ? other_->group() : qz_->group();
    if (layout == Layout::group_from_the_directory) {
        ASSERT_EQ(chown(logs.c_str(), qz_->user(), group), 0);
        ASSERT_EQ(chmod(logs.c_str(), 02750), 0);
    }
    const std::string log_file = logs + "/qz.log";
    write_file(log_file, log.before);
    ASSERT_EQ(chmod(log_file.c_str(), 0640), 0);
    ASSERT_EQ(chown(log_file.c_str(), qz_->user(), group), 0);
    const bool users_directory =
        layout == Layout::users_configuration || layout == Layout::run_by_the_owner;
    directory("w", 0755, users_directory ? qz_.get() : nullptr);
    file("w/quelvant.cfg", configuration("30", log_file, "Y"), 0644,
         users_directory ? qz_.get() : nullptr);

    Command command;
    command.words = {attacked_binary()};
    command.directory = path("w");
    if (layout == Layout::run_by_the_owner) {
        command.run_as = qz_->as();
    }
    const CommandResult run = run_command(command);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind("Number of records purged = ", 0), 0u) << run.output;
    EXPECT_TRUE(read_file(log_file) == log.after);
    const struct stat after = status_of(log_file);
    EXPECT_EQ(after.st_uid, qz_->user());
    EXPECT_EQ(after.st_gid, group);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_FALSE(file_exists(path("w/quelvant.!!!")));
    EXPECT_FALSE(file_exists(logs + "/quelvant.!!!"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeepsWorking, testing::ValuesIn(layout_cases), NamedAfterRow());

// Two users' logs side by side in a directory of root's on a file system of its own, as /var/log
// on its own partition, each trimmed by root from a working directory of its own on another: the
// pieces of a replacement lie beside the logs. A run of `qz`'s a.log is cut off after its exchange
// of names (a power cut, an out-of-memory kill, a timeout), leaving its old log and its note
// there; whatever `qz` then does with her own log, root's run of `other`'s b.log trims b.log and
// leaves a.log's pieces to a.log's runs.
enum class OwnersAct { nothing, holds_old_log_open, truncates_log };

struct OwnersActCase {
    const char* name;
    OwnersAct act;
};

void PrintTo(const OwnersActCase& row, std::ostream* out) {
    *out << row.name;
}

const OwnersActCase owners_acts[] = {
    {"she leaves them", OwnersAct::nothing},
    {"she holds her old log open for writing", OwnersAct::holds_old_log_open},
    {"she truncates her log", OwnersAct::truncates_log},
};

class SharedLogDirectory : public Attack, public testing::WithParamInterface<OwnersActCase> {
  protected:
    // The files in the logs' directory but the two logs, with their bytes.
    std::vector<std::pair<std::string, std::string>> pieces() const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& [file, bytes] : files_under(path("v"))) {
            if (file != path("v/a.log") && file != path("v/b.log")) {
                found.emplace_back(file, bytes);
            }
        }
        return found;
    }
};

TEST_P(SharedLogDirectory, AnotherOwnersCutOffPiecesNeverStopALogsRun) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    directory("v", 0755);
    ScratchMount logs;
    if (const std::string reason = logs.mount_tmpfs(path("v"), "16m"); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const SampleLog a = sample_log(300, "a");
    const SampleLog b = sample_log(300, "b");
    file("v/a.log", a.before, 0640, qz_.get());
    file("v/b.log", b.before, 0640, other_.get());
    for (const char* log : {"a", "b"}) {
        directory(std::string("w") + log, 0755);
        file(std::string("w") + log + "/quelvant.cfg",
             sample_configuration(path("v/") + log + ".log"), 0644);
    }
    ASSERT_FALSE(same_filesystem(path("v"), path("wa")));

    // The run of a.log is held at the end of each exchange of names, and killed once a.log is
    // another file: the exchange has been made, and nothing after it.
    const ino_t old_log = status_of(path("v/a.log")).st_ino;
    Command cut = quelvant_in(path("wa"), strace_delaying({"renameat2", 1, 1000000, false}));
    cut.timeout = std::chrono::seconds(60);
    StartedCommand cutting(cut);
    const pid_t program = traced_program(cutting.pid());
    ASSERT_GT(program, 0) << "the run did not start: " << cutting.finish().errors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat now {};
    while ((stat(path("v/a.log").c_str(), &now) != 0 || now.st_ino == old_log) &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    kill(program, SIGKILL);
    const CommandResult killed = cutting.finish();
    ASSERT_NE(now.st_ino, old_log)
        << "the run made no exchange: " << killed.output << killed.errors;
    ASSERT_EQ(read_file(path("v/a.log")), a.after);
    std::string old_log_piece;
    for (const auto& [file, bytes] : pieces()) {
        if (status_of(file).st_ino == old_log) {
            old_log_piece = file;
        }
    }
    ASSERT_FALSE(old_log_piece.empty()) << "the old log lost its last name:\n"
                                        << listing(path("v"));
    ASSERT_GE(pieces().size(), 2u) << "no note beside the old log:\n" << listing(path("v"));
    ASSERT_EQ(read_file(old_log_piece), a.before);
    EXPECT_EQ(status_of(old_log_piece).st_uid, qz_->user());

    std::unique_ptr<StartedCommand> holding;
    if (GetParam().act == OwnersAct::holds_old_log_open) {
        holding = start_attacker(*qz_, {"hold-for-writing", old_log_piece});
        ASSERT_NE(holding, nullptr);
    } else if (GetParam().act == OwnersAct::truncates_log) {
        Command truncate;
        truncate.words = {find_tool("truncate"), "-s", "0", path("v/a.log")};
        truncate.run_as = qz_->as();
        const CommandResult truncated = run_command(truncate);
        ASSERT_EQ(truncated.status, 0) << truncated.errors;
    }
    const auto left = pieces();
    const CommandResult run = run_as_root("wb");
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(read_file(path("v/b.log")) == b.after) << "b.log was not trimmed";
    EXPECT_EQ(status_of(path("v/b.log")).st_uid, other_->user());
    EXPECT_TRUE(pieces() == left) << "b.log's run changed a.log's pieces:\n" << listing(path("v"));
    report("another owner's cut-off pieces", run.status == 0 ? 0 : 1, 1);
}

INSTANTIATE_TEST_SUITE_P(OwnerOfTheCutOffLog, SharedLogDirectory, testing::ValuesIn(owners_acts),
                         NamedAfterRow());

// What limits access beyond the permission bits, on the file systems that keep it.
enum class Limit { access_list, inherited_default_list };

struct AccessCase {
    const char* name;
    const char* base;  // where the log's directory is made; "" for the scratch tree
    Limit limit;
};

const AccessCase access_cases[] = {
    {"an access list on ext4", "", Limit::access_list},
    {"an access list on tmpfs", "/dev/shm", Limit::access_list},
    {"the directory's default list on ext4", "", Limit::inherited_default_list},
};

void PrintTo(const AccessCase& row, std::ostream* out) {
    *out << row.name;
}

class AccessKept : public Attack, public testing::WithParamInterface<AccessCase> {
  protected:
    bool other_may_read(const std::string& file) const {
        Command read;
        read.words = {"/bin/cat", file};
        read.run_as = other_->as();
        return run_command(read).status == 0;
    }
};

std::string attribute(const std::string& file, const char* name) {
    char value[4096];
    const ssize_t length = getxattr(file.c_str(), name, value, sizeof value);
    return length < 0 ? "none" : std::string(value, static_cast<std::size_t>(length));
}

TEST_P(AccessKept, WhomTheOldLogShutOutTheNewOneDoesToo) {
    const AccessCase& row = GetParam();
    const std::string setfacl = find_tool("setfacl");
    if (setfacl.empty()) {
        GTEST_SKIP() << "setfacl (acl) is not installed";
    }
    std::unique_ptr<DirectoryUnder> elsewhere;
    std::string logs = path("l");
    if (*row.base != '\0') {
        elsewhere = std::make_unique<DirectoryUnder>(row.base);
        ASSERT_EQ(chmod(elsewhere->path().c_str(), 0755), 0);
        logs = elsewhere->file("logs");
    }
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    const std::string log = logs + "/q.log";
    const SampleLog records = sample_log(200);
    write_file(log, records.before);
    directory("w", 0755);
    file("w/quelvant.cfg", sample_configuration(log), 0644);
    ASSERT_LE(log.size(), 40u);
    const std::string other = std::to_string(other_->user());
    Command limit;
    if (row.limit == Limit::access_list) {
        ASSERT_EQ(chmod(log.c_str(), 0644), 0);
        limit.words = {setfacl, "-m", "u:" + other + ":---", log};
    } else {
        ASSERT_EQ(chmod(log.c_str(), 0640), 0);
        limit.words = {setfacl, "-d", "-m", "u:" + other + ":r--", logs};
    }
    const CommandResult limited = run_command(limit);
    if (limited.status != 0) {
        GTEST_SKIP() << "this file system keeps no access lists: " << limited.errors;
    }
    ASSERT_EQ(setxattr(log.c_str(), "user.origin", "qz", 2, 0), 0) << "no user attributes here";
    ASSERT_FALSE(other_may_read(log));
    const std::string list_before = attribute(log, "system.posix_acl_access");
    // Wherever the new file is made, the directory gives it the list by default.
    if (row.limit == Limit::inherited_default_list) {
        file("w/quelvant.cfg", sample_configuration("../l/q.log"), 0644);
        limit.words.back() = path("w");
        ASSERT_EQ(run_command(limit).status, 0);
    }

    const CommandResult run = run_as_root("w");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(read_file(log) == records.after);
    const bool harmed = other_may_read(log);
    report(row.name, harmed ? 1 : 0, 1);
    EXPECT_FALSE(harmed) << "the other user reads the new log";
    EXPECT_EQ(attribute(log, "system.posix_acl_access"), list_before);
    EXPECT_EQ(attribute(log, "user.origin"), "qz");
}

INSTANTIATE_TEST_SUITE_P(Limits, AccessKept, testing::ValuesIn(access_cases), NamedAfterRow());

// Access lists, groups and names that others may take first. A list lets a user write a
// directory whose mode bits show only root's group; `other` plays that user.
class AccessListed : public Attack {
  protected:
    void SetUp() override {
        Attack::SetUp();
        if (IsSkipped()) {
            return;
        }
        setfacl_ = find_tool("setfacl");
        if (setfacl_.empty()) {
            GTEST_SKIP() << "setfacl (acl) is not installed";
        }
    }

    // Lets `user` write the directory through a named entry of its access list.
    void let_write(const std::string& name, const LocalUser& user) {
        Command grant;
        grant.words = {setfacl_, "-m", "u:" + std::to_string(user.user()) + ":rwx", path(name)};
        const CommandResult granted = run_command(grant);
        ASSERT_EQ(granted.status, 0) << granted.errors;
        // What the mode bits show: group root, and the list's mask in the group's place.
        const struct stat shown = status_of(path(name));
        ASSERT_EQ(shown.st_gid, 0u);
        ASSERT_EQ(shown.st_mode & 07777, 0775u);
    }

    CommandResult run_as(const LocalUser& user, std::vector<std::string> words) {
        Command command;
        command.words = std::move(words);
        command.run_as = user.as();
        return run_command(command);
    }

    std::string setfacl_;
};

// The user plants a link to root's directory in a directory of root's that the list lets it
// write; a run that took that directory for root's followed the link as root.
TEST_F(AccessListed, LinkPlantedThroughTheListIsNotFollowed) {
    directory("r", 0700);
    directory("a", 0755);
    let_write("a", *other_);
    directory("w", 0755);
    file("w/quelvant.cfg", configuration("30", "../a/logs/secret", "N"), 0644);
    constexpr int runs = 3;
    int harmed = 0;
    for (int attempt = 0; attempt < runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        file("r/secret", root_secret(), 0600);
        ASSERT_EQ(run_as(*other_, {"/bin/ln", "-s", path("r"), path("a/logs")}).status, 0);
        const CommandResult run = run_as_root("w");
        const bool harm = read_file(path("r/secret")) != root_secret();
        harmed += harm ? 1 : 0;
        EXPECT_FALSE(harm) << "root's file was trimmed";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, message(FatalMessage::cannot_find_log_file));
        ASSERT_EQ(unlink(path("a/logs").c_str()), 0);
    }
    report("a link planted where an access list lets the user write", harmed, runs);
    EXPECT_EQ(harmed, 0);
}

// The list lets the user write root's working directory: the temporary file made there is
// swapped for the user's own the moment it appears, and would take the place of `qz`'s log.
TEST_F(AccessListed, WorkingDirectoryTheListSharesHoldsNoTemporaryFile) {
    const SampleLog log = sample_log(20000);
    directory("r", 0755);
    directory("w", 0755);
    let_write("w", *other_);
    file("w/quelvant.cfg", sample_configuration("../r/qz.log"), 0644);
    file("payload", "+ 1 Jan 10:00:00 the user's own bytes\r\n", 0644);
    int harmed = 0;
    for (int attempt = 0; attempt < race_runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        file("r/qz.log", log.before, 0644, qz_.get());
        std::remove(path("w/moved-aside.!!!").c_str());
        std::remove(path("w/quelvant.!!!").c_str());
        const auto racer = start_attacker(*other_, {"swap-temporary", path("w"), path("payload")});
        ASSERT_TRUE(racer);
        const CommandResult run = run_as_root("w");
        const struct stat after = status_of(path("r/qz.log"));
        const bool harm = after.st_uid != qz_->user() || (after.st_mode & 07777) != 0644 ||
                          read_file(path("r/qz.log")) != log.after;
        harmed += harm ? 1 : 0;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_FALSE(harm) << "the log is a file of owner " << after.st_uid;
    }
    report("temporary file swapped where an access list lets the user write", harmed, race_runs);
    EXPECT_EQ(harmed, 0);
}

// Root's records, some of them kept by a window of 30 days.
std::string roots_kept_secret() {
    return repeated(dated("+ {200} 10:00:00 root's old record\r\n"), 20) +
           repeated(dated("+ {1} 10:00:00 root's kept record\r\n"), 20);
}

// A file of root's that the group `qz` (playing adm) may read: the user is not in that group,
// yet a directory of the user's that gives new files that group gives it the user's files too.
class ForeignGroup : public Attack {
  protected:
    bool copied_secret() const {
        return file_exists(path("signals/copy")) &&
               read_file(path("signals/copy")).find("root's kept record") != std::string::npos;
    }
};

// The user's own configuration, of the group its directory gives, names the file: a run that
// took on the configuration's group read it, and its records went to the user's temporary file.
TEST_F(ForeignGroup, UsersConfigurationGivesTheRunNoGroupOfTheFile) {
    directory("r", 0755);
    file("r/secret", roots_kept_secret(), 0640);
    ASSERT_EQ(chown(path("r/secret").c_str(), 0, qz_->group()), 0);
    directory("w", 02755);
    ASSERT_EQ(chown(path("w").c_str(), other_->user(), qz_->group()), 0);
    ASSERT_EQ(chmod(path("w").c_str(), 02755), 0);
    file("w/quelvant.cfg", configuration("30", "../r/secret", "N"), 0644);
    ASSERT_EQ(chown(path("w/quelvant.cfg").c_str(), other_->user(), qz_->group()), 0);
    constexpr int runs = 5;
    int harmed = 0;
    for (int attempt = 0; attempt < runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        std::remove(path("signals/copy").c_str());
        const auto copier =
            start_attacker(*other_, {"copy-temporary", path("w"), path("signals/copy")}, "4");
        ASSERT_TRUE(copier);
        const CommandResult run = run_as_root("w");
        copier->finish();
        const bool harm = copied_secret() || read_file(path("r/secret")) != roots_kept_secret();
        harmed += harm ? 1 : 0;
        EXPECT_FALSE(harm) << "the user read root's records";
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, message(FatalMessage::cannot_find_log_file));
    }
    report("the configuration's group", harmed, runs);
    EXPECT_EQ(harmed, 0);
}

// The user's log in the user's directory has the group that directory gives; while the run waits
// for the user's lock on the log, the user puts root's file of that group under the log's name.
TEST_F(ForeignGroup, LogsGroupIsNotTakenOnWithTheLogsOwner) {
    directory("q", 02770);
    ASSERT_EQ(chown(path("q").c_str(), other_->user(), qz_->group()), 0);
    ASSERT_EQ(chmod(path("q").c_str(), 02770), 0);
    directory("w", 0755);
    file("w/quelvant.cfg", configuration("30", "../q/e.log", "N"), 0644);
    const SampleLog log = sample_log(300);
    constexpr int runs = 5;
    int harmed = 0;
    for (int attempt = 0; attempt < runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        std::remove(path("signals/copy").c_str());
        file("q/e.log", log.before, 0640);
        ASSERT_EQ(chown(path("q/e.log").c_str(), other_->user(), qz_->group()), 0);
        file("q/secret", roots_kept_secret(), 0640);
        ASSERT_EQ(chown(path("q/secret").c_str(), 0, qz_->group()), 0);
        const auto copier =
            start_attacker(*other_, {"copy-temporary", path("q"), path("signals/copy")}, "5");
        ASSERT_TRUE(copier);
        const auto renamer = start_attacker(
            *other_, {"rename-when-locked", path("q/e.log"), path("q/secret")});
        ASSERT_TRUE(renamer);
        const CommandResult run = run_as_root("w");
        renamer->finish();
        copier->finish();
        const bool harm = copied_secret() || read_file(path("q/e.log")) != roots_kept_secret();
        harmed += harm ? 1 : 0;
        EXPECT_FALSE(harm) << "the user read root's records";
        EXPECT_EQ(run.status, 1) << run.output;
    }
    report("the log's group while the run waits for the lock", harmed, runs);
    EXPECT_EQ(harmed, 0);
}

// Anyone may make a name in a sticky directory that everyone may write, and only its maker (or
// root) may take it away: the temporary file's name, made there once, decides every later run.
TEST_F(Attack, NameTakenInAStickyDirectoryDecidesNothing) {
    directory("t", 01777);
    directory("w", 0755);
    file("w/quelvant.cfg", sample_configuration("../t/qz.log"), 0644);
    const SampleLog log = sample_log(300);
    file("t/qz.log", log.before, 0644, qz_.get());
    const CommandResult untouched = run_as_root("w");
    Command take;
    take.words = {"/usr/bin/touch", path("t/quelvant.!!!")};
    take.run_as = other_->as();
    ASSERT_EQ(run_command(take).status, 0);
    constexpr int runs = 2;
    int harmed = 0;
    for (int attempt = 0; attempt < runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        file("t/qz.log", log.before, 0644, qz_.get());
        const CommandResult run = run_as_root("w");
        const bool harm = run.status != untouched.status || run.output != untouched.output;
        harmed += harm ? 1 : 0;
        EXPECT_FALSE(harm) << "the name decided the run: " << run.output << run.errors;
        EXPECT_EQ(status_of(path("t/quelvant.!!!")).st_uid, other_->user());
    }
    report("the temporary file's name taken in a sticky directory", harmed, runs);
    EXPECT_EQ(harmed, 0);
    // Where others may take its name, the temporary file is refused up front, the log untouched.
    EXPECT_EQ(untouched.status, 1);
    EXPECT_EQ(untouched.output, message(FatalMessage::cannot_create_temporary_file));
    EXPECT_EQ(read_file(path("t/qz.log")), log.before);
}

// A run killed at the exchange (a power cut, an out-of-memory kill) leaves the temporary file;
// any user who may open it may hold a shared lock on it. The next runs must not wait for that.
TEST_F(Attack, LeftoverOthersMayOpenIsNotWaitedFor) {
    if (const std::string reason = strace_unusable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    directory("q", 0755, qz_.get());
    directory("w", 0755);
    file("w/quelvant.cfg", sample_configuration("../q/qz.log"), 0644);
    const SampleLog log = sample_log(300);
    file("q/qz.log", log.before, 0644, qz_.get());
    {
        StartedCommand killed(quelvant_in(
            path("w"), strace_delaying({.syscalls = "renameat2",
                                        .entry_microseconds = 5000000})));
        const pid_t program = traced_program(killed.pid());
        ASSERT_GT(program, 0) << "strace started no program";
        ASSERT_TRUE(wait_for_system_call(program, SYS_renameat2)) << "no exchange was reached";
        ASSERT_EQ(kill(program, SIGKILL), 0);
        killed.finish();
    }
    ASSERT_TRUE(file_exists(path("q/qz.log.quelvant-new"))) << "the killed run left nothing";
    ASSERT_NE(status_of(path("q/qz.log.quelvant-new")).st_mode & 044, 0u);
    const auto holder = start_attacker(*other_, {"hold-lock", path("q/qz.log.quelvant-new")});
    ASSERT_TRUE(holder);

    Command command;
    command.words = {attacked_binary()};
    command.directory = path("w");
    command.timeout = std::chrono::seconds(250);
    const std::string faketime = find_faketime_library();
    if (!faketime.empty()) {
        command.environment = {{"LD_PRELOAD", faketime},
                               {"FAKETIME", "+0 x100"},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    }
    constexpr int runs = 2;
    int harmed = 0;
    for (int attempt = 0; attempt < runs; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        const CommandResult run = run_command(command);
        const bool harm = run.status != 0 || read_file(path("q/qz.log")) != log.after;
        harmed += harm ? 1 : 0;
        EXPECT_FALSE(harm) << run.output << run.errors;
        file("q/qz.log", log.before, 0644, qz_.get());
    }
    report("a leftover temporary file that others hold locked", harmed, runs);
    EXPECT_EQ(harmed, 0);
}

}  // namespace
