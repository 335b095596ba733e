// The call parser on its own: strict JSON in a POST body and in query values, and what it
// refuses, with the message that says what is wrong and where.
#include <gtest/gtest.h>

#include <string>

#include "api/call.h"
#include "api/json_text.h"

namespace {

using namespace std::string_literals;

// The three members without their braces, so that a case can close, extend or break the object
// itself. They take 36 characters, which the expected columns build on: "{" + kCall + "}" is 38
// long, so whatever follows it is at column 39.
constexpr char kCall[] = R"("api":"A","version":1,"method":"get")";

// A body whose params are {"v": <value>}.
std::string BodyWith(const std::string& value) {
    return "{"s + kCall + R"(,"params":{"v":)" + value + "}}";
}

// Lines and columns count from 1, and a position is that of the offending character or of the
// escape's backslash. For a text left open it is the opening quote: in {"api":"A that is column 8.
TEST(CallFromBody, RefusesWhatStrictJsonHasNotAndSaysWhere) {
    struct Case {
        const char* name;
        std::string body;
        const char* says;  // in the error, after "the body is not strict JSON: "
    };
    // Bodies with a NUL byte need the s suffix on their literal: it keeps the literal's full
    // length, where a conversion from const char* would stop at the NUL and test a shorter body.
    // The raw bytes cover distinct UTF-8 faults: C0 AF is an overlong "/", ED A0 80 is the
    // surrogate U+D800, and E2 82 lacks its third byte. 1e999 follows the number grammar but
    // overflows a double.
    const Case cases[] = {
        {"a comment after the value", "{"s + kCall + "}//x",
         "a comment at line 1, column 39: JSON has none"},
        {"a comment inside the object", "{"s + kCall + "/*x*/}", "a comment at line 1"},
        {"a comment before a member", "{/*x*/"s + kCall + "}",
         "a comment at line 1, column 2: JSON has none"},
        {"a comment on a line of its own", "{\n/* x */\n"s + kCall + "}", "at line 2, column 1"},
        {"a shell comment", "{\n# x\n"s + kCall + "}", "at line 2, column 1"},
        {"text after the value", "{"s + kCall + "} x", "extra non-whitespace after JSON value"},
        {"a second value", "{"s + kCall + "}{}", "extra non-whitespace"},
        {"a NUL byte after the value", "{"s + kCall + "}\0junk"s,
         "a NUL byte at line 1, column 39"},
        {"a NUL byte between members", "{\"api\":\"A\",\0"s + R"("version":1,"method":"get"})",
         "a NUL byte at line 1, column 12"},
        {"a NUL byte in a text", BodyWith("\"a\0b\""s), "a NUL byte"},
        {"a duplicate key", "{"s + kCall + R"(,"api":"B"})", "duplicate key: 'api'"},
        {"a duplicate key in params", BodyWith(R"({"a":1,"a":2})"), "duplicate key: 'a'"},
        {"\\u0000 in a text", BodyWith(R"("ab\u0000cd")"),
         "U+0000 (\\u0000) in a text at line 1, column 56: no text here may hold it"},
        {"\\u0000 in a key", "{"s + kCall + R"(,"params":{"a\u0000":1}})", "U+0000"},
        {"a lone high surrogate", BodyWith(R"("\ud800")"),
         "a lone surrogate \\ud800 at line 1, column 54: a high surrogate must be followed by a "
         "low one"},
        {"a high surrogate before a letter", BodyWith(R"("\ud800x")"),
         "a lone surrogate \\ud800 at"},
        {"two high surrogates", BodyWith(R"("\ud800\ud800")"), "a lone surrogate \\ud800 at"},
        {"a lone low surrogate", BodyWith(R"("\udc00")"),
         "a lone surrogate \\udc00 at line 1, column 54: a low surrogate must follow a high one"},
        {"a byte that is not UTF-8", BodyWith("\"a\xff\""), "a byte that is not UTF-8 (0xFF)"},
        {"an overlong encoding", BodyWith("\"\xc0\xaf\""), "a byte that is not UTF-8 (0xC0)"},
        {"a surrogate encoded raw", BodyWith("\"\xed\xa0\x80\""),
         "a byte that is not UTF-8 (0xED)"},
        {"a cut sequence", BodyWith("\"\xe2\x82\""), "not UTF-8"},
        {"a raw newline in a text", BodyWith("\"a\nb\""),
         "a control character (0x0A) in a text at line 1, column 55: it must be written as an "
         "escape, as \\u000a"},
        {"a raw tab in a text", BodyWith("\"a\tb\""), "a control character (0x09)"},
        {"an unknown escape", BodyWith(R"("\x41")"), "an unknown escape"},
        {"a short \\u escape", BodyWith(R"("\u12")"),
         "a \\u escape without four hexadecimal digits"},
        {"a text without its end", "{\"api\":\"A",
         "a text without its closing quote at line 1, column 8"},
        {"a leading zero", BodyWith("01"), "a malformed number \"01\""},
        {"a lone minus", BodyWith("-"), "a malformed number \"-\""},
        {"a point without digits", BodyWith("1."), "a malformed number \"1.\""},
        {"an exponent without digits", BodyWith("1e+"), "a malformed number \"1e+\""},
        {"a plus sign", BodyWith("+1"), "a malformed number \"+1\""},
        {"a point first", BodyWith(".5"), "a malformed number \".5\""},
        {"NaN", BodyWith("NaN"), "syntax error"},
        {"a number too big", BodyWith("1e999"), "is not a number"},
        {"a trailing comma", "{"s + kCall + ",}", "at line 1"},
        {"single quotes", "{'api':'A'}", "at line 1, column 2"},
        {"a bare word", BodyWith("nul"), "at line 1"},
        {"nested past the limit", BodyWith(std::string(2000, '[') + std::string(2000, ']')),
         "nested deeper than 1000 levels"},
        {"empty", "", "at line 1, column 1"},
        {"a byte order mark", "\xEF\xBB\xBF{"s + kCall + "}", "at line 1, column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiCall call;
        std::string error;
        EXPECT_FALSE(CallFromBody(c.body, call, error));
        // rfind with position 0 looks only at the start, so the prefix must open the message; the
        // case's own text may stand anywhere after it.
        EXPECT_EQ(error.rfind("the body is not strict JSON: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(CallFromBody, KeepsEveryTextWhole) {
    struct Case {
        const char* name;
        std::string json;  // the value of params.v
        std::string text;  // as it is kept
    };
    const Case cases[] = {
        {"escapes", R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
        {"a control character escaped", R"("\u0001\u001f")", "\x01\x1f"},
        {"a surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"raw UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"U+FFFD itself", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"},
        {"a slash in a text, as in a comment", R"("/* not a comment */ //")",
         "/* not a comment */ //"},
        {"the highest code point", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiCall call;
        std::string error;
        ASSERT_TRUE(CallFromBody(BodyWith(c.json), call, error)) << error;
        EXPECT_EQ(call.params["v"].asString(), c.text);
    }
    // Numbers as the grammar has them, and white space around the value.
    ApiCall call;
    std::string error;
    ASSERT_TRUE(CallFromBody(
        " \n{"s + kCall + R"(,"params":{"n":[0,-0,1.5,-2e3,3E+2,4e-1,-0.25]}} )" + "\n", call,
        error))
        << error;
    // All seven numbers must arrive, negative zero and signed exponents among them; index 3 is
    // -2e3.
    EXPECT_EQ(call.params["n"].size(), 7u);
    EXPECT_EQ(call.params["n"][3].asDouble(), -2000.0);
}

TEST(CallFromQuery, RefusesNulAndBrokenTextsAndTakesStrictJsonOnly) {
    struct Case {
        const char* name;
        const char* value;  // of parameter v, as it goes in the query
        const char* says;   // nullptr: taken
    };
    const Case cases[] = {
        {"a NUL byte", "ab%00cd", "the value of \"v\" in the query has a NUL byte at byte 3"},
        {"a NUL byte in JSON", "%22ab%00%22", "has a NUL byte at byte 4"},
        {"a byte that is not UTF-8", "a%FF", "has a byte that is not UTF-8 (0xFF) at byte 2"},
        {"a raw surrogate", "%ED%A0%80", "not UTF-8"},
        {"\\u0000 in a JSON text", "%22ab%5Cu0000%22",
         "the value of \"v\" in the query: U+0000 (\\u0000) in a text at line 1, column 4"},
        {"a lone surrogate in a JSON text", "%22%5Cud800%22",
         "the value of \"v\" in the query: a lone surrogate"},
        {"a JSON object with \\u0000 in a key", "%7B%22a%5Cu0000%22%3A1%7D", "U+0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiCall call;
        std::string error;
        // The value is appended as it stands, so the table must hold it percent-encoded already.
        EXPECT_FALSE(CallFromQuery("api=A&version=1&method=get&v="s + c.value, call, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // NUL is refused outside parameter values too: in the API's name, in the version and in a
    // parameter's name.
    for (const char* query : {"api=A%00&version=1&method=get", "api=A&version=1%00&method=get",
                              "api=A&version=1&method=get&v%00=1"}) {
        SCOPED_TRACE(query);
        ApiCall call;
        std::string error;
        EXPECT_FALSE(CallFromQuery(query, call, error));
        EXPECT_NE(error.find("a NUL byte"), std::string::npos) << error;
    }
}

// A query value needn't be JSON, so one that fails the strict grammar is no error but a string: 01
// for its leading zero, true//x for its comment, and the object with "a" twice for its duplicate
// key. The percent-decoding comes first, with "+" as a space.
TEST(CallFromQuery, AValueThatIsNotStrictJsonIsKeptAsItsText) {
    struct Case {
        const char* value;  // as it goes in the query
        Json::Value taken;
    };
    // The byte order mark is split from the 5 in its literal because a \x escape takes every
    // hexadecimal digit that follows, and would read \xBF5 as one.
    const Case cases[] = {
        {"true", Json::Value(true)},
        {"5", Json::Value(5)},
        {"%22quoted%22", Json::Value("quoted")},
        {"%5B1%2C2%5D",
         [] {
             // A lambda called on the spot, since a Json::Value array has to be filled by append.
             Json::Value list(Json::arrayValue);
             list.append(1);
             list.append(2);
             return list;
         }()},
        {"plain", Json::Value("plain")},
        {"01", Json::Value("01")},
        {"true//x", Json::Value("true//x")},
        {"%7B%22a%22%3A1%2C%22a%22%3A2%7D", Json::Value(R"({"a":1,"a":2})")},
        {"a+b%5Cu0000", Json::Value("a b\\u0000")},  // no JSON text: kept as it is
        {"%C3%A9", Json::Value("\xc3\xa9")},
        {"%EF%BB%BF5", Json::Value("\xEF\xBB\xBF"
                                   "5")},  // a byte order mark is kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ApiCall call;
        std::string error;
        ASSERT_TRUE(CallFromQuery("api=A&version=1&method=get&v="s + c.value, call, error))
            << error;
        // Json::Value compares types as well as contents, so 5 must have come as a number and 01
        // as a string.
        EXPECT_EQ(call.params["v"], c.taken);
    }
}

// An empty result means no fault. A bad sequence is named by its first byte: F4 90 80 80 would be
// U+110000, just past the last code point, and is reported at its F4. A lone continuation byte
// such as 80 is reported itself.
TEST(TextFault, NamesTheFirstFaultyByte) {
    EXPECT_EQ(TextFault(""), "");
    EXPECT_EQ(TextFault("plain \xc3\xa9 \xf0\x9f\x98\x80"), "");
    EXPECT_EQ(TextFault("ab\0"s), "a NUL byte at byte 3");
    EXPECT_EQ(TextFault("a\x80"), "a byte that is not UTF-8 (0x80) at byte 2");
    EXPECT_EQ(TextFault("\xf4\x90\x80\x80"), "a byte that is not UTF-8 (0xF4) at byte 1");
}

}  // namespace
