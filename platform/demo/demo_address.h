// The address that the demo provider gives an account: one /64 of 2001:db8::/32 (the range for
// documentation) per user name, so that each account has an address of its own that stays the
// same from one start to the next.
#pragma once

#include <netinet/in.h>

#include <string>

namespace vexa_demo {

constexpr unsigned kDemoPrefixLength = 64;

// 2001:db8:XXXX:XXXX::1, where XXXX:XXXX are 32 bits of a hash of the user name.
in6_addr DemoAddress(const std::string& username);

// The address as text, as inet_ntop writes it.
std::string AddressText(const in6_addr& address);

}  // namespace vexa_demo
