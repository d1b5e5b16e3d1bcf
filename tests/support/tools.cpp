// Tools found through PATH, and the library that sets the date a program sees.
#include "support/tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    // The system directories that a user's PATH lacks, where e2fsck and debugfs live.
    for (const char* system_directory : {"/usr/sbin", "/sbin"}) {
        const std::string candidate = std::string(system_directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string find_faketime_library() {
    for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                                  "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                                  "/usr/lib/i386-linux-gnu/faketime/libfaketime.so.1",
                                  "/usr/lib/faketime/libfaketime.so.1"}) {
        if (access(candidate, R_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

void preload_faketime(Command& command, const std::string& library, const std::string& date) {
    command.environment.emplace_back("LD_PRELOAD", library);
    command.environment.emplace_back("FAKETIME", "@" + date + " 12:00:00");
    // The library comes before the sanitizers' runtime, which then must not insist on coming
    // first.
    const char* options = std::getenv("ASAN_OPTIONS");
    command.environment.emplace_back(
        "ASAN_OPTIONS",
        std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0");
}
