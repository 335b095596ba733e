// Running a service script in a clean process, with a time limit and its output logged.
#pragma once

#include <string>

namespace vexa_platform {

// Runs the executable at path (a path of this machine) with one argument, without a shell. The
// process starts with the default signal dispositions and an empty signal mask, standard input
// from /dev/null, standard output and error into a pipe that is read here, no other descriptor,
// and only PATH and VEXA_ROOT in its environment. It runs in its own process group, which is
// killed at the time limit. One log line tells the outcome ("exit status N", "killed by signal
// SIGNAME") with the first 4 KiB of the output; the rest is read and discarded. Output written
// after the script has exited (by a daemon it left running) is not read. True: exit status 0.
bool RunScript(const std::string& path, const char* action);

}  // namespace vexa_platform
