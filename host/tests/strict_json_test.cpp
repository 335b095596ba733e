// Strict JSON against the real host: what a POST body or a query value may hold, the 400 and
// its message for what it may not, and texts that reach the module whole, never cut.
#include <string>

#include "running_host.h"

namespace {

using namespace std::string_literals;

// The columns expected in the body tests are counted through this text. It is 45 characters long,
// so after the opening brace the next character stands at column 47. A call closed there ends at
// column 47, and whatever follows it starts at column 48. Changing this text moves those numbers.
constexpr char kEcho[] = R"("api":"Test.Fake","version":1,"method":"echo")";
// Ends where the value begins: a test appends the value already percent-encoded, and may go on
// with "&" and further parameters.
constexpr char kEchoQuery[] = "/webapi?api=Test.Fake&version=1&method=echo&text=";

class StrictJsonTest : public RunningHostTest {
protected:
    void SetUp() override {
        RunningHostTest::SetUp();
        StartHost(WithFakeModule());
    }
    // An echo call whose params.text is the JSON text.
    HostProcess::Answer EchoBody(const std::string& text) const {
        // The text is pasted in as it stands, so the caller writes its quotes and escapes too.
        // That lets a test send a spelling that a JSON writer would have normalized.
        return host_->Post("{"s + kEcho + R"(,"params":{"text":)" + text + "}}");
    }
};

TEST_F(StrictJsonTest, ABodyThatIsNotStrictJsonIsRefusedSayingWhatAndWhere) {
    struct Case {
        const char* name;
        // A std::string and not a const char*, because two of the bodies hold a NUL byte, where a
        // C string would end. Their literals need the s suffix for the same reason.
        std::string body;
        const char* says;  // after "the body is not strict JSON: "
    };
    const std::string call = "{"s + kEcho + "}";
    const Case cases[] = {
        {"a comment after the value", call + " // why",
         "a comment at line 1, column 49: JSON has none"},
        {"a comment inside", "{"s + kEcho + "/* x */}",
         "a comment at line 1, column 47: JSON has none"},
        {"text after the value", call + "\n{}",
         "extra non-whitespace after JSON value at line 2, column 1"},
        {"text after a NUL byte", call + "\0{\"method\":\"x\"}"s,
         "a NUL byte at line 1, column 48"},
        {"a NUL byte in a text", "{"s + kEcho + ",\"params\":{\"text\":\"a\0b\"}}"s,
         "a NUL byte at line 1, column 67"},
        {"a duplicate key", "{"s + kEcho + R"(,"method":"silent"})",
         "duplicate key: 'method' at line 1, column 48"},
        {"\\u0000 in a text", "{"s + kEcho + R"(,"params":{"text":"ab\u0000cd"}})",
         "U+0000 (\\u0000) in a text at line 1, column 68: no text here may hold it"},
        {"a lone high surrogate", "{"s + kEcho + R"(,"params":{"text":"\ud83d"}})",
         "a lone surrogate \\ud83d at line 1, column 66: a high surrogate must be followed by a "
         "low one"},
        {"a lone low surrogate", "{"s + kEcho + R"(,"params":{"text":"\ude00x"}})",
         "a lone surrogate \\ude00 at line 1, column 66: a low surrogate must follow a high one"},
        {"raw bytes that are not UTF-8", "{"s + kEcho + ",\"params\":{\"text\":\"\xc0\xaf\"}}",
         "a byte that is not UTF-8 (0xC0) at line 1, column 66"},
        {"a raw control character", "{"s + kEcho + ",\"params\":{\"text\":\"a\x01\"}}",
         "a control character (0x01) in a text at line 1, column 67: it must be written as an "
         "escape, as \\u0001"},
        {"a number with a leading zero", "{"s + kEcho + R"(,"params":{"number":012}})",
         "a malformed number \"012\" at line 1, column 67"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostProcess::Answer answer = host_->Post(c.body);
        EXPECT_EQ(answer.status, 400) << answer.text;
        EXPECT_EQ(answer.body["error"]["message"].asString(),
                  "the body is not strict JSON: "s + c.says);
    }
    EXPECT_EQ(host_->Post(call).status, 200) << "and it goes on serving";
}

TEST_F(StrictJsonTest, AQueryValueWithANulByteOrBrokenTextIsRefused) {
    struct Case {
        const char* name;
        // A C string will do here: a NUL byte travels as %00 and only appears when the host
        // decodes the query.
        const char* value;  // of text, as it goes in the query
        const char* says;
    };
    // Positions count from 1 in the decoded value, not in the URL: in "ab%00cd" the NUL is byte 3.
    // A raw byte that is refused is given by its byte. A value that is a quoted JSON text is
    // checked as JSON too, so its bad escapes are given by line and column, the opening quote
    // being column 1.
    const Case cases[] = {
        {"a NUL byte", "ab%00cd", "the value of \"text\" in the query has a NUL byte at byte 3"},
        {"bytes that are not UTF-8", "%C0%AF",
         "the value of \"text\" in the query has a byte that is not UTF-8 (0xC0) at byte 1"},
        {"a JSON text with \\u0000", "%22ab%5Cu0000%22",
         "the value of \"text\" in the query: U+0000 (\\u0000) in a text at line 1, column 4: no "
         "text here may hold it"},
        {"a JSON text with a lone surrogate", "%22%5Cud800%22",
         "the value of \"text\" in the query: a lone surrogate \\ud800 at line 1, column 2: a high "
         "surrogate must be followed by a low one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostProcess::Answer answer = host_->Get(kEchoQuery + std::string(c.value));
        EXPECT_EQ(answer.status, 400) << answer.text;
        EXPECT_EQ(answer.body["error"]["message"].asString(), c.says);
    }
    // Names are checked as values are. The message gives only the position, without repeating the
    // broken name.
    const HostProcess::Answer named = host_->Get(kEchoQuery + "x&na%00me=1"s);
    EXPECT_EQ(named.status, 400);
    EXPECT_EQ(named.body["error"]["message"].asString(),
              "a name in the query has a NUL byte at byte 3");
}

TEST_F(StrictJsonTest, TextsReachTheModuleWhole) {
    struct Case {
        const char* name;
        std::string json;    // params.text in a POST body
        const char* answer;  // of the echo, whole
    };
    const Case cases[] = {
        {"escapes", R"("a\"\\\/\b\f\n\r\t\u0001")",
         R"({"data":{"text":"a\"\\/\b\f\n\r\t\u0001"},"success":true})"},
        {"a surrogate pair", R"("\ud83d\ude00!")",
         R"({"data":{"text":"\ud83d\ude00!"},"success":true})"},
        {"raw UTF-8", "\"\xc3\xa9\xe2\x82\xac\"",
         R"({"data":{"text":"\u00e9\u20ac"},"success":true})"},
        {"what looks like a comment, in a text", R"("/* no */ // no")",
         R"({"data":{"text":"/* no */ // no"},"success":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostProcess::Answer answer = EchoBody(c.json);
        EXPECT_EQ(answer.status, 200) << answer.text;
        // Compares the raw answer with its final newline, not the parsed body, so that a text cut
        // short or spelled differently shows up.
        EXPECT_EQ(answer.text, std::string(c.answer) + "\n");
    }
    // A query value that is not strict JSON is its text, as it came.
    for (const auto& [value, text] : {std::pair{"01", "01"}, std::pair{"true%2F%2Fx", "true//x"},
                                      std::pair{"a%5Cu0000", "a\\\\u0000"}}) {
        // None of these values parses as strict JSON: 01 has a leading zero, and true//x has text
        // after the value. In the third, the backslash and u0000 are six ordinary characters and
        // no NUL, so it is let through, and the answer doubles its backslash.
        SCOPED_TRACE(value);
        const HostProcess::Answer answer = host_->Get(kEchoQuery + std::string(value));
        EXPECT_EQ(answer.status, 200) << answer.text;
        EXPECT_EQ(answer.text, R"({"data":{"text":")"s + text + R"("},"success":true})" + "\n");
    }
}

}  // namespace
