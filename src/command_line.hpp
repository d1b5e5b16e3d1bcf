// What the command line asks of the program: a trim, as every scheduled run asks, or the usage
// text or the version, which touch no file.
#pragma once

enum class Request { trim, usage, version };

// A lone "--help", "-h", "-?" or "/?" asks for the usage text and a lone "--version" for the
// version. Every other command line, none included, asks for a trim: callers may pass anything,
// and a scheduled run must not change because of what its caller added.
Request request_of(int argument_count, const char* const arguments[]);

// The texts the two requests print, with LF line ends.
const char* usage_text();
const char* version_text();

// Answers a request for the usage text or the version, for main alone: prints its text and gives
// the exit status, 0, or 1 when the text could not be written.
int answer_request(Request request);
