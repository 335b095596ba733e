/*
 * Reads JSON text into a Json::Value under strict settings and writes a Json::Value back as one
 * line of ASCII. Writing is a recursive walk that appends each piece to a single string passed
 * down by reference, so no part is built separately and copied in. Strings go through a UTF-8
 * decoder on the way, which turns bytes that form no valid sequence into replacement characters
 * instead of failing.
 */
#include "json_text.h"

#include <json/reader.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

bool ParseJson(std::string_view text, Json::Value& value) {
    // Built on a thread's first call and reused by its later ones; as threads share no reader,
    // parsing takes no lock.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["failIfExtra"] = true;
        builder["allowComments"] = false;
        builder["rejectDupKeys"] = true;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    try {
        // The null argument drops the parser's error text: callers learn only that the parse
        // failed.
        return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    } catch (const Json::Exception&) {  // thrown past the depth limit
        return false;
    }
}

namespace {

void AppendHex4(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(unit >> shift) & 0xf];
    }
}

// The code point of the UTF-8 sequence at text[at], and its length; 0xFFFD and 1 for a byte that
// begins no valid sequence.
std::pair<unsigned, size_t> DecodeUtf8(std::string_view text, size_t at) {
    constexpr std::pair<unsigned, size_t> kInvalid{0xFFFD, 1};
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // A continuation byte (0x80 to 0xBF) can't lead, and a sequence cut off by the end of the text
    // is refused before its missing bytes are read.
    if (length == 0 || lead >= 0xF8 || at + length > text.size()) {
        return kInvalid;
    }
    // Keeps the lead's payload bits: for C3 A9 the mask is 0x1F, leaving 3, and the loop makes (3
    // << 6) | 0x29 = 0xE9.
    unsigned point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return kInvalid;
        }
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length: C0 AF decodes to 0x2F,
    // below 0x80, and is refused.
    static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return kInvalid;  // overlong, out of range, or a surrogate
    }
    return {point, length};
}

// A JSON string in ASCII: controls and every non-ASCII character as \u escapes.
void AppendString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const auto [point, length] = DecodeUtf8(text, at);
            if (point >= 0x10000) {
                AppendHex4(out, 0xD800 + ((point - 0x10000) >> 10));
                AppendHex4(out, 0xDC00 + ((point - 0x10000) & 0x3FF));
            } else {
                AppendHex4(out, point);
            }
            // An invalid byte advances by one only, so a valid character right after it is still
            // decoded.
            at += length;
            continue;
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (byte < 0x20) {
                    AppendHex4(out, byte);
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++at;
    }
    out += '"';
}

void AppendReal(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no such number
        return;
    }
    char text[32];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    out.append(text, end);
    // A real stays a real when it is read back.
    if (std::string_view(text, static_cast<size_t>(end - text)).find_first_of(".e") ==
        std::string_view::npos) {
        // to_chars writes 3.0 as "3", which would be read back as an integer; 1e+30 has its "e"
        // and stays as it is.
        out += ".0";
    }
}

// Calls itself for each element and member, so stack use grows with the nesting of the value; no
// depth is checked here.
void Append(std::string& out, const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            break;
        case Json::intValue:
            out += std::to_string(value.asLargestInt());
            break;
        case Json::uintValue:
            out += std::to_string(value.asLargestUInt());
            break;
        case Json::realValue:
            AppendReal(out, value.asDouble());
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            value.getString(&begin, &end);
            AppendString(out, std::string_view(begin, static_cast<size_t>(end - begin)));
            break;
        }
        case Json::arrayValue: {
            out += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i != 0) {
                    out += ',';
                }
                Append(out, value[i]);
            }
            out += ']';
            break;
        }
        case Json::objectValue: {
            out += '{';
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) {
                    out += ',';
                }
                first = false;
                const char* end = nullptr;
                const char* begin = member.memberName(&end);
                AppendString(out, std::string_view(begin, static_cast<size_t>(end - begin)));
                out += ':';
                Append(out, *member);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string CompactLine(const Json::Value& value) {
    std::string text;
    text.reserve(256);
    Append(text, value);
    // The only raw newline in the result, since those within strings are escaped: a reader can
    // split answers by line.
    text += '\n';
    return text;
}
