// The heap allocations that a request costs the HTTP server, counted as the module's benchmark
// counts them (operator new and the C allocator replaced in this program): a kept-alive
// connection in steady state, with a handler that answers a fixed body within Handle(), as the
// trivial benchmark server does. The client side here allocates nothing while it counts.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "counting_allocator.h"
#include "http/server.h"
#include "raw_client.h"

namespace {

using namespace http_server;

constexpr char kBody[] = R"({"data":{"tunnel_enable":true},"success":true})";
constexpr char kRequest[] =
    "GET /webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get HTTP/1.1\r\n"
    "Host: 127.0.0.1:8460\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
constexpr int kWarmUp = 200;  // the connection's buffers, the thread's caches and log are made
constexpr int kCounted = 2000;
// What a request costs: a block for each of the request's three fields and one for its method
// and target (Beast's fields), the answer's two fields and its body, and the route of the
// answer back to its connection with the function that takes it. The access line, the answer's
// header and the read buffer take none: they reuse the connection's.
constexpr double kMostPerRequest = 9.0;

class FixedAnswer : public RequestHandler {
public:
    std::optional<Answer> Admit(const Request&, const Peer&) override { return std::nullopt; }
    void Handle(Request&&, const Peer&, Done done) override {
        Response response(http::status::ok, 11);
        response.set(http::field::content_type, "application/json");
        response.body() = kBody;
        done({std::move(response), "ok"});
    }
    Response Refuse(http::status refused, const std::string&) override {
        return Response(refused, 11);
    }
};

// Sends the request and reads its whole answer (its length is the first answer's) into buffer.
bool RoundTrip(int fd, char* buffer, size_t size, size_t& answerBytes) {
    if (send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof(kRequest) - 1)) {
        return false;
    }
    size_t got = 0;
    while (answerBytes == 0 ? std::string_view(buffer, got).find(kBody) == std::string_view::npos
                            : got < answerBytes) {
        const ssize_t n = recv(fd, buffer + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    answerBytes = got;
    return true;
}

unsigned long Allocations() {
    const counting::Allocations counted = counting::Count();
    return counted.news + counted.mallocs;
}

TEST(RequestAllocations, AKeptAliveConnectionCostsFewAllocationsPerRequest) {
    FixedAnswer handler;
    Server server(handler, Limits(), 1);
    std::string error;
    ASSERT_TRUE(server.Listen({{boost::asio::ip::make_address("127.0.0.1"), 0}}, nullptr,
                              "127.0.0.1:0", error))
        << error;
    std::thread running([&server] { server.Run(); });
    const int fd = Connect(server.Endpoints().front().port());
    ASSERT_GE(fd, 0);
    char buffer[4096];
    size_t answerBytes = 0;
    bool served = true;
    for (int i = 0; i < kWarmUp && served; ++i) {
        served = RoundTrip(fd, buffer, sizeof(buffer), answerBytes);
    }
    const unsigned long before = Allocations();
    for (int i = 0; i < kCounted && served; ++i) {
        served = RoundTrip(fd, buffer, sizeof(buffer), answerBytes);
    }
    const unsigned long after = Allocations();
    close(fd);
    server.Shutdown(std::chrono::seconds(5));
    running.join();
    ASSERT_TRUE(served);
    const double perRequest = static_cast<double>(after - before) / kCounted;
    RecordProperty("allocations_per_request", std::to_string(perRequest));
    printf("allocations per request: %.2f\n", perRequest);
    EXPECT_LE(perRequest, kMostPerRequest);
}

}  // namespace
