// The page's text as webapi-host sends it: the gzip copy beside a file (made by gzip, as the
// build makes them) to a client that takes gzip, the file itself otherwise; an ETag per
// encoding and a Last-Modified, answered 304 when the client's copy is current; revalidated at
// every use; and a gzip copy that isn't of the file as it is now never sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "raw_client.h"
#include "running_host.h"

namespace {

constexpr char kScript[] =
    "export const answer = 42; // the page's script, long enough to shrink\n";

class PageCodingTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        WriteFile("/www/index.html", "<title>page</title>");
        WriteFile("/www/app.js", kScript);
        Gzip("/www/app.js");
        WriteFile("/www/style.css", "p { color: red }");  // no copy: sent as it is
        WriteFile("/www/data.bin", "raw bytes");
        Gzip("/www/data.bin");  // not text: its copy is never sent
        StartHost({"--www", At("/www")});
    }
    // The gzip copy NAME.gz beside NAME, as the build makes it.
    void Gzip(const std::string& name) {
        const Ran gzip = RunCommand({"gzip", "-9nkf", At(name)});
        ASSERT_EQ(gzip.status, 0) << gzip.output;
    }
    // Sets the modification time of a file, seconds from now.
    void Age(const std::string& name, int seconds) {
        struct stat info;
        ASSERT_EQ(stat(At(name).c_str(), &info), 0);
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec += seconds;
        ASSERT_EQ(utimensat(AT_FDCWD, At(name).c_str(), times, 0), 0);
    }
    HostProcess::Answer Gzipped(const std::string& target, Headers headers = {}) const {
        headers.emplace_back("Accept-Encoding", "gzip");
        return host_->Get(target, headers);
    }
};

TEST_F(PageCodingTest, SendsTheGzipCopyToAClientThatTakesGzipAndTheFileToAnyOther) {
    const std::string copy = ReadFile("/www/app.js.gz");
    ASSERT_GT(copy.size(), 18u);
    struct Case {
        const char* acceptEncoding;  // nullptr: no such field
        bool gzip;
    };
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"gzip", true},
        {"gzip, deflate, br, zstd", true},  // as Chromium asks
        {"GZip", true},
        {"x-gzip", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {"*", true},
        {"gzip;q=0", false},
        {"gzip; Q=0.000", false},
        {"deflate, gzip;q=0", false},
        {"gzip, gzip;q=0", false},
        {"*;q=0", false},
        {"*, gzip;q=0", false},
        {"br, deflate", false},
        {"identity", false},
        {"gzip;q=0.5, identity", false},
        {"gzip, identity;q=0.5", true},
        {"gzip;q=0.5, *", false},  // identity, named by *, weighs more
        {"gzip;q=2", false},       // not a weight: gzip is not taken
        {"gzip;q=0.5x", false},
        {"gzip;q=", false},
        {"gzip;level=9", true},
    };
    std::string identityTag;
    std::string gzipTag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.acceptEncoding ? c.acceptEncoding : "(none)");
        Headers headers;
        if (c.acceptEncoding) {
            headers.emplace_back("Accept-Encoding", c.acceptEncoding);
        }
        const HostProcess::Answer answer = host_->Get("/app.js", headers);
        ASSERT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.Header("content-type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(answer.Header("vary"), "Accept-Encoding");
        EXPECT_EQ(answer.Header("cache-control"), "no-cache");
        EXPECT_EQ(answer.Header("content-encoding"), c.gzip ? "gzip" : "");
        EXPECT_EQ(answer.text, c.gzip ? copy : std::string(kScript));
        EXPECT_EQ(answer.Header("content-length"), std::to_string(answer.text.size()));
        (c.gzip ? gzipTag : identityTag) = answer.Header("etag");
    }
    // Each encoding has its own tag, the same at every request.
    EXPECT_FALSE(identityTag.empty());
    EXPECT_FALSE(gzipTag.empty());
    EXPECT_NE(identityTag, gzipTag);
    EXPECT_EQ(host_->Get("/app.js").Header("etag"), identityTag);

    // Accept-Encoding in two lines counts as one list.
    const std::string twoLines = Exchange(
        host_->Port(), "GET /app.js HTTP/1.1\r\nHost: " + host_->HostHeader() +
                           "\r\nAccept-Encoding: br\r\nAccept-Encoding: gzip\r\nConnection: "
                           "close\r\n\r\n");
    EXPECT_NE(twoLines.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << twoLines;

    // HEAD tells what a GET of the same encoding would bring, without it.
    const HostProcess::Answer head =
        host_->Send("HEAD", "/app.js", "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-encoding"), "gzip");
    EXPECT_EQ(head.Header("content-length"), std::to_string(copy.size()));
    EXPECT_EQ(head.Header("etag"), gzipTag);
    EXPECT_EQ(head.text, "");

    // A client that decodes gzip gets the file back.
    const Ran curl = Curl({}, "http://" + host_->HostHeader() + "/app.js", {"--compressed"});
    EXPECT_EQ(curl.status, 0) << curl.output;
    EXPECT_NE(HeaderOf(curl.output).find("content-encoding: gzip"), std::string::npos)
        << curl.output;
    EXPECT_EQ(curl.output.substr(curl.output.find("\r\n\r\n") + 4), kScript);

    // /webapi is untouched: never kept, never compressed.
    const HostProcess::Answer api =
        host_->Call("get", Json::objectValue, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(api.status, 200);
    EXPECT_EQ(api.Header("cache-control"), "no-store");
    EXPECT_EQ(api.Header("content-encoding"), "");
    EXPECT_EQ(api.Header("etag"), "");
    EXPECT_EQ(api.Header("vary"), "");
}

TEST_F(PageCodingTest, AFolderWithoutGzipCopiesIsServedAsItIs) {
    const HostProcess::Answer css = Gzipped("/style.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.Header("content-encoding"), "");
    EXPECT_EQ(css.text, "p { color: red }");
    // It may get a copy later: the answer varies with Accept-Encoding all the same.
    EXPECT_EQ(css.Header("vary"), "Accept-Encoding");
    // A file that is not text is never sent as its copy, and doesn't vary.
    const HostProcess::Answer data = Gzipped("/data.bin");
    EXPECT_EQ(data.text, "raw bytes");
    EXPECT_EQ(data.Header("content-encoding"), "");
    EXPECT_EQ(data.Header("vary"), "");
    // A copy asked for by its own name is a file of its own.
    const HostProcess::Answer copy = Gzipped("/app.js.gz");
    EXPECT_EQ(copy.status, 200);
    EXPECT_EQ(copy.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(copy.Header("content-encoding"), "");
    EXPECT_EQ(copy.text, ReadFile("/www/app.js.gz"));
}

TEST_F(PageCodingTest, AGzipCopyThatIsNotOfTheFileAsItIsNowIsNeverSent) {
    const std::string good = ReadFile("/www/app.js.gz");
    ASSERT_EQ(Gzipped("/app.js").Header("content-encoding"), "gzip");
    struct Case {
        const char* what;
        std::string script;  // app.js
        int copyAge;         // seconds added to the copy's time after the file's
        bool gzip;
    };
    const std::string longer = std::string(kScript) + "// changed\n";
    const std::string sameSize = std::string(kScript).replace(7, 5, "let  ");
    const Case cases[] = {
        {"a copy as new as its file", kScript, 0, true},
        {"a copy newer than its file", kScript, 5, true},
        {"a copy older than its file", kScript, -5, false},
        {"a file changed since, to another size", longer, 5, false},
        {"a file changed since, to the same size", sameSize, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("/www/app.js", c.script);
        WriteFile("/www/app.js.gz", good);
        struct stat file;
        ASSERT_EQ(stat(At("/www/app.js").c_str(), &file), 0);
        timespec times[2] = {file.st_atim, file.st_mtim};
        times[1].tv_sec += c.copyAge;
        ASSERT_EQ(utimensat(AT_FDCWD, At("/www/app.js.gz").c_str(), times, 0), 0);
        const HostProcess::Answer answer = Gzipped("/app.js");
        EXPECT_EQ(answer.Header("content-encoding"), c.gzip ? "gzip" : "");
        EXPECT_EQ(answer.text, c.gzip ? good : c.script);
    }

    WriteFile("/www/app.js", kScript);
    Age("/www/app.js", -10);
    // A copy that is a link, even to a good copy, or that is no gzip stream, is not sent.
    WriteFile("/www/good.gz", good);
    ASSERT_EQ(unlink(At("/www/app.js.gz").c_str()), 0);
    ASSERT_EQ(symlink("good.gz", At("/www/app.js.gz").c_str()), 0);
    EXPECT_EQ(Gzipped("/app.js").text, kScript);
    ASSERT_EQ(unlink(At("/www/app.js.gz").c_str()), 0);
    std::string notGzip = good;
    notGzip[0] = 'x';
    WriteFile("/www/app.js.gz", notGzip);
    EXPECT_EQ(Gzipped("/app.js").text, kScript);
    ASSERT_EQ(unlink(At("/www/app.js.gz").c_str()), 0);
    ASSERT_EQ(mkdir(At("/www/app.js.gz").c_str(), 0755), 0);
    EXPECT_EQ(Gzipped("/app.js").text, kScript);
}

TEST_F(PageCodingTest, AnswersNotModifiedToTheValidatorsOfTheEncodingSent) {
    const HostProcess::Answer plain = host_->Get("/app.js");
    const HostProcess::Answer gzip = Gzipped("/app.js");
    const std::string tag = plain.Header("etag");
    const std::string gzipTag = gzip.Header("etag");
    const std::string modified = plain.Header("last-modified");
    ASSERT_FALSE(tag.empty());
    ASSERT_FALSE(modified.empty());
    EXPECT_EQ(modified.substr(modified.size() - 4), " GMT");
    ASSERT_EQ(gzip.Header("content-encoding"), "gzip");

    // "Sat, 02 Jan 2027 15:26:02 GMT" in the two older forms that clients may still send.
    const std::string day = modified.substr(0, 3);
    const std::string date = modified.substr(5, 2);
    const std::string month = modified.substr(8, 3);
    const std::string year = modified.substr(12, 4);
    const std::string time = modified.substr(17, 8);
    const std::string rfc850 =
        day + "day, " + date + "-" + month + "-" + year.substr(2) + " " + time + " GMT";
    const std::string asctime = day + " " + month + " " +
                                (date[0] == '0' ? " " + date.substr(1) : date) + " " + time + " " +
                                year;
    struct Case {
        const char* what;
        Headers headers;
        int status;
    };
    const Case cases[] = {
        {"its tag", {{"If-None-Match", tag}}, 304},
        {"its tag, weak", {{"If-None-Match", "W/" + tag}}, 304},
        {"its tag in a list", {{"If-None-Match", "\"other\", " + tag}}, 304},
        {"any tag", {{"If-None-Match", "*"}}, 304},
        {"another tag", {{"If-None-Match", "\"other\""}}, 200},
        {"the tag of the other encoding", {{"If-None-Match", gzipTag}}, 200},
        {"the gzip tag, taking gzip",
         {{"If-None-Match", gzipTag}, {"Accept-Encoding", "gzip"}},
         304},
        {"the plain tag, taking gzip", {{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}}, 200},
        {"a malformed list", {{"If-None-Match", "garbage"}}, 200},
        {"its time", {{"If-Modified-Since", modified}}, 304},
        {"its time, RFC 850", {{"If-Modified-Since", rfc850}}, 304},
        {"its time, asctime", {{"If-Modified-Since", asctime}}, 304},
        {"a later time", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 200},
        {"an earlier time", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
        {"no date", {{"If-Modified-Since", "yesterday"}}, 200},
        {"its time, not GMT",
         {{"If-Modified-Since", modified.substr(0, modified.size() - 3) + "UTC"}},
         200},
        {"its time with another tag",
         {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}},
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostProcess::Answer answer = host_->Get("/app.js", c.headers);
        EXPECT_EQ(answer.status, c.status);
        const bool gzipped = answer.Header("content-encoding") == "gzip";
        EXPECT_EQ(answer.Header("etag"), gzipped ? gzipTag : tag);
        EXPECT_EQ(answer.Header("vary"), "Accept-Encoding");
        EXPECT_EQ(answer.Header("cache-control"), "no-cache");
        EXPECT_EQ(answer.Header("last-modified"),
                  gzipped ? gzip.Header("last-modified") : modified);
        EXPECT_EQ(answer.text, c.status == 304 ? "" : (gzipped ? gzip.text : plain.text));
        // What a 200 would carry, not the empty 304's.
        EXPECT_EQ(answer.Header("content-length"),
                  std::to_string((gzipped ? gzip : plain).text.size()));
    }
    const HostProcess::Answer head = host_->Send("HEAD", "/app.js", "", {{"If-None-Match", tag}});
    EXPECT_EQ(head.status, 304);

    // Nothing follows a 304's header: the next answer on the connection comes whole.
    const std::string request = "GET /app.js HTTP/1.1\r\nHost: " + host_->HostHeader() +
                                "\r\nIf-None-Match: " + tag + "\r\n\r\n";
    const int fd = Connect(host_->Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request + request + "GET /style.css HTTP/1.1\r\nHost: " +
                                host_->HostHeader() + "\r\nConnection: close\r\n\r\n"));
    const std::string answers = ReadAnswers(fd, std::chrono::seconds(5), 3);
    close(fd);
    EXPECT_EQ(Statuses(answers), (std::vector<int>{304, 304, 200})) << answers;
    EXPECT_EQ(answers.substr(answers.size() - 16), "p { color: red }");

    // Changed, the file has another tag, and the old one gets it whole.
    WriteFile("/www/app.js", "export const answer = 43;\n");
    const HostProcess::Answer changed = host_->Get("/app.js", {{"If-None-Match", tag}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.Header("etag"), tag);
    EXPECT_EQ(changed.text, "export const answer = 43;\n");
}

}  // namespace
