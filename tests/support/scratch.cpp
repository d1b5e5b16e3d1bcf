// Scratch directories and whole-file helpers for the tests.
#include "support/scratch.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives a test a directory of its own that goes with the object, a working directory that is put
// back when its object ends, and whole files moved as raw bytes. Setting up and file reads and
// writes throw std::runtime_error on failure. A CurrentDirectory declared after the
// ScratchDirectory it enters is destroyed first, so the process has left before the tree is
// removed.
ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string name =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quelvant-test-XXXXXX";
    // mkdtemp replaces the six Xs in place, so it needs a writable buffer, and the real name is
    // known only afterwards.
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    path_ = name;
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
