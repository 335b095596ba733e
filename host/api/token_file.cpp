/*
 * Loads the access token from a file: ReadStartFile fetches the content, white space is cut from
 * both ends, and TokenFault checks what is left. token is set only when all of that succeeds.
 */
#include "api/token_file.h"

#include <cstdio>
#include <string_view>

#include "files/start_file.h"

namespace {

// A fixed set, whatever the locale, and fit for a plain char that may be negative.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// What is wrong with token, or "" when nothing is.
std::string TokenFault(std::string_view token) {
    // Bytes are checked before the length, so a short token with a bad byte is reported for the
    // byte. Positions count from 1 after the leading white space is gone.
    for (size_t i = 0; i < token.size(); ++i) {
        const auto byte = static_cast<unsigned char>(token[i]);
        if (byte > 0x20 && byte < 0x7f) {
            continue;
        }
        char code[8];
        snprintf(code, sizeof(code), "0x%02X", byte);
        const std::string where = " at byte " + std::to_string(i + 1) + " of the token";
        if (byte == ' ') {
            return "has a space" + where;
        }
        if (byte < 0x20 || byte == 0x7f) {
            return std::string("has a control character (") + code + ")" + where;
        }
        return std::string("has a byte that is not ASCII (") + code + ")" + where;
    }
    if (token.size() < kMinTokenBytes) {
        return "holds a token of " + std::to_string(token.size()) + " bytes: it needs at least " +
               std::to_string(kMinTokenBytes);
    }
    if (token.size() > kMaxTokenBytes) {
        return "holds a token of " + std::to_string(token.size()) + " bytes: at most " +
               std::to_string(kMaxTokenBytes) + " are taken";
    }
    return "";
}

}  // namespace

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
    std::string content;
    if (!ReadStartFile(path, "the token file", true, content, error)) {
        return false;
    }
    // A view into content, so trimming copies nothing; the token must be copied out before content
    // goes.
    std::string_view text = content;
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        error = "the token file " + path + " holds no token";
        return false;
    }
    const std::string fault = TokenFault(text);
    // The message gives a position, a byte's code or a size, but not the token's text.
    if (!fault.empty()) {
        error = "the token file " + path + " " + fault +
                " (a token is printable ASCII without spaces, " + std::to_string(kMinTokenBytes) +
                " to " + std::to_string(kMaxTokenBytes) + " bytes)";
        return false;
    }
    token = std::string(text);
    return true;
}
