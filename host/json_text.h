// JSON text in and out: one reader per thread (making one costs more than most requests), and
// answers written straight into a string.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

// Strict: no comments, no duplicate keys, nothing after the value. False for text that isn't
// JSON or is nested past the reader's depth limit.
bool ParseJson(std::string_view text, Json::Value& value);

// The value without white space, in ASCII (other characters as \u escapes), object members in
// the order of their names, and a newline after it.
std::string CompactLine(const Json::Value& value);
