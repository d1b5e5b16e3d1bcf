// Test support: a fresh directory per test, and whole files read and written as bytes.
#pragma once

#include <string>

// Removed when it goes, and also when the test process is killed first (a timeout, ^C): a
// process of its own, which outlives the test, removes it once the test is gone.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    int reaper_ = -1;  // the pipe whose end tells the reaper that the test is gone
};

// Makes `directory` the current directory for as long as it lives.
class CurrentDirectory {
  public:
    explicit CurrentDirectory(const std::string& directory);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

  private:
    std::string previous_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
