// Percent-decoding of URL paths and query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of a hexadecimal digit, or -1 for any other character.
int HexDigit(char c);

// Nothing for a malformed %-escape. In a query, '+' is a space; in a path it is itself.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);
