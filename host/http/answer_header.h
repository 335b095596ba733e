// The header of an answer as it goes out on the wire, rendered in one piece.
#pragma once

#include <string>

#include "http/handler.h"

namespace http_server {

// The status line, every field in its order, and the empty line that ends them: the bytes that
// Beast's serializer writes before the body.
std::string AnswerHeader(const Response& response);
// The same, appended to text: no allocation where text has the room.
void AppendAnswerHeader(std::string& text, const Response& response);

}  // namespace http_server
