/*
 * Reads JSON in two passes and writes values back as ASCII. ReadJson first runs StrictScan over
 * the bytes to catch what JsonCpp would let through; a text that passes goes on to the JsonCpp
 * reader, which checks structure, duplicate keys and depth. The scan, TextFault and the writer
 * share DecodeUtf8, so they agree on what valid UTF-8 is. Writing is a recursive walk in Append,
 * which adds each piece to the end of one string.
 */
#include "api/json_text.h"

#include <json/reader.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/percent.h"

namespace {

constexpr int kDepthLimit = 1000;  // nesting of arrays and objects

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
    // A genuine U+FFFD in the text comes back with length 3, so callers must test point and length
    // together to recognise a bad byte. Length 1 lets a caller that goes on resume at the next
    // byte.
    constexpr std::pair<unsigned, size_t> kInvalid{0xFFFD, 1};
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    // The lead byte sets the length; 0 stands for ASCII and for continuation bytes, neither of
    // which may start a sequence here. The size test must come before the loop, which reads the
    // following bytes unchecked.
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead >= 0xF8 || at + length > text.size()) {
        return kInvalid;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // For C3 A9 that leaves 3, and (3 << 6) | 0x29 is 0xE9.
    unsigned point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return kInvalid;
        }
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by length: the smallest code point that needs so many bytes. C0 80 decodes to 0,
    // which is below 0x80, so it is turned away as overlong.
    static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return kInvalid;  // overlong, out of range, or a surrogate
    }
    return {point, length};
}

// Where byte at of text is, as JsonCpp's messages say it: "line 1, column 9".
std::string Where(std::string_view text, size_t at) {
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1);
}

std::string Hex2(unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("0x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

// What stopped the scan. ReadJson turns at into a line and column, and refused decides between
// JsonRead::Refused and JsonRead::NotJson, which CallFromQuery treats differently.
struct Fault {
    Fault(size_t at, std::string what, bool refused = false, std::string why = "")
        : at(at), what(std::move(what)), refused(refused), why(std::move(why)) {}
    size_t at;
    std::string what;
    bool refused;     // content that would be lost, rather than a fault of syntax
    std::string why;  // when what alone doesn't say it
};

// What JsonCpp lets through in its strict mode, found before it reads the text: comments
// (taken inside objects and arrays), anything after a NUL byte (taken as the end), numbers
// outside the grammar ("01", "-"), control characters and bytes that are not UTF-8 in texts,
// and the escapes of U+0000 and of lone surrogates (a low one is kept, as bytes that are not
// UTF-8).
class StrictScan {
public:
    explicit StrictScan(std::string_view text) : text_(text) {}

    // Walks the text once and stops at the first fault. String and Number move at_ past what they
    // accept, so the loop always advances, and a '/' or NUL seen here lies outside any text.
    // Nesting and commas are not checked.
    std::optional<Fault> Run() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            std::optional<Fault> fault;
            if (c == '"') {
                // No JSON number starts with '+' or '.', but they go to Number as well, so that
                // ".5" is reported as one malformed number.
                fault = String();
            } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
                fault = Number();
            } else if (c == '/') {
                fault = Fault{at_, "a comment", false, "JSON has none"};
            } else if (c == '\0') {
                fault = Fault{at_, "a NUL byte", true};
            } else {
                ++at_;  // structure, white space, words: JsonCpp reads them strictly
            }
            if (fault) {
                return fault;
            }
        }
        return std::nullopt;
    }

private:
    // The code unit of the \u escape at text_[from], or -1 when it is no such escape.
    int Unit(size_t from) const {
        // The length test comes first, so from may be at or near the end of the text; Escape
        // relies on this when it looks for a second surrogate.
        if (from + 6 > text_.size() || text_[from] != '\\' || text_[from + 1] != 'u') {
            return -1;
        }
        int unit = 0;
        for (size_t i = from + 2; i < from + 6; ++i) {
            const int digit = HexDigit(text_[i]);
            if (digit < 0) {
                return -1;
            }
            unit = unit * 16 + digit;
        }
        return unit;
    }

    // The \u escape at text_[from], in lower case.
    std::string LowerHex(size_t from) const {
        std::string escape(text_.substr(from, 6));
        for (char& c : escape) {
            c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
        return escape;
    }

    std::optional<Fault> String() {
        // The opening quote's place is kept because an unclosed text is noticed only at the end of
        // the input, which would be a poor place to report.
        const size_t open = at_++;
        while (at_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            if (byte == '"') {
                ++at_;
                return std::nullopt;
            }
            if (byte == 0) {
                return Fault{at_, "a NUL byte", true};
            }
            if (byte < 0x20) {
                // Six characters and the terminator fit in the 8 bytes.
                char escape[8];
                snprintf(escape, sizeof(escape), "\\u%04x", byte);
                return Fault{at_, "a control character (" + Hex2(byte) + ") in a text", false,
                             std::string("it must be written as an escape, as ") + escape};
            }
            if (byte >= 0x80) {
                const auto [point, length] = DecodeUtf8(text_, at_);
                if (point == 0xFFFD && length == 1) {
                    return Fault{at_, "a byte that is not UTF-8 (" + Hex2(byte) + ")", true};
                }
                at_ += length;
                continue;
            }
            if (byte != '\\') {
                ++at_;
                continue;
            }
            // Escape steps over the backslash and what belongs to it together, so an escaped quote
            // is not taken for the closing one.
            if (std::optional<Fault> fault = Escape()) {
                return fault;
            }
        }
        return Fault{open, "a text without its closing quote"};
    }

    std::optional<Fault> Escape() {
        const size_t from = at_;
        if (at_ + 1 >= text_.size()) {
            return Fault{from, "an escape without its character"};
        }
        const char kind = text_[at_ + 1];
        if (kind != 'u') {
            if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
                return Fault{from, "an unknown escape in a text"};
            }
            at_ += 2;
            return std::nullopt;
        }
        const int unit = Unit(from);
        if (unit < 0) {
            return Fault{from, "a \\u escape without four hexadecimal digits"};
        }
        // at_ moves before the checks so that Unit(at_) below looks at the escape right after this
        // one; from still marks where this one began, for the messages.
        at_ += 6;
        if (unit == 0) {
            return Fault{from, "U+0000 (\\u0000) in a text", true, "no text here may hold it"};
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return Fault{from, "a lone surrogate " + LowerHex(from), true,
                         "a low surrogate must follow a high one"};
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = Unit(at_);
            if (low < 0xDC00 || low > 0xDFFF) {
                return Fault{from, "a lone surrogate " + LowerHex(from), true,
                             "a high surrogate must be followed by a low one"};
            }
            at_ += 6;
        }
        return std::nullopt;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, over all the characters that JsonCpp
    // takes as a number's.
    std::optional<Fault> Number() {
        const size_t from = at_;
        size_t end = at_;
        // Takes the longest run of number characters before judging it, so "1-2" is one malformed
        // number: the grammar ends at i = 1 while the run has 3 characters.
        while (end < text_.size() &&
               std::string_view("0123456789+-.eE").find(text_[end]) != std::string_view::npos) {
            ++end;
        }
        const std::string_view number = text_.substr(from, end - from);
        at_ = end;
        size_t i = 0;
        // Moves i past a run of digits and returns how many there were. It shares i with the
        // checks below, so each call starts where the last part ended.
        const auto digits = [&number, &i] {
            const size_t first = i;
            while (i < number.size() && number[i] >= '0' && number[i] <= '9') {
                ++i;
            }
            return i - first;
        };
        if (i < number.size() && number[i] == '-') {
            ++i;
        }
        const size_t integer = i;
        // A leading zero must stand alone. "01" gives i - integer = 2 with '0' first and fails,
        // "0.5" passes, and "-" fails as no digit follows.
        bool ok = digits() > 0 && !(number[integer] == '0' && i - integer > 1);
        if (ok && i < number.size() && number[i] == '.') {
            ++i;
            ok = digits() > 0;
        }
        if (ok && i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
            ++i;
            if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
                ++i;
            }
            ok = digits() > 0;
        }
        // ok alone is not enough: characters left over after a valid start also make the number
        // malformed.
        if (!ok || i != number.size()) {
            return Fault{from, "a malformed number \"" + std::string(number) + "\""};
        }
        return std::nullopt;
    }

    std::string_view text_;
    size_t at_ = 0;
};

// JsonCpp's message ("* Line 1, Column 8\n  Duplicate key: 'a'\n…") as one phrase:
// "duplicate key: 'a' at line 1, column 8".
std::string OneLine(const std::string& errors) {
    // A message that doesn't begin with "* " and a line break is passed on unchanged, or as "not
    // JSON" when empty. Of several errors only the first is used.
    const size_t star = errors.find("* ");
    const size_t newline = errors.find('\n');
    if (star != 0 || newline == std::string::npos) {
        return errors.empty() ? "not JSON" : errors;
    }
    std::string where = errors.substr(2, newline - 2);
    size_t begin = errors.find_first_not_of(' ', newline + 1);
    // Without a second newline, end is npos, and substr then takes everything to the end of the
    // message.
    size_t end = begin == std::string::npos ? begin : errors.find('\n', begin);
    std::string what = begin == std::string::npos ? "not JSON" : errors.substr(begin, end - begin);
    while (!what.empty() && what.back() == '.') {
        what.pop_back();
    }
    if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') {
        what[0] = static_cast<char>(what[0] - 'A' + 'a');
    }
    for (const auto& [from, to] : {std::pair{"Line ", "line "}, std::pair{"Column ", "column "}}) {
        const size_t found = where.find(from);
        if (found != std::string::npos) {
            where.replace(found, std::string_view(from).size(), to);
        }
    }
    return what + " at " + where;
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
    // to_chars writes the shortest digits that read back as the same double, at most 24
    // characters, so the buffer suffices and the error code need not be looked at.
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    out.append(text, end);
    // A real stays a real when it is read back.
    if (std::string_view(text, static_cast<size_t>(end - text)).find_first_of(".e") ==
        std::string_view::npos) {
        // 3.0 comes out of to_chars as "3" and gets its ".0" here, while "1e+22" already reads as
        // a real.
        out += ".0";
    }
}

// Calls itself for each element and member, so the stack used grows with the nesting of value.
// Text already in out is kept.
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
            // Unsigned values are read as such because they may lie above the largest signed
            // integer.
            out += std::to_string(value.asLargestUInt());
            break;
        case Json::realValue:
            AppendReal(out, value.asDouble());
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // The length comes from the two pointers, not from a terminator, so a text with a NUL
            // inside is written whole. Member names below are handled alike.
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
            // JsonCpp keeps members sorted by name, so equal objects give equal text whatever
            // order their members were added in.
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

JsonRead ReadJson(std::string_view text, Json::Value& value, std::string& error) {
    // The scan must come first: JsonCpp would take a NUL byte as the end and accept what stands
    // before it. Its fault also settles whether the text is Refused; a failure in the parser is
    // NotJson.
    if (const std::optional<Fault> fault = StrictScan(text).Run()) {
        error = fault->what + " at " + Where(text, fault->at) +
                (fault->why.empty() ? "" : ": " + fault->why);
        return fault->refused ? JsonRead::Refused : JsonRead::NotJson;
    }
    // Built on the thread's first text that passes the scan, then reused. A reader holds state
    // while it parses, so threads must not share one.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        // strictMode sets strictRoot, stackLimit and skipBom itself, so the three changes must
        // come after it.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["strictRoot"] = false;  // a query's value may be a number or a text
        builder["stackLimit"] = kDepthLimit;
        // A byte order mark would be dropped from a query's text: no JSON text here has one.
        builder["skipBom"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    std::string errors;
    try {
        // The result is to be used only after Ok.
        if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            return JsonRead::Ok;
        }
        error = OneLine(errors);
    } catch (const Json::Exception&) {  // thrown past the depth limit
        error = "nested deeper than " + std::to_string(kDepthLimit) + " levels";
    }
    return JsonRead::NotJson;
}

bool ParseJson(std::string_view text, Json::Value& value) {
    std::string error;
    return ReadJson(text, value, error) == JsonRead::Ok;
}

std::string TextFault(std::string_view text) {
    // Unlike StrictScan this looks at plain text rather than JSON source, so line breaks and other
    // controls except NUL pass. Bytes are counted from 1.
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::string where = " at byte " + std::to_string(at + 1);
        if (byte == 0) {
            return "a NUL byte" + where;
        }
        if (byte < 0x80) {
            ++at;
            continue;
        }
        const auto [point, length] = DecodeUtf8(text, at);
        if (point == 0xFFFD && length == 1) {
            return "a byte that is not UTF-8 (" + Hex2(byte) + ")" + where;
        }
        at += length;
    }
    return "";
}

std::string CompactLine(const Json::Value& value) {
    std::string text;
    // Room for a short answer up front, so that the many small appends seldom have to grow the
    // string.
    text.reserve(256);
    Append(text, value);
    text += '\n';
    return text;
}

void AppendCompact(std::string& out, const Json::Value& value) {
    Append(out, value);
}
