// Whether an IPv6 address answers an ICMPv6 echo request (what `ping -6 -c 3` asks), each request
// given a second. Needs a raw socket: root, or root of the user namespace that owns the network one.
#pragma once

#include <string>

// "" when it answered, otherwise what went wrong.
std::string EchoReply(const std::string& address);
