// What the process that reads the network gives up before it serves: write access to every file
// but those it must write, and read access to every file but those it must read (Landlock), any
// way to gain rights again (no_new_privs), and a root's capabilities. Its own uid stays, so that
// it may still end the module processes that it started.
#pragma once

#include <string>
#include <vector>

struct Confinement {
    std::vector<std::string> readable;  // files and folders (with what is beneath them)
    std::vector<std::string> writable;  // folders in which files are replaced whole
};

// Confines this process and every thread that it starts after; before any thread starts. A path
// that doesn't exist is left out. False with error when the kernel can't confine it (Landlock
// missing or off): the process then runs on, unconfined, and the caller says so.
bool Confine(const Confinement& confinement, std::string& error);

// As root, before it becomes another user: no capability can be had back, not even through a
// program run later (the bounding set). Does nothing for another user.
void DropCapabilityBound();
