/*
 * Turns client text into printable ASCII and writes whole lines to standard error. LogLine escapes
 * nothing itself, so client text has to go through Printable or AppendPrintable first.
 */
#include "http/access_log.h"

#include <unistd.h>

#include <algorithm>

#include "files/write_all.h"

void AppendPrintable(std::string& out, std::string_view text, size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + std::min(text.size(), limit));
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            // A newline, 0x0a, becomes the four characters \x0a; limit counts bytes of text, not
            // of output.
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
}

std::string Printable(std::string_view text, size_t limit) {
    std::string printable;
    AppendPrintable(printable, text, limit);
    return printable;
}

void LogLine(std::string_view line) {
    std::string whole = "webapi-host: ";
    whole.append(line);
    whole += '\n';
    WriteAll(STDERR_FILENO, whole);  // when it fails, there is nowhere to log to
}
