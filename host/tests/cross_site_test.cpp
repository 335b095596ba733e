// webapi-host and other web sites: a request must name this host (DNS rebinding), with any port
// or none, a browser's request for another origin or site is refused, and a POST must be JSON, so
// that neither a form nor a no-cors request of another site reaches a module. Clients that send no
// Origin and no Sec-Fetch-Site, as curl, pass. Every answer carries the security headers.
#include "running_host.h"

namespace {

// Serves as the witness of a set that took effect: the loop deletes it before each request, so if
// it is there after a refusal, the request reached the module.
constexpr char kStore[] = "/etc/vexa/ipv6tunnel.conf";
// Given to the host in lower case; one case asks for it as "NAS.example", so the match must ignore
// case.
constexpr char kAllowed[] = "nas.example";
// Sought in the raw text of the answer, so it depends on the JSON being written without a space
// after the colon.
constexpr char kOk[] = "\"success\":true";
// A set sent as a plain GET: the kind of request that another site can cause with no more than an
// image's address, so the Content-Type rule can't stop it and the Host and Sec-Fetch-Site checks
// must.
const std::string kSetQuery =
    "/webapi?api=VEXA.Core.Network.IPv6Tunnel&version=1&method=set&tunnel_enable=true";
const std::string kGetBody = R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"get"})";
// Carries parameters in the body, so a refused POST that got through would change the tunnel's
// settings and not just read them.
const std::string kSetBody = R"({"api":"VEXA.Core.Network.IPv6Tunnel","version":1,"method":"set",)"
                             R"("params":{"tunnel_enable":true,"tunnel_password":"stolen"}})";

class CrossSiteTest : public RunningHostTest {
protected:
    // The host starts with one extra name, beside the loopback address and localhost that the
    // cases also use. All cases share this one host, so the loop has to reset its state between
    // them.
    void SetUp() override {
        RunningHostTest::SetUp();
        StartHost({"--allow-host", kAllowed});
    }
};

// Runs one table of requests against the running host. Each case resets the tunnel, sends one
// request, then checks the status, a piece of the answer, that a refusal left no trace, and the
// headers.
TEST_F(CrossSiteTest, ForeignHostsOriginsSitesAndTypesAreRefusedAndCurlPasses) {
    // The port is known only once the host runs, so the table is built here and not as a constant
    // beside the bodies above.
    const std::string port = std::to_string(host_->Port());
    // The origin a browser would send for the page when it is opened by address: scheme, host and
    // port together.
    const std::string self = "http://127.0.0.1:" + port;
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::string body;
        // The Content-Type; empty where the case sends none, which a POST to the API is refused
        // for with 415.
        std::string type;
        Headers headers;
        // The refusals tell which check stopped the request: 421 for the Host, 403 for the Origin
        // or Sec-Fetch-Site, 415 for a POST's type.
        int status;
        // A substring of the raw answer. Quotes inside a JSON message arrive escaped, which is why
        // the foreign Host case looks for a backslash before the quote.
        const char* says;  // in the answer
    };
    const Case cases[] = {
        // What curl sends: no Origin, no Sec-Fetch-Site.
        {"curl GET", "GET", kSetQuery, "", "", {}, 200, kOk},
        {"curl POST", "POST", "/webapi", kSetBody, "application/json", {}, 200, kOk},
        {"curl POST with a charset",
         "POST",
         "/webapi",
         kGetBody,
         "Application/JSON; charset=utf-8",
         {},
         200,
         kOk},
        {"curl by localhost", "GET", kSetQuery, "", "", {{"Host", "localhost:" + port}}, 200, kOk},
        {"an allowed name", "GET", kSetQuery, "", "", {{"Host", "NAS.example:" + port}}, 200, kOk},
        // What the page itself sends.
        {"the page's own POST",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}},
         200,
         kOk},
        {"the page typed in", "GET", "/", "", "", {{"Sec-Fetch-Site", "none"}}, 200, "<title>"},
        // DNS rebinding: another site's name resolving to this host.
        {"a foreign Host",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "evil.example:" + port}},
         421,
         "does not serve \\\"evil.example:"},
        {"a foreign Host for the page",
         "GET",
         "/",
         "",
         "",
         {{"Host", "evil.example:" + port}},
         421,
         "see --allow-host"},
        {"a foreign Host without a port",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "evil.example"}},
         421,
         "does not serve"},
        {"a foreign Host on our port's neighbour",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "evil.example:" + std::to_string(host_->Port() + 1)}},
         421,
         "does not serve"},
        {"an empty Host", "GET", kSetQuery, "", "", {{"Host", ""}}, 421, "does not serve"},
        {"our address with a port past 65535",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "127.0.0.1:65536"}},
         421,
         "does not serve"},
        {"our address with a port that is no number",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "127.0.0.1:8x"}},
         421,
         "does not serve"},
        // Our names with any port or none, as a port forward or a reverse proxy has them.
        {"the address without the port",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "127.0.0.1"}},
         200,
         kOk},
        {"the address with another port",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "127.0.0.1:" + std::to_string(host_->Port() + 1)}},
         200,
         kOk},
        {"the address with an empty port",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "127.0.0.1:"}},
         200,
         kOk},
        {"localhost without the port", "GET", kSetQuery, "", "", {{"Host", "localhost"}}, 200, kOk},
        {"an allowed name behind a port forward",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Host", "nas.example:443"}},
         200,
         kOk},
        {"the page's own POST behind a port forward",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Host", "nas.example:8443"},
          {"Origin", "http://nas.example:8443"},
          {"Sec-Fetch-Site", "same-origin"}},
         200,
         kOk},
        {"the page's own POST behind a proxy, without a port",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Host", "nas.example"}, {"Origin", "http://nas.example"}},
         200,
         kOk},
        // The Origin is as exact as ever: the scheme and the Host as given.
        {"an Origin without the Host's port",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Host", "nas.example:8443"}, {"Origin", "http://nas.example"}},
         403,
         "another origin"},
        {"an Origin with another port than the Host's",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Host", "nas.example:8443"}, {"Origin", "http://nas.example:9443"}},
         403,
         "another origin"},
        {"an Origin with a port that the Host leaves out",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Host", "nas.example"}, {"Origin", "http://nas.example:80"}},
         403,
         "another origin"},
        // Another origin, as a browser tells it.
        {"a foreign Origin",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Origin", "http://evil.example"}},
         403,
         "another origin"},
        {"a null Origin",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Origin", "null"}},
         403,
         "another origin"},
        {"another scheme",
         "POST",
         "/webapi",
         kSetBody,
         "application/json",
         {{"Origin", "https://127.0.0.1:" + port}},
         403,
         "another origin"},
        {"an image of another site",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         "another site"},
        {"a sibling site",
         "GET",
         kSetQuery,
         "",
         "",
         {{"Sec-Fetch-Site", "same-site"}},
         403,
         "another site"},
        {"another site framing the page",
         "GET",
         "/",
         "",
         "",
         {{"Sec-Fetch-Site", "cross-site"}},
         403,
         "another site"},
        // Forms and no-cors POSTs can't send JSON.
        {"a text/plain POST",
         "POST",
         "/webapi",
         kSetBody,
         "text/plain",
         {},
         415,
         "application/json"},
        {"a form POST",
         "POST",
         "/webapi",
         "api=VEXA.Core.Network.IPv6Tunnel",
         "application/x-www-form-urlencoded",
         {},
         415,
         "application/json"},
        {"a multipart POST",
         "POST",
         "/webapi",
         kSetBody,
         "multipart/form-data; boundary=x",
         {},
         415,
         "application/json"},
        {"a POST without a type", "POST", "/webapi", kSetBody, "", {}, 415, "application/json"},
        {"a type that only begins as JSON",
         "POST",
         "/webapi",
         kSetBody,
         "application/jsonp",
         {},
         415,
         "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with the tunnel off, so that a set that got through is seen.
        ASSERT_EQ(host_
                      ->Call("set",
                             [] {
                                 // Built in a lambda called on the spot, so that the whole reset
                                 // stays one expression inside the assertion.
                                 Json::Value off(Json::objectValue);
                                 off["tunnel_enable"] = false;
                                 return off;
                             }())
                      .status,
                  200);
        // Must come after the reset, which is a set itself and may write the store; removed
        // earlier, the file could be back and a proper refusal would look like an applied set. The
        // result is ignored, as there may be no file to remove.
        std::remove(At(kStore).c_str());
        const HostProcess::Answer answer =
            host_->Send(c.method, c.target, c.body, c.headers, c.type);
        // These checks don't end the loop, so one wrong case still lets the later ones run; only a
        // failed reset does, since later results would then mean nothing.
        EXPECT_EQ(answer.status, c.status) << answer.text;
        EXPECT_NE(answer.text.find(c.says), std::string::npos) << answer.text;
        // Only refusals are read as JSON here, because a 200 may be the HTML page. A refusal is
        // JSON even when the page was asked for, and repeats the HTTP status as its error code.
        if (c.status != 200) {
            EXPECT_EQ(answer.body["error"]["code"].asInt(), c.status);
            EXPECT_FALSE(Exists(kStore)) << "a refused set was applied";
        }
        // Outside the branch above on purpose: refusals, API answers and the page must all carry
        // these three headers.
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(answer.Header("referrer-policy"), "no-referrer");
        // Compared whole, so any change to the policy must be made here too. Its frame-ancestors
        // part tells the browser not to show the page in a frame, beside the refusal of a
        // cross-site request for it.
        EXPECT_EQ(answer.Header("content-security-policy"),
                  "default-src 'self'; frame-ancestors 'none'");
        // rfind from position 0 can match only at the start, so this means "begins with /webapi?":
        // kSetQuery gives 0 and counts as an API call, while "/" gives npos and its caching is
        // left unchecked.
        if (c.target == "/webapi" || c.target.rfind("/webapi?", 0) == 0) {
            EXPECT_EQ(answer.Header("cache-control"), "no-store");
        }
    }
}

}  // namespace
