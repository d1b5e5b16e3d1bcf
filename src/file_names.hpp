// The names of the program's own files, fixed DOS 8.3 names.
#pragma once

// The configuration, in the current directory.
inline constexpr char config_file_name[] = "quelvant.cfg";
// The new log while it is written, in the current directory or beside the log.
inline constexpr char temporary_file_name[] = "quelvant.!!!";
// Where the old log waits while a replacement in steps gives its name to the new one: whenever the
// log is not under its own name, it is complete under this one.
inline constexpr char set_aside_file_name[] = "quelvant.old";
