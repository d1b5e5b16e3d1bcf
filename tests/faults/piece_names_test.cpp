// A log named as one of the program's own pieces (the temporary file, the note of a carry-over,
// the copy set aside, each in its fixed name and in the name made from a log's own) is refused
// before anything is touched: a run that went on would remove or replace the log under the name
// of the piece it makes, wherever the log lies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "faults/harness.hpp"
#include "support/command.hpp"
#include "support/dated_records.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/test_names.hpp"

namespace {

// The pieces' names: fixed in the working directory, made from the log's name beside it.
const char* const piece_names[] = {
    "quelvant.!!!",        "quelvant.rep",        "quelvant.old",
    "qz.log.quelvant-new", "qz.log.quelvant-rep", "qz.log.quelvant-old",
};

enum class Place { working_directory, subdirectory, other_filesystem };

struct PieceCase {
    std::string name;
    std::string piece;
    Place place;
};

void PrintTo(const PieceCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<PieceCase> piece_cases() {
    const std::pair<Place, const char*> places[] = {
        {Place::working_directory, "in the working directory"},
        {Place::subdirectory, "in a subdirectory"},
        {Place::other_filesystem, "on another file system"},
    };
    std::vector<PieceCase> cases;
    for (const auto& [place, said] : places) {
        for (const char* piece : piece_names) {
            cases.push_back({std::string(piece) + " " + said, piece, place});
        }
    }
    return cases;
}

// A directory under /dev/shm with a short name, so that a path to a piece in it fits the 40
// characters that LOG FILE holds.
class ShortDirectory {
  public:
    ShortDirectory() {
        std::string name = "/dev/shm/qv-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) {
            path_ = name;
        }
    }
    ~ShortDirectory() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ShortDirectory(const ShortDirectory&) = delete;
    ShortDirectory& operator=(const ShortDirectory&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class LogNamedAsAPiece : public testing::TestWithParam<PieceCase> {};

// The log holds records to purge, so that a run that went on would replace it.
TEST_P(LogNamedAsAPiece, IsRefusedBeforeAnythingIsTouched) {
    const PieceCase& row = GetParam();
    ScratchDirectory work;
    ShortDirectory elsewhere;
    std::string log_directory = work.path();
    std::string log_file = row.piece;
    if (row.place == Place::subdirectory) {
        log_directory = work.file("logs");
        ASSERT_EQ(mkdir(log_directory.c_str(), 0755), 0);
        log_file = "logs/" + row.piece;
    } else if (row.place == Place::other_filesystem) {
        if (elsewhere.path().empty()) {
            GTEST_SKIP() << "cannot make a directory under /dev/shm";
        }
        if (same_filesystem(elsewhere.path(), work.path())) {
            GTEST_SKIP() << "/dev/shm is on the same filesystem as " << work.path();
        }
        log_directory = elsewhere.path();
        log_file = elsewhere.path() + "/" + row.piece;
    }
    const std::string log_path = log_directory + "/" + row.piece;
    const SampleLog log = sample_log(300);
    write_file(work.file("quelvant.cfg"), sample_configuration(log_file));
    write_file(log_path, log.before);
    const auto work_before = files_under(work.path());
    const auto logs_before = files_under(log_directory);

    const CommandResult run = run_command(quelvant_in(work.path()));
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    EXPECT_TRUE(is_table_message(run.output)) << "output \"" << run.output << "\"";
    EXPECT_TRUE(is_reason_line(run.errors)) << "errors \"" << run.errors << "\"";
    EXPECT_NE(run.errors.find("a log needs a name of its own"), std::string::npos)
        << "errors \"" << run.errors << "\"";
    ASSERT_TRUE(file_exists(log_path)) << "the log is gone:\n" << listing(log_directory);
    EXPECT_TRUE(read_file(log_path) == log.before)
        << "the log holds " << read_file(log_path).size() << " bytes of its " << log.before.size();
    EXPECT_TRUE(files_under(work.path()) == work_before) << "files were made, removed or changed:\n"
                                                         << listing(work.path());
    EXPECT_TRUE(files_under(log_directory) == logs_before)
        << "files were made, removed or changed:\n"
        << listing(log_directory);
}

INSTANTIATE_TEST_SUITE_P(Pieces, LogNamedAsAPiece, testing::ValuesIn(piece_cases()),
                         NamedAfterRow());

}  // namespace
