// webapi-host end to end: the real process over real HTTP, with the stand-in platform in a
// temporary root.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "access_lines.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

constexpr char kStore[] = "/etc/vexa/ipv6tunnel.conf";
const char* const kApiQuery = "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1";

Json::Value TurnOn(const std::string& username = "alice") {
    Json::Value params(Json::objectValue);
    params["tunnel_enable"] = true;
    params["is_default_gateway"] = true;
    params["tunnel_username"] = username;
    params["tunnel_password"] = "s3cret-pw";
    params["tunnel_isp"] = "provider";
    return params;
}

ino_t Inode(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class HostTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        StartHost(WithFakeModule());
    }
};

TEST_F(HostTest, GetAnswersTheSettingsAndSetChangesThem) {
    HostProcess::Answer answer = host_->Call("get");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text.back(), '\n') << "a JSON answer is a line";
    EXPECT_EQ(Compact(answer.body),
              R"({"data":{"is_default_gateway":false,"tunnel_auth":true,"tunnel_connected":false,)"
              R"("tunnel_enable":false,"tunnel_ip":"","tunnel_isp":"","tunnel_password":"",)"
              R"("tunnel_username":""},"success":true})");

    answer = host_->Call("set", TurnOn());
    EXPECT_EQ(Compact(answer.body), R"({"data":null,"success":true})");
    answer = host_->Call("get");
    EXPECT_EQ(Compact(answer.body),
              R"({"data":{"is_default_gateway":true,"tunnel_auth":true,"tunnel_connected":false,)"
              R"("tunnel_enable":true,"tunnel_ip":"","tunnel_isp":"provider",)"
              R"("tunnel_password":"********","tunnel_username":"alice"},"success":true})");

    // The same settings again change nothing: the store is not even rewritten.
    const ino_t before = Inode(At(kStore));
    ASSERT_NE(before, 0u);
    answer = host_->Call("set", TurnOn());
    EXPECT_EQ(Compact(answer.body), R"({"data":null,"success":true})");
    EXPECT_EQ(Inode(At(kStore)), before);

    // The query form reads each value as JSON when it parses, as text otherwise.
    answer =
        host_->Get(std::string(kApiQuery) + "&method=set&tunnel_enable=true&tunnel_username=bob");
    EXPECT_EQ(Compact(answer.body), R"({"data":null,"success":true})");
    answer = host_->Get(std::string(kApiQuery) + "&method=get");
    EXPECT_EQ(answer.body["data"]["tunnel_username"].asString(), "bob");
    EXPECT_FALSE(answer.body["data"]["is_default_gateway"].asBool());
    answer = host_->Get(
        "/webapi?api=Test.Fake&version=1&method=echo&flag=true&text=carol&number=12"
        "&object=%7B%22a%22%3A1%7D");
    EXPECT_EQ(
        Compact(answer.body),
        R"({"data":{"flag":true,"number":12,"object":{"a":1},"text":"carol"},"success":true})");
    // A password in the query is used, and left out of the log.
    answer = host_->Get(std::string(kApiQuery) +
                        "&method=set&tunnel_enable=true&tunnel_password=qu3ry-pw");
    EXPECT_EQ(answer.status, 200);

    // The log has a line per request, without bodies or secrets.
    EXPECT_TRUE(
        AwaitEntry(*host_, "POST", "/webapi", "200", "VEXA.Core.Network.IPv6Tunnel set ok"));
    EXPECT_TRUE(AwaitEntry(*host_, "GET", std::string(kApiQuery) + "&method=get", "200",
                           "VEXA.Core.Network.IPv6Tunnel get ok"));
    EXPECT_TRUE(
        AwaitEntry(*host_, "GET",
                   std::string(kApiQuery) + "&method=set&tunnel_enable=true&tunnel_password=***",
                   "200", "VEXA.Core.Network.IPv6Tunnel set ok"));
    const std::string log = host_->Log();
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("qu3ry-pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << "a body is never logged\n" << log;
}

TEST_F(HostTest, AnswersItsOwnErrorsAndGoesOnServing) {
    struct Case {
        const char* name;
        std::string body;  // POST body, or a GET path when it starts with '/'
        int status;
        const char* message;
    };
    const std::string api = R"("api":"VEXA.Core.Network.IPv6Tunnel")";
    const Case cases[] = {
        {"not JSON", "{nope", 400,
         "the body is not strict JSON: missing '}' or object member name"},
        {"not an object", "[1]", 400, "not a JSON object"},
        {"no api", R"({"version":1,"method":"get"})", 400, "\"api\" and \"method\" must be texts"},
        {"version as text", "{" + api + R"(,"version":"1","method":"get"})", 400,
         "\"version\" must be an integer"},
        {"params not an object", "{" + api + R"(,"version":1,"method":"get","params":[]})", 400,
         "\"params\" must be an object"},
        {"query without version", "/webapi?api=VEXA.Core.Network.IPv6Tunnel&method=get", 400,
         "exactly one \"version\""},
        {"query version not a number", std::string(kApiQuery) + "x&method=get", 400,
         "\"version\" must be an integer"},
        {"unknown API", R"({"api":"Nope","version":1,"method":"get"})", 404,
         "unknown API \"Nope\""},
        {"unknown version", "{" + api + R"(,"version":2,"method":"get"})", 404,
         "unknown API \"VEXA.Core.Network.IPv6Tunnel\" version 2"},
        {"unknown method", "{" + api + R"(,"version":1,"method":"GET"})", 404,
         "has no method \"GET\""},
        {"body over 64 KiB", std::string(64 * 1024 + 1, ' '), 413, "over 64 KiB"},
        {"wrongly typed flag",
         "{" + api + R"(,"version":1,"method":"set","params":{"tunnel_enable":"yes"}})", 400,
         "parameter \"tunnel_enable\" has the wrong type"},
        {"wrongly typed text",
         "{" + api + R"(,"version":1,"method":"set","params":{"tunnel_username":7}})", 400,
         "parameter \"tunnel_username\" has the wrong type"},
        {"handler answers nothing", R"({"api":"Test.Fake","version":1,"method":"silent"})", 500,
         "the handler gave no answer"},
        {"handler throws", R"({"api":"Test.Fake","version":1,"method":"throws"})", 500,
         "the handler failed"},
    };
    ASSERT_EQ(host_->Call("set", TurnOn()).status, 200);
    const std::string stored = ReadFile(kStore);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostProcess::Answer answer =
            c.body[0] == '/' ? host_->Get(c.body) : host_->Post(c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_FALSE(answer.body["success"].asBool());
        EXPECT_EQ(answer.body["error"]["code"].asInt(), c.status);
        EXPECT_NE(answer.body["error"]["message"].asString().find(c.message), std::string::npos)
            << Compact(answer.body);
        EXPECT_EQ(answer.text.back(), '\n') << "a JSON answer is a line";
        EXPECT_EQ(host_->Call("get").status, 200);
    }
    EXPECT_EQ(ReadFile(kStore), stored);
    // What an exception says is for the log only.
    EXPECT_NE(host_->Log().find("Test.Fake throws: the handler failed: boom"), std::string::npos)
        << host_->Log();

    // The first error a handler sets is its answer.
    const HostProcess::Answer answer =
        host_->Post(R"({"api":"Test.Fake","version":1,"method":"two_errors"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Compact(answer.body), R"({"error":{"code":11},"success":false})");
}

TEST_F(HostTest, AnswersCarryEveryTextAndNumberAsJsonInAscii) {
    struct Case {
        const char* query;   // of an echo call, or of a call of its method= when it has one
        const char* answer;  // the whole answer
    };
    const Case cases[] = {
        {"text=plain", R"({"data":{"text":"plain"},"success":true})"},
        {"text=%C3%A9%E2%82%AC", R"({"data":{"text":"\u00e9\u20ac"},"success":true})"},
        {"text=%F0%9F%98%80", R"({"data":{"text":"\ud83d\ude00"},"success":true})"},
        {"text=%22q%22%5C%01%0A%09%7F", R"({"data":{"text":"\"q\"\\\u0001\n\t"},"success":true})"},
        // Bytes that are no UTF-8, which a module may hold though no client can send them: an
        // overlong slash, a lone continuation, a cut sequence, a surrogate.
        {"method=raw_text&hex=c0af80e282eda080",
         R"({"data":{"text":"\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"},"success":true})"},
        {"number=-7", R"({"data":{"number":-7},"success":true})"},
        {"number=18446744073709551615",
         R"({"data":{"number":18446744073709551615},"success":true})"},
        {"number=1.5", R"({"data":{"number":1.5},"success":true})"},
        {"number=5.0", R"({"data":{"number":5.0},"success":true})"},
        {"number=1e300", R"({"data":{"number":1e+300},"success":true})"},
        {"object=%7B%22b%22%3A%5B1%2Cnull%5D%2C%22a%22%3Atrue%7D",
         R"({"data":{"object":{"a":true,"b":[1,null]}},"success":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HostProcess::Answer answer = host_->Get(
            std::string("/webapi?api=Test.Fake&version=1&") +
            (std::string(c.query).rfind("method=", 0) == 0 ? "" : "method=echo&") + c.query);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.text, std::string(c.answer) + "\n");
    }
}

TEST_F(HostTest, AServiceThatFailsToStartAnswers4314AndKeepsTheOldSettings) {
    ASSERT_EQ(host_->Call("set", TurnOn("alice")).status, 200);
    ServiceScript("vexatunnel", "[ \"$1\" = stop ]");
    const HostProcess::Answer answer = host_->Call("set", TurnOn("mallory"));
    EXPECT_EQ(Compact(answer.body), R"({"error":{"code":4314},"success":false})");
    const HostProcess::Answer after = host_->Call("get");
    EXPECT_EQ(after.body["data"]["tunnel_username"].asString(), "alice");
    EXPECT_NE(host_->Log().find("Failed to start tunnel service"), std::string::npos);
}

TEST_F(HostTest, ManyParallelClientsAreAllAnsweredAndNothingIsLost) {
    constexpr int kClients = 16;
    constexpr int kRequests = 20;
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRequests; ++r) {
                const bool set = (c + r) % 3 == 0;
                const HostProcess::Answer answer =
                    set ? host_->Call("set", TurnOn("user" + std::to_string(c)))
                        : host_->Call("get");
                (answer.status == 200 && answer.body["success"].asBool() ? answered : failed)++;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(failed.load(), 0);
    const HostProcess::Answer answer = host_->Call("get");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["data"]["tunnel_username"].asString().rfind("user", 0), 0u);
    EXPECT_EQ(ReadFile(kStore).size(), 545u);
}

TEST_F(HostTest, AClientThatAsksLeaveToSendItsBodyGetsIt) {
    // As curl does for bodies over 1 KiB: the header, then the body after "100 Continue".
    const std::string body = Compact([] {
        Json::Value call(Json::objectValue);
        call["api"] = "Test.Fake";
        call["version"] = 1;
        call["method"] = "echo";
        call["params"]["text"] = std::string(2000, 'a');
        return call;
    }());
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "POST /webapi HTTP/1.1\r\nHost: " + host_->HostHeader() +
                                "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_EQ(ReadAnswers(fd, std::chrono::seconds(5)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(SendAll(fd, body));
    const std::string answer = ReadAnswers(fd, std::chrono::seconds(5));
    close(fd);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(std::string(2000, 'a')), std::string::npos);
}

TEST_F(HostTest, StopsCleanlyOnSigterm) {
    EXPECT_EQ(host_->Stop(), 0);
    EXPECT_NE(host_->Log().find("webapi-host: stopped"), std::string::npos);
    EXPECT_EQ(host_->Call("get").status, 0);  // no longer answers
}

class HostStartTest : public TempRootTest {};

TEST_F(HostStartTest, ATokenIsNeededOffLoopbackAndCheckedOnEveryRequest) {
    HostProcess open(root_, {"--listen", "0.0.0.0:0"});
    EXPECT_FALSE(open.Started());
    EXPECT_EQ(open.Wait(), 1);
    EXPECT_NE(open.Log().find("needs --token-file"), std::string::npos) << open.Log();

    WriteFile("/token", "t0ken-value-5d83a1\n", 0600);
    HostProcess host(root_, {"--token-file", At("/token")});
    ASSERT_TRUE(host.Started()) << host.Log();
    for (const char* header : {"", "Bearer wrong", "Bearer t0ken-value-5d83a",
                               "Bearer t0ken-value-5d83a12", "t0ken-value-5d83a1"}) {
        SCOPED_TRACE(header);
        Headers headers;
        if (header[0] != '\0') {
            headers.emplace_back("Authorization", header);
        }
        const HostProcess::Answer answer =
            host.Call("get", Json::Value(Json::objectValue), headers);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body["error"]["code"].asInt(), 401);
    }
    // The scheme's name in any case (RFC 6750).
    for (const char* header :
         {"Bearer t0ken-value-5d83a1", "bearer t0ken-value-5d83a1", "BEARER t0ken-value-5d83a1"}) {
        SCOPED_TRACE(header);
        const HostProcess::Answer answer =
            host.Call("get", Json::Value(Json::objectValue), {{"Authorization", header}});
        EXPECT_EQ(answer.status, 200);
    }
    EXPECT_EQ(host.Log().find("t0ken"), std::string::npos);
}

TEST_F(HostStartTest, RefusesModulesItCannotServeNamingTheFileAndRow) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--module", At("/missing.so")}, "cannot load module " + At("/missing.so")},
        {{"--module", PLATFORM_LIBRARY},
         std::string("module ") + PLATFORM_LIBRARY + " has no GetAPITable"},
        {{"--module", LONG_MODULE},
         std::string("module ") + LONG_MODULE + ": table has no end within 1024 rows"},
        {{"--module", DUP_MODULE},
         std::string("module ") + DUP_MODULE +
             ", row 3: Test.Dup version 1 method a is already served"},
        {{"--module", WEBAPI_MODULE, "--module", WEBAPI_MODULE},
         std::string("module ") + WEBAPI_MODULE +
             ", row 1: VEXA.Core.Network.IPv6Tunnel version 1 method get is already served"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HostProcess host(root_, c.args);
        EXPECT_FALSE(host.Started());
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_NE(host.Log().find(c.message), std::string::npos) << host.Log();
    }
}

}  // namespace
