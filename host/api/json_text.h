// JSON text in and out: one reader per thread (making one costs more than most requests), and
// answers written straight into a string.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

// How a text read as JSON turned out.
enum class JsonRead {
    Ok,
    NotJson,  // not strict JSON
    Refused,  // would be JSON, but holds what no value here may hold (see ReadJson)
};

// Strict JSON (RFC 8259): one value of any kind, white space around it; no comments, no
// duplicate keys, nothing after the value, numbers as the grammar has them, control characters
// in texts escaped, nesting within the reader's depth limit. Refused: a NUL byte anywhere, a
// byte that is not UTF-8, or a text that holds U+0000 or a lone surrogate, which would be lost
// or changed on the way to a module's file. Otherwise error tells what is wrong and where
// ("a comment at line 1, column 9").
JsonRead ReadJson(std::string_view text, Json::Value& value, std::string& error);
// ReadJson, for those that need no reason.
bool ParseJson(std::string_view text, Json::Value& value);

// What makes text unfit to be kept as a text: a NUL byte, or bytes that are not UTF-8 (a
// surrogate's encoding among them), with the byte where it is ("a NUL byte at byte 4"); ""
// when there is nothing.
std::string TextFault(std::string_view text);

// The value without white space, in ASCII (other characters as \u escapes), object members in
// the order of their names, and a newline after it.
std::string CompactLine(const Json::Value& value);
// The text of CompactLine without its newline, added to out.
void AppendCompact(std::string& out, const Json::Value& value);
