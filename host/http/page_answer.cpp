/*
 * Turns one of the page's files into a response: the tag made from its bytes and its modification
 * time choose between 304 and 200, and both statuses carry the same header fields.
 */
#include "http/page_answer.h"

#include "http/validators.h"

namespace http_server {

namespace {

constexpr char kRevalidate[] = "no-cache";

}  // namespace

Response PageAnswer(const Request& request, StaticFiles::File file) {
    const std::string tag = EntityTag(file.content);
    const bool current = NotModified(request, tag, file.modified);
    Response response(current ? http::status::not_modified : http::status::ok, request.version());
    response.set(http::field::content_type, file.type);
    if (!file.encoding.empty()) {
        response.set(http::field::content_encoding, file.encoding);
    }
    // Set even when no coding was chosen above: a cache must not reuse the uncoded text for a
    // client with another Accept-Encoding.
    if (file.text) {
        response.set(http::field::vary, "Accept-Encoding");
    }
    response.set(http::field::etag, tag);
    response.set(http::field::last_modified, HttpDate(file.modified));
    response.set(http::field::cache_control, kRevalidate);
    // The length of what a 200 would carry, for a 304 and a HEAD as for a GET.
    response.content_length(file.content.size());
    // The content moves out last, since tag and length are taken from it above.
    if (!current && request.method() != http::verb::head) {
        response.body() = std::move(file.content);
    }
    return response;
}

}  // namespace http_server
