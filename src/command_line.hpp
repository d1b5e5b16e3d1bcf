// What the command line asks of the program: a trim, as every scheduled run asks, a dry run that
// only says what a trim would do, or the usage text or the version, which touch no file. An
// option the program does not know stops it before it touches any file.
#pragma once

enum class Request { trim, dry_run, usage, version, unknown_option };

struct CommandLine {
    Request request = Request::trim;
    // The first word that looks like an option and is none, for Request::unknown_option.
    const char* unknown_option = nullptr;
};

// Reads the words after the program's name. A word that starts with one of the host's option
// marks ("-", and "/" on DOS and Windows) is an option: "--help", "-h", "-?" or "/?" asks for the
// usage text, "--version" for the version, "--dry-run" or "-n" for a dry run, and any other makes
// the whole command line a mistake. Other words are ignored, so that a batch file may pass them.
// A mistake wins over everything, then the usage text, then the version.
CommandLine read_command_line(int argument_count, const char* const arguments[]);

// The version line, with its LF.
const char* version_text();

// Answers every request but a trim and a dry run, for main alone: prints the usage text or the
// version on standard output and gives status 0 (1 when it could not be written), or for an
// unknown option the usage text and "quelvant: unknown option '<word>'" on standard error and
// status 2, as a usage mistake ends a program.
int answer_request(const CommandLine& command_line);
