// The names of the program's own files, fixed DOS 8.3 names.
#pragma once

// The configuration, in the current directory.
inline constexpr char config_file_name[] = "quelvant.cfg";
// The new log while it is written, in the current directory; beside the log, where names are long,
// the log's own name followed by the suffix, so that logs that share a directory never share it.
inline constexpr char temporary_file_name[] = "quelvant.!!!";
inline constexpr char temporary_suffix[] = ".quelvant-new";
// Where the old log waits while a replacement in steps gives its name to the new one: whenever the
// log is not under its own name, it is complete under this one. Where names are long, the log's own
// name followed by the suffix, beside it, so that logs that share a directory never share it; runs
// of earlier versions set it aside as "quelvant.old" beside the log there.
inline constexpr char set_aside_file_name[] = "quelvant.old";
inline constexpr char set_aside_suffix[] = ".quelvant-old";
// The claim of a replacement in steps on its pieces, beside the copy set aside: the full names of
// the log and of the temporary file it is made from, written before the first rename and deleted
// after the last step, so that the next run acts only on pieces of its own log. Where names are
// exchanged in one step, the note of an exchange has the same names, beside the temporary file:
// files that runs of earlier versions left are found under them.
inline constexpr char claim_file_name[] = "quelvant.rep";
inline constexpr char claim_suffix[] = ".quelvant-rep";
inline constexpr const char* note_file_name = claim_file_name;
inline constexpr const char* note_suffix = claim_suffix;
// Where names are exchanged in one step, the old log of a cut-off replacement whose rest the next
// run carries over: moved there from the temporary file's name, which that run needs for its own,
// until its own exchange gives the log the rest.
inline constexpr char rest_file_name[] = "quelvant.rst";
inline constexpr char rest_suffix[] = ".quelvant-rest";
