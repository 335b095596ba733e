// Listening sockets handed over by a service manager (socket activation): LISTEN_PID names the
// process they are for, LISTEN_FDS how many there are, from descriptor 3 on, and LISTEN_FDNAMES
// (optional) their names, separated by ':'.
#pragma once

#include <string>
#include <vector>

// The first descriptor handed over.
constexpr int kFirstActivatedFd = 3;

struct ActivatedSocket {
    int fd = -1;
    std::string name;  // from LISTEN_FDNAMES, "" when none was given
};

// The sockets handed over to this process; none when LISTEN_PID is missing or another
// process's. The variables are removed from the environment in any case, so that child
// processes don't take the sockets for theirs. False with error when they are malformed.
bool TakeActivatedSockets(std::vector<ActivatedSocket>& sockets, std::string& error);
