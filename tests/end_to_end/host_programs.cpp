// The host programs that the end-to-end runners start beside the one under test.
#include "end_to_end/host_programs.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::vector<std::string> faketime_prefix(const std::string& faketime, const std::string& date) {
    // "@" starts the clock at that moment instead of freezing it: DOSBox stalls on a clock that
    // stands still.
    return {faketime, "-f", "@" + date + " 12:00:00"};
}

void exec_command(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}
