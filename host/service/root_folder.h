// The platform's root folder, ready for the host.
#pragma once

#include <optional>
#include <string>

#include "service/privileges.h"

// The root folder, made when missing (mode 0700) and then given to user, who must be able to
// work in it.
bool PrepareRoot(const std::string& root, const std::optional<ServiceUser>& user,
                 std::string& error);
