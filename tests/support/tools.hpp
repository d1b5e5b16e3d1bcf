// Test support: the programs a test starts beside the one under test, found on this machine.
#pragma once

#include <string>

#include "support/command.hpp"

// The full path of `name` found through PATH, then in the system directories (/usr/sbin, /sbin)
// that a user's PATH may lack; "" when it is not installed.
std::string find_tool(const std::string& name);

// The library that Debian's faketime package preloads, for a run that sets the date through
// LD_PRELOAD alone: the faketime wrapper now and then fails when many start at once ("faketime:
// sem_open: File exists", a semaphore left by a killed wrapper whose process number came round
// again). Empty when it is not installed.
std::string find_faketime_library();

// Sets the date `command` sees through the preloaded library: its clock starts at noon of `date`
// ("YYYY-MM-DD") and runs on, in each process that `command` starts on its own: DOSBox stalls on
// a clock that stands still.
void preload_faketime(Command& command, const std::string& library, const std::string& date);
