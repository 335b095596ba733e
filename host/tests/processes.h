// The processes of the host under test, as /proc shows them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// The parent process of pid, or 0 when it is gone or a zombie.
pid_t ParentOf(pid_t pid);
// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid);
// Whether pid has ended (gone, or a zombie) within wait.
bool EndedWithin(pid_t pid, std::chrono::milliseconds wait);
// A line's value in /proc/PID/status ("Uid", "NoNewPrivs"), "" when there is none.
std::string StatusLine(pid_t pid, const std::string& key);
// The cores that each of pid's threads named name may run on (Cpus_allowed_list in
// /proc/PID/task/TID/status, "3" or "0-7"), one a thread, sorted.
std::vector<std::string> CoresOfThreads(pid_t pid, const std::string& name);
