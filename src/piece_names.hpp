// Which of the program's own files a path's last name is, whatever directory it lies in.
#pragma once

enum class PieceName {
    none,
    temporary,  // the new log while it is written
    other,      // a note of a carry-over, a record of a replacement in steps, a copy set aside
};

// A log under one of these names would be taken for a piece of its own replacement, or of
// another log's, and removed or overwritten with it: it is refused before anything is touched.
PieceName piece_named_by(const char* path);
