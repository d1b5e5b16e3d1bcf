// Scratch directories and whole-file helpers for the tests.
#include "support/scratch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// A shell in the background, orphaned at once so that no kill of the test's process tree reaches
// it, and deaf to the signals of the terminal, waits on a pipe that only the test's processes
// hold open; at its end it removes `directory`. Gives the pipe's end to keep, or -1 where no
// reaper could be started (the directory then goes with the destructor alone).
int start_reaper(const std::string& directory) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // Descriptor 3 of the shell, made from one above it so that dup2 always makes a new one.
    constexpr int reaper_descriptor = 3;
    const int read_end = fcntl(ends[0], F_DUPFD_CLOEXEC, reaper_descriptor + 1);
    close(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end, reaper_descriptor);
    // Nothing else of the test's: a log it holds open for writing would look, to a run, like a
    // writer that keeps it open, and the output pipes that CTest reads would stay open.
    posix_spawn_file_actions_addclosefrom_np(&actions, reaper_descriptor + 1);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* script =
        "trap '' HUP INT TERM QUIT; { cat <&3 >/dev/null 2>&1; chmod -R u+rwx -- \"$1\" "
        "2>/dev/null; rm -rf -- \"$1\"; } >/dev/null 2>&1 &";
    const char* words[] = {"/bin/sh",         "-c",   script, "quelvant-test-reaper",
                           directory.c_str(), nullptr};
    // A session of its own: a kill of the test's process group does not reach it either.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t shell = -1;
    const bool started =
        read_end >= 0 && posix_spawn(&shell, "/bin/sh", &actions, &attributes,
                                     const_cast<char* const*>(words), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (read_end >= 0) {
        close(read_end);
    }
    if (!started) {
        close(ends[1]);
        return -1;
    }
    waitpid(shell, nullptr, 0);
    return ends[1];
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string name =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelvant-test-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    path_ = name;
    reaper_ = start_reaper(path_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // Tests may leave read-only directories behind; give them back their write bit first.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        if (entry.is_directory(ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
    if (reaper_ >= 0) {
        close(reaper_);
    }
}

CurrentDirectory::CurrentDirectory(const std::string& directory) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr || chdir(directory.c_str()) != 0) {
        throw std::runtime_error("cannot change to " + directory);
    }
    previous_ = buffer;
}

CurrentDirectory::~CurrentDirectory() {
    if (chdir(previous_.c_str()) != 0) {
        // Going on would resolve relative paths in the wrong directory, and a destructor must not
        // throw.
        std::abort();
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Tested after close, which flushes, so a write that fails only then is caught too.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool file_exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links: a symbolic link whose target is gone still counts as existing.
    return lstat(path.c_str(), &status) == 0;
}
