// Listings, waits for files, appends and lines, for the tests.
#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/scratch.hpp"

// Looks at directories and files on behalf of the tests: lists or reads whole trees, polls for a
// path, appends bytes and splits text into lines. The functions are independent of each other and
// share no state.
std::string listing(const std::string& directory, const std::string& shown_as) {
    namespace fs = std::filesystem;
    std::string text;
    std::error_code error;
    // With the error code given, a directory that cannot be opened yields no entries instead of
    // throwing.
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
        text += "  " + shown_as + fs::relative(entry.path(), directory, error).string() + "\n";
    }
    return text;
}

bool appears(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The path is looked for before the clock, so a file already there is found even with a
    // timeout of zero.
    while (!file_exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool append_to_file(const std::string& path, const std::string& bytes) {
    const int file = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from there. After a
        // failure, what was already written stays in the file.
        const ssize_t written = write(file, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            close(file);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return close(file) == 0;
}

std::vector<std::string> lines_without_newlines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        // Steps over the LF, so "a\n" gives one line and no empty one after it.
        start = end + 1;
    }
    return lines;
}

std::vector<std::pair<std::string, std::string>> files_under(const std::string& directory) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        files.emplace_back(entry.path().string(),
                           entry.is_regular_file() ? read_file(entry.path().string()) : "");
    }
    // Directory iteration has no set order, so two equal trees could otherwise compare as
    // different.
    std::sort(files.begin(), files.end());
    return files;
}
