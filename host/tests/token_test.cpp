// The access token against the real host: what a token file must hold for the host to start,
// and the brake on guessing, per client address (127.0.0.1 and 127.0.0.2 on loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host_process.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

using namespace std::string_literals;

// Runs real host processes and checks what they answer, log and exit with. The token file cases
// start one host each, which must either serve with the token or end with status 1 and a message
// that names the fault. The brake test keeps one host for its whole length and sends it raw
// requests, each over a new connection bound to a chosen loopback address. The host's count of
// wrong tokens carries over from one request to the next there, so the order and number of
// requests matter.
constexpr char kToken[] = "brake-t0ken-83f0c2a9d1";

class TokenFileTest : public TempRootTest {};

TEST_F(TokenFileTest, ATokenMustBeSixteenOrMorePrintableAsciiBytesWithoutSpaces) {
    struct Case {
        const char* name;
        std::string content;  // of the token file
        // The words that must follow the file's path in the log.
        const char* says;     // at start; nullptr: it starts, with token as its token
        const char* token;
    };
    // Positions in the messages count from 1, within the token once the white space around it is
    // gone: in "01234567 89abcdef" the space is byte 9. A newline between two lines is inside the
    // token, and so is refused as a control character. The NUL case needs the s suffix, as a plain
    // literal would end the string at the NUL.
    const Case cases[] = {
        {"15 bytes", "0123456789abcde\n", "holds a token of 15 bytes: it needs at least 16",
         nullptr},
        {"1 byte", "x", "holds a token of 1 bytes: it needs at least 16", nullptr},
        {"16 bytes", "0123456789abcdef\n", nullptr, "0123456789abcdef"},
        {"white space around it, a CRLF", "\n \t0123456789abcdef  \r\n", nullptr,
         "0123456789abcdef"},
        {"no final newline", "0123456789abcdef", nullptr, "0123456789abcdef"},
        {"every printable ASCII character", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\n", nullptr,
         "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
        {"a space inside", "01234567 89abcdef\n", "has a space at byte 9 of the token", nullptr},
        {"a tab inside", "01234567\t89abcdef\n", "has a control character (0x09) at byte 9",
         nullptr},
        {"two lines", "0123456789abcdef\n0123456789abcdef\n",
         "has a control character (0x0A) at byte 17", nullptr},
        {"a NUL byte", "0123456789abcdef\0x\n"s, "has a control character (0x00) at byte 17",
         nullptr},
        {"DEL", "0123456789abcdef\x7f\n", "has a control character (0x7F)", nullptr},
        {"a letter that is not ASCII", "0123456789abcd\xc3\xa9\n",
         "has a byte that is not ASCII (0xC3) at byte 15", nullptr},
        {"1025 bytes", std::string(1025, 'k'), "holds a token of 1025 bytes: at most 1024",
         nullptr},
        {"only white space", " \n\t\n", "holds no token", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array, which works because c is a reference to the element
        // itself; it gives each case its own file.
        const std::string path = At("/token-" + std::to_string(&c - cases));
        // WriteFile takes a path below the root, while the host needs the full one.
        WriteFile(path.substr(root_.size()), c.content, 0600);
        HostProcess host(root_, {"--token-file", path});
        if (c.says == nullptr) {
            ASSERT_TRUE(host.Started()) << host.Log();
            EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue),
                                {{"Authorization", "Bearer "s + c.token}})
                          .status,
                      200);
            // One byte more than the token must fail, so a matching beginning is not enough.
            EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue),
                                {{"Authorization", "Bearer "s + c.token + "x"}})
                          .status,
                      401);
            EXPECT_EQ(host.Stop(), 0) << host.Log();
        } else {
            EXPECT_FALSE(host.Started());
            EXPECT_EQ(host.Wait(), 1);
            EXPECT_NE(host.Log().find("the token file " + path + " " + c.says), std::string::npos)
                << host.Log();
            // This bites in the refused cases whose content starts with these digits.
            EXPECT_EQ(host.Log().find("0123456789"), std::string::npos) << "never shows the token";
        }
    }
}

// A connection to the host on 127.0.0.1 from the loopback address source.
int ConnectFrom(const char* source, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    // The port stays 0, so the kernel picks a free one and only the address is fixed. The bind
    // must come before the connect, which would otherwise choose the source address itself.
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        // The socket may be open when bind or connect fails. On success the caller owns it and
        // must close it.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

class TokenBrakeTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        // The token file has to be there before the host starts, as its path goes on the command
        // line.
        WriteFile("/token", std::string(kToken) + "\n", 0600);
        StartHost({"--token-file", At("/token")});
    }

    struct Reply {
        // Stays 0 when the connection failed, which matches no HTTP status.
        int status = 0;
        std::string retryAfter;  // "" when there is none
        std::string text;
    };
    // A "get" from source, bearing authorization when it is not empty; or another request.
    Reply From(const char* source, const std::string& authorization,
               const std::string& request = "") const {
        const int fd = ConnectFrom(source, host_->Port());
        // ASSERT_GE can't stand here, since it returns without a value; hence the EXPECT and the
        // early return below.
        EXPECT_GE(fd, 0) << "connecting from " << source;
        Reply reply;
        if (fd < 0) {
            return reply;
        }
        // A request given by the caller is sent as it is, and authorization is then ignored.
        const std::string sent =
            !request.empty()
                ? request
                : "GET /webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=get HTTP/1.1\r\n"
                  "Host: " +
                      host_->HostHeader() + "\r\n" +
                      (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") +
                      "Connection: close\r\n\r\n";
        EXPECT_TRUE(SendAll(fd, sent));
        reply.text = ReadAnswers(fd, std::chrono::seconds(5));
        close(fd);
        reply.status = StatusOf(reply.text);
        const size_t retry = reply.text.find("Retry-After: ");
        if (retry != std::string::npos) {
            // "Retry-After: " is 13 characters long, and the value runs up to the CR:
            // "Retry-After: 57\r\n" gives "57".
            reply.retryAfter =
                reply.text.substr(retry + 13, reply.text.find('\r', retry) - retry - 13);
        }
        return reply;
    }
};

TEST_F(TokenBrakeTest, FiveWrongTokensMakeThatAddressWaitWhileOthersGoOn) {
    const std::string right = "Bearer "s + kToken;
    ASSERT_EQ(From("127.0.0.1", right).status, 200);
    // Requests without a token are no guesses, and don't count.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(From("127.0.0.1", "").status, 401);
    }
    // Four wrong, of any kind, and the right one still passes: it forgets them.
    for (const char* wrong : {"Bearer x", "Basic dXNlcjpwdw==", "Bearer",
                              "bearer "
                              "brake-t0ken"}) {
        ASSERT_EQ(From("127.0.0.1", wrong).status, 401) << wrong;
    }
    // If this did not clear the four, the first wrong token below would be the fifth, and the
    // second would get a 429.
    ASSERT_EQ(From("127.0.0.1", right).status, 200);
    // The fifth is still compared and gets a plain 401; the wait it starts shows from the next
    // request on.
    for (int i = 1; i <= 5; ++i) {
        const Reply reply = From("127.0.0.1", "Bearer wrong-" + std::to_string(i));
        ASSERT_EQ(reply.status, 401) << "wrong token " << i << " is compared";
        EXPECT_EQ(reply.retryAfter, "");
    }
    // Now even the right token is not compared.
    for (const std::string& authorization : {right, "Bearer wrong-6"s, ""s}) {
        SCOPED_TRACE(authorization);
        const Reply reply = From("127.0.0.1", authorization);
        EXPECT_EQ(reply.status, 429) << reply.text;
        // Must stop the test here, as std::stoi throws on an empty string.
        ASSERT_FALSE(reply.retryAfter.empty()) << reply.text;
        const int wait = std::stoi(reply.retryAfter);
        // The host runs on real time, so up to 5 s may have passed since the fifth wrong token.
        EXPECT_GE(wait, 55);
        EXPECT_LE(wait, 60);
        EXPECT_NE(reply.text.find("too many wrong tokens from this address: wait " +
                                  reply.retryAfter + " s"),
                  std::string::npos)
            << reply.text;
    }
    // Refused from the header alone: a POST that waits for 100 Continue gets the 429 instead.
    const std::string body = R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"get"})";
    const Reply posted = From(
        "127.0.0.1", "",
        "POST /webapi HTTP/1.1\r\nHost: " + host_->HostHeader() + "\r\nAuthorization: " + right +
            "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(posted.status, 429) << posted.text;
    EXPECT_EQ(posted.text.find("100 Continue"), std::string::npos) << posted.text;

    // The page is no API request, and is served.
    EXPECT_EQ(
        From("127.0.0.1", "",
             "GET / HTTP/1.1\r\nHost: " + host_->HostHeader() + "\r\nConnection: close\r\n\r\n")
            .status,
        200);
    // Another address is not braked: its right token passes, its wrong ones are compared.
    EXPECT_EQ(From("127.0.0.2", right).status, 200);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(From("127.0.0.2", "Bearer other-" + std::to_string(i)).status, 401);
    }
    EXPECT_EQ(From("127.0.0.2", right).status, 200);
    EXPECT_EQ(From("127.0.0.1", right).status, 429) << "and the first still waits";
    EXPECT_EQ(host_->Log().find(kToken), std::string::npos) << "the token is never logged";
}

}  // namespace
