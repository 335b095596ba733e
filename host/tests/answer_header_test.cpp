// The answer's header as the host writes it is byte for byte what Beast's serializer writes.
#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>

#include <sstream>

#include "http/answer_header.h"

namespace {

namespace http = boost::beast::http;
using http_server::Response;

// Everything Beast writes for the answer, less its body.
std::string BeastHeader(Response response) {
    // The size is taken off the end, which holds only because the responses went through
    // prepare_payload: a Content-Length body is written as it is. Chunked framing would add bytes
    // that body().size() doesn't count.
    std::ostringstream out;
    out << response;
    const std::string whole = out.str();
    return whole.substr(0, whole.size() - response.body().size());
}

TEST(AnswerHeaderTest, IsWhatBeastWouldWrite) {
    struct Case {
        const char* what;
        // Captureless lambdas convert to a plain function pointer, so each row builds its response
        // only when the loop calls it.
        Response (*make)();
    };
    const Case cases[] = {
        {"a kept-alive 200 with a JSON body",
         [] {
             Response r{http::status::ok, 11};
             r.set(http::field::content_type, "application/json");
             r.set(http::field::cache_control, "no-store");
             r.body() = R"({"success":true})";
             r.prepare_payload();
             return r;
         }},
        {"a closing 404 of HTTP/1.0",
         [] {
             // Closing is the default in HTTP/1.0, so Beast adds no Connection field here.
             Response r{http::status::not_found, 10};
             r.keep_alive(false);
             r.body() = "not here";
             r.prepare_payload();
             return r;
         }},
        {"a 503 with a reason of its own and a field Beast doesn't know",
         [] {
             Response r{http::status::service_unavailable, 11};
             // A reason set by hand replaces the standard phrase, "Service Unavailable".
             r.reason("Busy Now");
             r.insert("X-Own-Field", "a value");
             r.set(http::field::retry_after, "1");
             r.prepare_payload();
             return r;
         }},
        {"a status without a name",
         [] {
             Response r;
             // Given as a number, since http::status has no name for 599; the reason must then
             // match Beast's own text for unknown statuses.
             r.result(599);
             r.version(11);
             r.prepare_payload();
             return r;
         }},
    };
    for (const Case& c : cases) {
        const Response response = c.make();
        // The comparison takes in the status line, the order of the fields and the blank line that
        // ends the header.
        EXPECT_EQ(http_server::AnswerHeader(response), BeastHeader(response)) << c.what;
    }
}

}  // namespace
