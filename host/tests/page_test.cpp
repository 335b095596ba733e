// The settings page as webapi-host serves it from --www: files of that folder only, never
// through a symbolic link, never a path with NUL or "..", typed by the file actually sent, for
// GET and HEAD only.
#include <sys/stat.h>
#include <unistd.h>

#include "access_lines.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

// Sets plain page files beside things that must not be served, then starts a host on the folder.
// The links and the FIFO have to exist, since a missing file would give the same 404 and prove
// nothing.
class PageTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        WriteFile("/www/index.html", "<title>page</title>");
        WriteFile("/www/app.js", "let app;");
        WriteFile("/www/style.css", "p {}");
        WriteFile("/www/data.bin", "raw");
        WriteFile("/www/sub/index.html", "<title>sub</title>");
        // Lies beside /www, not in it. No page file holds "root:", so finding it in an answer
        // shows that the host left its folder.
        WriteFile("/secret.txt", "root:secret");
        // The first two links lead out of the folder, the third stays inside. All three must give
        // 404: being a link decides, not where it leads.
        ASSERT_EQ(symlink(At("/secret.txt").c_str(), At("/www/link.html").c_str()), 0);
        ASSERT_EQ(symlink(At("/").c_str(), At("/www/outside").c_str()), 0);
        ASSERT_EQ(symlink("app.js", At("/www/inside.js").c_str()), 0);
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
        // a host that opened it like a plain file would hang instead of answering.
        ASSERT_EQ(mkfifo(At("/www/fifo.html").c_str(), 0644), 0);
        StartHost({"--www", At("/www")});
    }
};

TEST_F(PageTest, ServesOnlyRegularFilesOfItsFolderTypedByTheFileSent) {
    struct Case {
        const char* target;
        int status;
        const char* type;  // of a 200
        const char* body;  // of a 200
    };
    // The decoded path counts: %61 is "a" and %2f a slash, so /sub%2f..%2f..%2fsecret.txt means
    // /sub/../../secret.txt. Cut at its NUL, /app.js%00.html would name the existing app.js.
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "<title>page</title>"},
        {"/index.html", 200, "text/html; charset=utf-8", "<title>page</title>"},
        {"/app.js?v=2", 200, "text/javascript; charset=utf-8", "let app;"},
        {"/style.css", 200, "text/css; charset=utf-8", "p {}"},
        {"/data.bin", 200, "application/octet-stream", "raw"},
        {"/sub/", 200, "text/html; charset=utf-8", "<title>sub</title>"},
        {"/sub", 200, "text/html; charset=utf-8", "<title>sub</title>"},
        {"/./app.js", 200, "text/javascript; charset=utf-8", "let app;"},
        {"/%61pp.js", 200, "text/javascript; charset=utf-8", "let app;"},
        {"/app.js%00.html", 404, "", ""},
        {"/app.js%00", 404, "", ""},
        {"/link.html", 404, "", ""},
        {"/outside/secret.txt", 404, "", ""},
        {"/inside.js", 404, "", ""},
        {"/fifo.html", 404, "", ""},
        {"/../secret.txt", 404, "", ""},
        {"/sub/../../secret.txt", 404, "", ""},
        {"/%2e%2e/secret.txt", 404, "", ""},
        {"/sub%2f..%2f..%2fsecret.txt", 404, "", ""},
        {"/app.js/", 404, "", ""},
        {"/missing.html", 404, "", ""},
        {"/%zz", 404, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HostProcess::Answer answer = host_->Get(c.target);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        EXPECT_EQ(answer.text.find("root:"), std::string::npos);
        if (c.status == 200) {
            EXPECT_EQ(answer.Header("content-type"), c.type);
            EXPECT_EQ(answer.text, c.body);
        } else {
            // The same message for each refusal, so a client can't tell a link or a FIFO from a
            // missing file.
            EXPECT_EQ(answer.body["error"]["message"].asString(), "no such page") << answer.text;
        }
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
    }

    // HEAD tells the size and type of a GET, without the body.
    const HostProcess::Answer head = host_->Send("HEAD", "/app.js");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), "8");
    EXPECT_EQ(head.Header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(head.text, "");
    // A raw request shows that nothing follows the header of a HEAD answer.
    const std::string raw =
        Exchange(host_->Port(), "HEAD /app.js HTTP/1.1\r\nHost: " + host_->HostHeader() +
                                    "\r\nConnection: close\r\n\r\n");
    // The length of 8 makes Exchange wait for a body, so it reads until the host closes, which
    // Connection: close asks for. Stray body bytes would show up behind the blank line.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        const HostProcess::Answer answer = host_->Send(method, "/app.js", "x", {}, "text/plain");
        EXPECT_EQ(answer.status, 405);
        EXPECT_EQ(answer.Header("allow"), "GET, HEAD");
    }
}

TEST_F(PageTest, LogLinesShowOnlyPrintableAscii) {
    // C1 controls, a right-to-left override and a line break, in an API name that is logged.
    const HostProcess::Answer answer =
        host_->Post(R"({"api":"x\u0085\u202e\nforged","version":1,"method":"get"})");
    EXPECT_EQ(answer.status, 404);
    // In UTF-8, U+0085 is c2 85 and U+202E is e2 80 ae; each of these bytes, and the line break
    // 0a, is logged as \x and two hex digits.
    EXPECT_TRUE(AwaitEntry(*host_, "POST", "/webapi", "404",
                           "x\\xc2\\x85\\xe2\\x80\\xae\\x0aforged get host error"))
        << host_->Log();
    // Read only after the entry was seen: an empty log would hold none of the raw bytes either.
    const std::string log = host_->Log();
    for (const char* raw : {"\xc2\x85", "\xe2\x80\xae", "\nforged"}) {
        EXPECT_EQ(log.find(raw), std::string::npos);
    }
}

}  // namespace
