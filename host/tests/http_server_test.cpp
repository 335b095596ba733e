// The HTTP server in this process, with handlers of the test's own, over loopback: the accepting
// thread beside the I/O threads, answers given within Handle() or later from another thread,
// pipelined, and answers too big to be sent at once.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "raw_client.h"

namespace {

using std::chrono::seconds;
using namespace http_server;

// Runs a Server with two I/O threads in this process and checks the raw bytes that come back over
// plain sockets. The fixture gives each test a new handler and server on a free port, with Run()
// on a thread of its own; ending a test opens the handler's gate, shuts the server down and joins
// that thread. The target of a request picks how TestHandler answers it, and the answer's body
// repeats the target (except for "/big"), so the tests can tell which answer is which and in what
// order they came.
constexpr unsigned kIoThreads = 2;
constexpr size_t kBigBody = 8 * 1024 * 1024;  // far more than a socket's send buffer

// Answers "/hold" once Release() is called, "/later..." from a thread of its own, "/big" with
// kBigBody bytes, and anything else at once, within Handle(), with its target as the body.
class TestHandler : public RequestHandler {
public:
    // Joins the "/later" threads, since destroying a std::thread that is still joinable ends the
    // process.
    ~TestHandler() override {
        Release();
        std::lock_guard<std::mutex> locked(lock_);
        for (std::thread& thread : later_) {
            thread.join();
        }
    }
    // From the test's thread only.
    void Release() {
        // A promise can be set only once, and a test's own call is followed by those of TearDown()
        // and the destructor. The flag has no lock, hence the one calling thread.
        if (!released_) {
            released_ = true;
            release_.set_value();
        }
    }
    std::optional<Answer> Admit(const Request&, const Peer&) override { return std::nullopt; }
    void Handle(Request&& request, const Peer&, Done done) override {
        // A copy, because the thread started for "/later" can outlive the request that target()
        // points into.
        const std::string target(request.target());
        if (target == "/hold") {
            // Set before the wait, so AwaitHeld() returns once this I/O thread is about to block.
            // A second "/hold" in the same test would throw here, as the promise is already set.
            held_.set_value();
            gate_.wait();
        } else if (target.rfind("/later", 0) == 0) {
            // Handle() can run on both I/O threads at once, and both would add to later_.
            std::lock_guard<std::mutex> locked(lock_);
            later_.emplace_back([done, target] { done(Make(target)); });
            return;
        } else if (target == "/big") {
            return done(Make(std::string(kBigBody, 'b')));
        }
        done(Make(target));
    }
    Response Refuse(http::status status, const std::string&) override {
        return Response(status, 11);
    }
    // Until a "/hold" is in Handle().
    void AwaitHeld() { held_.get_future().wait(); }

private:
    static Answer Make(const std::string& body) {
        // No Content-Length is set here; the "/big" test expects to find one in what the server
        // sends.
        Response response(http::status::ok, 11);
        response.body() = body;
        return {std::move(response), "test"};
    }
    std::promise<void> held_;
    std::promise<void> release_;
    // Must stay declared after release_, whose future it takes when the handler is constructed.
    std::shared_future<void> gate_ = release_.get_future().share();
    bool released_ = false;
    std::mutex lock_;
    std::vector<std::thread> later_;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free one, which is read back from Endpoints() below.
        ASSERT_TRUE(server_.Listen({{boost::asio::ip::make_address("127.0.0.1"), 0}}, nullptr,
                                   "127.0.0.1:0", error))
            << error;
        port_ = server_.Endpoints().front().port();
        running_ = std::thread([this] { server_.Run(); });
    }
    void TearDown() override {
        // Comes first because a test that stopped at a failed ASSERT may have left an I/O thread
        // waiting in Handle().
        handler_.Release();
        server_.Shutdown(seconds(5));
        running_.join();
    }
    static std::string Get(const std::string& target, bool close = false) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    }

    // Declared before server_, which refers to it, so that it is also destroyed after it.
    TestHandler handler_;
    Server server_{handler_, Limits(), kIoThreads};
    int port_ = 0;
    std::thread running_;
};

TEST_F(HttpServerTest, NewConnectionsAreAcceptedAndServedWhileAnIoThreadIsHeldUp) {
    const int held = Connect(port_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(SendAll(held, Get("/hold")));
    handler_.AwaitHeld();
    // The I/O contexts take connections in turn: of the next ones, those on the other context
    // are served while the held one's thread is busy.
    int served = 0;
    std::vector<int> others;
    for (unsigned i = 0; i < kIoThreads; ++i) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, Get("/quick")));
        others.push_back(fd);
    }
    // Read before Release(): with two I/O threads, two new connections are made, one lands beside
    // the held one and times out after 2 seconds, and the other is served, so 2 - 1 = 1.
    for (int fd : others) {
        served += StatusOf(ReadAnswers(fd, seconds(2))) == 200;
    }
    EXPECT_EQ(served, static_cast<int>(kIoThreads) - 1);
    handler_.Release();
    EXPECT_EQ(StatusOf(ReadAnswers(held, seconds(5))), 200);
    for (int fd : others) {
        close(fd);
    }
    close(held);
}

TEST_F(HttpServerTest, IsResponsiveOnlyWhileEveryIoThreadGoesRoundItsLoop) {
    // Longer than kResponsive, so a thread that stopped going round has had time to be noticed.
    const auto aWhile = Server::kResponsive + std::chrono::milliseconds(500);
    std::this_thread::sleep_for(aWhile);
    EXPECT_TRUE(server_.Responsive()) << "idle loops go round too";
    const int held = Connect(port_);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(SendAll(held, Get("/hold")));
    handler_.AwaitHeld();
    std::this_thread::sleep_for(aWhile);
    EXPECT_FALSE(server_.Responsive()) << "one I/O thread is held in Handle()";
    handler_.Release();
    EXPECT_EQ(StatusOf(ReadAnswers(held, seconds(5))), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(server_.Responsive());
    close(held);
}

TEST_F(HttpServerTest, PipelinedAnswersGivenAtOnceOrLaterComeWholeAndInOrder) {
    constexpr int kRequests = 200;
    std::string requests;
    std::vector<std::string> targets;
    for (int i = 0; i < kRequests; ++i) {
        // Requests 0, 3, 6 and so on are answered from other threads, so 1 and 2 may be ready
        // before 0 and must still be sent after it.
        targets.push_back((i % 3 == 0 ? "/later/" : "/now/") + std::to_string(i));
        requests += Get(targets.back(), i == kRequests - 1);
    }
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, requests));
    const std::string answers = ReadAnswers(fd, seconds(10), kRequests);
    close(fd);
    const std::vector<int> statuses = Statuses(answers);
    ASSERT_EQ(statuses.size(), static_cast<size_t>(kRequests));
    size_t at = 0;
    for (const std::string& target : targets) {
        // Each search starts where the last match ended, so an answer sent too early isn't found.
        const size_t found = answers.find("\r\n\r\n" + target, at);
        ASSERT_NE(found, std::string::npos) << target << " answered, after the one before";
        at = found + target.size();
    }
}

// A request's first bytes are parsed where the idle connection read them; whatever the split,
// what follows (the rest of a header, a body, the next request) is read on and parsed whole.
TEST_F(HttpServerTest, RequestsSplitAnywhereAcrossReadsAreAnsweredWholeAndInOrder) {
    // The body is 11 bytes, as Content-Length says, and starts like a request line.
    const std::string post =
        "POST /posted HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n"
        "GET /fake 1";
    const std::string text = Get("/first") + post + Get("/last", true);
    const std::string head = Get("/first");
    struct Case {
        const char* what;
        size_t split;
    };
    // Each split is the count of bytes sent first. The one within the body sends "GET /f" and
    // leaves "ake 1" for the second send.
    const Case cases[] = {
        {"within the request line", 5},
        {"within a header field", head.find("Host") + 2},
        {"before the blank line that ends the header", head.size() - 2},
        {"between two requests", head.size()},
        {"within a body that reads like a request", head.size() + post.size() - 5},
        {"after the body, before the last request", head.size() + post.size()},
        {"none: everything at once", text.size()},
    };
    for (const Case& c : cases) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, text.substr(0, c.split))) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its own read
        if (c.split < text.size()) {
            ASSERT_TRUE(SendAll(fd, text.substr(c.split))) << c.what;
        }
        const std::string answers = ReadAnswers(fd, seconds(5), 3);
        close(fd);
        EXPECT_EQ(Statuses(answers), (std::vector<int>{200, 200, 200})) << c.what;
        const size_t first = answers.find("\r\n\r\n/first");
        const size_t posted = answers.find("\r\n\r\n/posted");
        const size_t last = answers.find("\r\n\r\n/last");
        // npos is the largest size_t, so the two comparisons already fail if the first or second
        // answer is missing; only last needs a check of its own.
        EXPECT_TRUE(first < posted && posted < last && last != std::string::npos)
            << c.what << ": " << answers;
        // Bodies repeat targets, so "/fake" would show up only if the POST's body had been handled
        // as a request.
        EXPECT_EQ(answers.find("/fake"), std::string::npos) << c.what << ": the body was parsed";
    }
}

TEST_F(HttpServerTest, AnAnswerTooBigToBeSentAtOnceGoesOutWholeAndTheConnectionGoesOn) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // Both requests go in one send, so the second is already waiting while 8 MB are written.
    ASSERT_TRUE(SendAll(fd, Get("/big") + Get("/after", true)));
    const std::string answers = ReadAnswers(fd, seconds(20), 2);
    close(fd);
    ASSERT_EQ(Statuses(answers), (std::vector<int>{200, 200}));
    EXPECT_NE(answers.find("Content-Length: " + std::to_string(kBigBody) + "\r\n"),
              std::string::npos);
    // Joins the last byte of the body to the next status line, so a byte lost, added or mixed in
    // between fails.
    EXPECT_NE(answers.find("\r\n\r\n" + std::string(kBigBody, 'b') + "HTTP/1.1 200"),
              std::string::npos)
        << "the whole body, then the next answer";
    EXPECT_EQ(answers.substr(answers.size() - 6), "/after");
}

}  // namespace
