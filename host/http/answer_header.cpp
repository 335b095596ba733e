#include "http/answer_header.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace http_server {

namespace beast = boost::beast;

namespace {

constexpr size_t kNumberBytes = 16;

// value in decimal at at, which has kNumberBytes of room; the end of what was written.
char* WriteNumber(char* at, unsigned value) {
    return std::to_chars(at, at + kNumberBytes, value).ptr;
}

}  // namespace

std::string AnswerHeader(const Response& response) {
    constexpr size_t kTypicalHeader = 384;
    std::string text;
    text.reserve(kTypicalHeader);
    AppendAnswerHeader(text, response);
    return text;
}

void AppendAnswerHeader(std::string& text, const Response& response) {
    // The status line's numbers first, then the size of it all: the text grows once, and each
    // piece is copied into its place.
    char numbers[3 * kNumberBytes];
    char* const version = numbers;
    char* const versionEnd = WriteNumber(version, response.version() / 10);
    char* const minor = versionEnd;
    char* const minorEnd = WriteNumber(minor, response.version() % 10);
    char* const status = minorEnd;
    char* const statusEnd = WriteNumber(status, response.result_int());
    const beast::string_view reason = response.reason();
    constexpr std::string_view kHttp = "HTTP/", kSeparator = ": ", kLineEnd = "\r\n";
    constexpr size_t kDotAndSpaces = 3;  // "1.1 200 OK"
    size_t size = kHttp.size() + static_cast<size_t>(statusEnd - numbers) + kDotAndSpaces +
                  reason.size() + kLineEnd.size();
    for (const auto& field : response) {
        size +=
            field.name_string().size() + kSeparator.size() + field.value().size() + kLineEnd.size();
    }
    size += kLineEnd.size();
    const size_t begin = text.size();
    text.resize(begin + size);
    char* at = text.data() + begin;
    const auto put = [&at](auto piece) { at = std::copy(piece.begin(), piece.end(), at); };
    put(kHttp);
    put(std::string_view(version, versionEnd - version));
    *at++ = '.';
    put(std::string_view(minor, minorEnd - minor));
    *at++ = ' ';
    put(std::string_view(status, statusEnd - status));
    *at++ = ' ';
    put(reason);
    put(kLineEnd);
    for (const auto& field : response) {
        put(field.name_string());
        put(kSeparator);
        put(field.value());
        put(kLineEnd);
    }
    put(kLineEnd);
}

}  // namespace http_server
