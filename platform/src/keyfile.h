// Key files: lines of key=value.
#pragma once

#include <string>

namespace vexa_platform {

// The value of key in the key file at an appliance path; false when the file or key is missing
// or the file can't be read.
bool ReadKeyValue(const char* path, const char* key, std::string& value);

}  // namespace vexa_platform
