// Writing a whole buffer to a descriptor, through short writes and interruptions.
#pragma once

#include <string_view>

// False when the descriptor stops taking it (errno tells why).
bool WriteAll(int fd, std::string_view data);
