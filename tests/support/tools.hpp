// Test support: the programs a test starts beside the one under test, found on this machine.
#pragma once

#include <string>

#include "support/command.hpp"

// The full path of `name` found through PATH, then in the system directories (/usr/sbin, /sbin)
// that a user's PATH may lack; "" when it is not installed.
std::string find_tool(const std::string& name);

// Puts faketime (the path find_tool gave) before `command`, so that its clock starts at noon of
// `date` ("YYYY-MM-DD") and runs on from there.
void run_under_faketime(Command& command, const std::string& faketime, const std::string& date);

// The library that Debian's faketime package preloads, for a run that sets the date through
// LD_PRELOAD alone: the faketime wrapper now and then fails when many start at once. Empty when
// it is not installed.
std::string find_faketime_library();

// Sets the date `command` sees through the preloaded library: its clock starts at noon of `date`
// ("YYYY-MM-DD") and runs on.
void preload_faketime(Command& command, const std::string& library, const std::string& date);
