#include "http/answer_header.h"

#include <charconv>

namespace http_server {

namespace {

void AppendNumber(std::string& out, unsigned value) {
    char text[16];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    out.append(text, static_cast<size_t>(end - text));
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
    text += "HTTP/";
    AppendNumber(text, response.version() / 10);
    text += '.';
    AppendNumber(text, response.version() % 10);
    text += ' ';
    AppendNumber(text, response.result_int());
    text += ' ';
    text.append(response.reason());
    text += "\r\n";
    for (const auto& field : response) {
        text.append(field.name_string());
        text += ": ";
        text.append(field.value());
        text += "\r\n";
    }
    text += "\r\n";
}

}  // namespace http_server
