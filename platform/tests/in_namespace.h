// Runs a piece of a test in network, PID and mount namespaces of its own (the last for a /proc of
// that PID namespace): as root directly, otherwise inside a user namespace of its own too (where
// /dev/net/tun is open to all users, TUN devices work there). The piece runs as the first process
// of its PID namespace, so that whatever it leaves running (a process holding a device) ends with
// it, and the network namespace with that.
#pragma once

#include <functional>
#include <string>

// Why namespaces with a TUN device can't be had here, or "" when they can.
std::string WhyNoTunNamespace();

// Runs body in the namespaces and returns what it returned, or a text that starts with
// "namespace:" saying what failed.
std::string InNamespace(const std::function<std::string()>& body);

// Runs body in a child process (of this namespace) and returns what it wrote, or why it ended
// without a word.
std::string InChild(const std::function<std::string()>& body);
