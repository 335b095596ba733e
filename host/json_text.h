// JSON text in and out, with one reader and one writer per thread: making them costs more than
// most requests.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

// Strict: no comments, no duplicate keys, nothing after the value. False for text that isn't
// JSON or is nested past the reader's depth limit.
bool ParseJson(std::string_view text, Json::Value& value);

// The value without white space, and a newline after it.
std::string CompactLine(const Json::Value& value);
