// The access line as written: every field, padded and escaped, and secrets left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/access_line.h"
#include "http/access_log.h"

namespace {

using namespace std::chrono_literals;

// The baseline that the cases start from: each one changes a few fields and leaves the rest as set
// here, so a difference in the line comes from those fields.
AccessRecord Record() {
    AccessRecord record;
    // 2026-01-02T03:04:05.006Z
    record.start = std::chrono::system_clock::time_point(1767323045006ms);
    record.client = {boost::asio::ip::make_address("127.0.0.1"), 51234};
    record.listener = "127.0.0.1:8460";
    record.method = "GET";
    record.target = "/webapi?api=A&method=get";
    record.status = 200;
    record.bytes = 312;
    // Shown in milliseconds rounded to one decimal: 1260 us is 1.26 ms, written as 1.3ms.
    record.took = 1260us;
    record.note = "A get ok";
    return record;
}

TEST(AccessLineTest, WritesEveryFieldOfTheRecord) {
    struct Case {
        const char* what;
        // A plain function pointer, so the cases' lambdas can't capture anything; they work on the
        // record passed in alone.
        void (*change)(AccessRecord&);
        const char* line;
    };
    const Case cases[] = {
        {"as it came", [](AccessRecord&) {},
         "2026-01-02T03:04:05.006Z 127.0.0.1:51234 127.0.0.1:8460 GET /webapi?api=A&method=get "
         "200 312 1.3ms A get ok"},
        {"not answered, nothing known, no time",
         [](AccessRecord& r) {
             // Without a status the line says "aborted"; an empty method, target or note becomes
             // "-", so the fields keep their places, while zero bytes and zero time are still
             // written as numbers.
             r.status.reset();
             r.method.clear();
             r.target.clear();
             r.note.clear();
             r.bytes = 0;
             r.took = {};
         },
         "2026-01-02T03:04:05.006Z 127.0.0.1:51234 127.0.0.1:8460 - - aborted 0 0.0ms -"},
        {"from an address with zeros and wide bytes",
         [](AccessRecord& r) {
             r.client = {boost::asio::ip::make_address("10.0.255.1"), 65535};
         },
         "2026-01-02T03:04:05.006Z 10.0.255.1:65535 127.0.0.1:8460 GET /webapi?api=A&method=get "
         "200 312 1.3ms A get ok"},
        {"a slow call over IPv6, at a whole second",
         [](AccessRecord& r) {
             // An IPv6 address stands in brackets, which keeps its colons apart from the one
             // before the port.
             r.client = {boost::asio::ip::make_address("::1"), 8};
             r.start = std::chrono::system_clock::time_point(1767323045000ms);
             r.took = 12345678us;
         },
         "2026-01-02T03:04:05.000Z [::1]:8 127.0.0.1:8460 GET /webapi?api=A&method=get 200 312 "
         "12345.7ms A get ok"},
        {"control bytes escaped",
         [](AccessRecord& r) {
             r.method = "G\x01T";
             // A raw newline would split the record over two lines; it comes out as the four
             // characters \x0a.
             r.note = "a\nb";
         },
         "2026-01-02T03:04:05.006Z 127.0.0.1:51234 127.0.0.1:8460 G\\x01T "
         "/webapi?api=A&method=get 200 312 1.3ms a\\x0ab"},
        {"secrets left out, by any spelling of their names",
         [](AccessRecord& r) {
             // Names are matched without regard to case and after percent-decoding (%74 is "t", so
             // %74oken is token), yet shown as they came. "pa+ss" matches no secret name and keeps
             // its value.
             r.target = "/webapi?tunnel_PASSWORD=s3cret&%74oken=t&ApiKey=k&user=alice&pa+ss=x";
         },
         "2026-01-02T03:04:05.006Z 127.0.0.1:51234 127.0.0.1:8460 GET "
         "/webapi?tunnel_PASSWORD=***&%74oken=***&ApiKey=***&user=alice&pa+ss=x 200 312 1.3ms A "
         "get ok"},
    };
    for (const Case& c : cases) {
        // A fresh record per case, so no change carries over to the next.
        AccessRecord record = Record();
        c.change(record);
        EXPECT_EQ(AccessLine(record), c.line) << c.what;
    }
}

TEST(AccessLineTest, TheTimeFollowsTheClockAcrossSecondsAndDays) {
    // The date and time of a second are kept between lines: a new second, or a new day, must
    // show as such, and an earlier time again too.
    const std::pair<std::chrono::milliseconds, const char*> times[] = {
        {1767323045999ms, "2026-01-02T03:04:05.999Z"},
        {1767323046000ms, "2026-01-02T03:04:06.000Z"},
        {1767398399999ms, "2026-01-02T23:59:59.999Z"},
        {1767398400000ms, "2026-01-03T00:00:00.000Z"},
        {1767323045006ms, "2026-01-02T03:04:05.006Z"},
    };
    // The order of the table matters: neighbours one millisecond apart cross a second and then
    // midnight, and the last entry goes back to the first one's second after a later day was
    // formatted.
    for (const auto& [since, text] : times) {
        EXPECT_EQ(Rfc3339(std::chrono::system_clock::time_point(since)), text);
    }
}

TEST(AccessLineTest, EveryByteOutsidePrintableAsciiIsEscapedWhereverItStands) {
    // Each byte value at each place of a run longer than the eight bytes checked at once.
    constexpr size_t kRun = 19;
    // An int counter, since a char could never reach 256 and the loop would not end.
    for (int value = 0; value < 256; ++value) {
        const char byte = static_cast<char>(value);
        // Backslash, x, two hex digits and the terminating null.
        char escaped[5];
        snprintf(escaped, sizeof(escaped), "\\x%02x", value);
        // 0x20 to 0x7e stay as they are, the backslash included; 0x7f is already escaped.
        const std::string shown = value >= 0x20 && value < 0x7f ? std::string(1, byte) : escaped;
        // 19 is two groups of eight and three bytes over, so the byte stands at each place in a
        // group and in the remainder.
        for (size_t at = 0; at < kRun; ++at) {
            std::string text(kRun, 'a');
            text[at] = byte;
            const std::string expected =
                std::string(at, 'a') + shown + std::string(kRun - at - 1, 'a');
            ASSERT_EQ(Printable(text), expected) << "byte " << value << " at " << at;
        }
    }
    // The limit counts the text kept; the dots come on top of it.
    EXPECT_EQ(Printable("abcdefghij", 4), "abcd...");
    // The literal is split because a hex escape takes every hex digit that follows: "\x80ab" in
    // one piece would be read as a single escape.
    EXPECT_EQ(Printable(std::string("\x7f\x80"
                                    "ab\x1f"
                                    "cdefghijk\xff")),
              "\\x7f\\x80ab\\x1fcdefghijk\\xff");
}

TEST(AccessLineTest, ALongTargetIsCutAfterItsSecretsAreLeftOut) {
    // Cut where the line's limit falls: in plain text, within a redacted value, right at a
    // piece's end; the line shows the redacted target's first 400 bytes, as printable text.
    constexpr size_t kShown = 400;
    for (size_t padding : {390u, 395u, 396u, 397u, 398u, 399u, 400u, 401u}) {
        AccessRecord record = Record();
        // The slash counts towards the padding, so "?key=" starts at offset padding. With 390,
        // "?key=***&" ends at 399 and the control byte is the 400th; with 395 the cut falls right
        // after "="; with 401 it falls within the path.
        record.target = "/" + std::string(padding - 1, 'p') +
                        "?key=s3cret&\x01x=" + std::string(20, 'v') + "&token=t";
        const std::string line = AccessLine(record);
        // The spaces on both sides make the whole field match, so a target cut later or earlier
        // fails.
        const std::string expected = " " + Printable(RedactTarget(record.target), kShown) + " ";
        EXPECT_NE(line.find(expected), std::string::npos) << "padding " << padding << ": " << line;
        // Checked on its own, because the expected text comes from RedactTarget too and would
        // share its mistakes.
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

}  // namespace
