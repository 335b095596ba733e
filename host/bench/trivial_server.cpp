// webapi-host's HTTP server, with its limits and threads, answering a fixed JSON body from a
// trivial handler: the floor that the host's throughput is measured against. Listens on a free
// loopback port and prints it.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include <cstdio>

#include "http/server.h"
#include "trivial_answer.h"

namespace {

using http_server::http::status;

constexpr char kListen[] = "127.0.0.1:0";

class Trivial : public http_server::RequestHandler {
public:
    std::optional<http_server::Answer> Admit(const http_server::Request&,
                                             const http_server::Peer&) override {
        return std::nullopt;
    }
    void Handle(http_server::Request&&, const http_server::Peer&, Done done) override {
        http_server::Response response(status::ok, 11);
        response.set(http_server::http::field::content_type, "application/json");
        response.body() = kTrivialAnswer;
        done({std::move(response), "ok"});
    }
    http_server::Response Refuse(status refused, const std::string&) override {
        return http_server::Response(refused, 11);
    }
};

}  // namespace

int main() {
    Trivial handler;
    // The same limits and number of I/O threads as webapi-host.
    http_server::Server server(handler, http_server::Limits(), http_server::DefaultThreads());
    std::string error;
    if (!server.Listen({{boost::asio::ip::make_address("127.0.0.1"), 0}}, nullptr, kListen,
                       error)) {
        fprintf(stderr, "trivial_server: %s\n", error.c_str());
        return 1;
    }
    printf("listening on http://127.0.0.1:%u/\n", server.Endpoints().front().port());
    fflush(stdout);
    server.Run();
    return 0;
}
