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

constexpr char kToken[] = "brake-t0ken-83f0c2a9d1";

class TokenFileTest : public TempRootTest {};

TEST_F(TokenFileTest, ATokenMustBeSixteenOrMorePrintableAsciiBytesWithoutSpaces) {
    struct Case {
        const char* name;
        std::string content;  // of the token file
        const char* says;     // at start; nullptr: it starts, with token as its token
        const char* token;
    };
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
        const std::string path = At("/token-" + std::to_string(&c - cases));
        WriteFile(path.substr(root_.size()), c.content, 0600);
        HostProcess host(root_, {"--token-file", path});
        if (c.says == nullptr) {
            ASSERT_TRUE(host.Started()) << host.Log();
            EXPECT_EQ(host.Call("get", Json::Value(Json::objectValue),
                                {{"Authorization", "Bearer "s + c.token}})
                          .status,
                      200);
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
            EXPECT_EQ(host.Log().find("0123456789"), std::string::npos) << "never shows the token";
        }
    }
}

}  // namespace
