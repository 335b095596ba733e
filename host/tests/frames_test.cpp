// The frames between the host and a module's process: each kind comes back as it went, several
// in one read, a frame cut short waits for its rest, and what is malformed is refused.
#include "modules/frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "socket_pair.h"

namespace {

// Put appends the three frames to one string, which crosses a socket pair in a single write.
// Reader then hands them back one at a time through Next, in the order they were put, and the Take
// function of each kind decodes what Next returned.
TEST(Frames, EachKindComesBackAsItWentSeveralInOneRead) {
    frames::Hello hello;
    hello.ok = true;
    hello.rows = {{"Test.Fake", 1, "get", 7}, {"Test.Fake", 2, "set", 8}};
    // Hello carries only two rows, yet row 3 is expected back intact: a call is decoded without
    // being checked against an earlier hello.
    const frames::Call call{42, 3, true, R"({"ms":5})"};
    const frames::Answer answer{42, 503, "host error", "a line", R"({"success":false})"};
    std::string out;
    frames::Put(out, hello);
    frames::Put(out, call);
    frames::Put(out, answer);
    Pair pair;
    ASSERT_TRUE(frames::WriteAll(pair.fd[0], out));
    frames::Reader reader;
    ASSERT_TRUE(reader.ReadFrom(pair.fd[1]));
    const auto first = reader.Next();
    ASSERT_TRUE(first);
    const std::optional<frames::Hello> gotHello = frames::TakeHello(*first);
    ASSERT_TRUE(gotHello);
    EXPECT_TRUE(gotHello->ok);
    EXPECT_TRUE(gotHello->rows == hello.rows);
    const auto second = reader.Next();
    ASSERT_TRUE(second);
    const std::optional<frames::Call> gotCall = frames::TakeCall(*second);
    ASSERT_TRUE(gotCall);
    EXPECT_EQ(gotCall->id, 42u);
    EXPECT_EQ(gotCall->row, 3u);
    EXPECT_TRUE(gotCall->shared);
    EXPECT_EQ(gotCall->params, call.params);
    const auto third = reader.Next();
    ASSERT_TRUE(third);
    const std::optional<frames::Answer> gotAnswer = frames::TakeAnswer(*third);
    ASSERT_TRUE(gotAnswer);
    EXPECT_EQ(gotAnswer->status, 503);
    EXPECT_EQ(gotAnswer->outcome, "host error");
    EXPECT_EQ(gotAnswer->log, "a line");
    EXPECT_EQ(gotAnswer->body, answer.body);
    // With the three frames taken, no stray bytes may pass for a fourth.
    EXPECT_FALSE(reader.Next());
}

TEST(Frames, AFrameCutShortWaitsForItsRest) {
    std::string out;
    frames::Put(out, frames::Call{1, 0, false, std::string(100000, 'x')});
    Pair pair;
    frames::Reader reader;
    // Ten bytes are the four of the length and the first six of the payload, so the reader knows
    // the size but can't complete the frame.
    ASSERT_TRUE(frames::WriteAll(pair.fd[0], out.substr(0, 10)));
    ASSERT_TRUE(reader.ReadFrom(pair.fd[1]));
    EXPECT_FALSE(reader.Next());
    // The rest, from a thread of its own: more than a socket's buffer takes at once.
    std::thread writer([&] { frames::WriteAll(pair.fd[0], out.substr(10)); });
    std::optional<std::string_view> whole;
    // Stops at the first whole frame, so no further read comes between Next and the use of its
    // view below.
    while (!whole && reader.ReadFrom(pair.fd[1])) {
        whole = reader.Next();
    }
    // Joined before the next ASSERT, which returns on failure: destroying a thread that is still
    // joinable would end the whole test process.
    writer.join();
    ASSERT_TRUE(whole);
    EXPECT_EQ(frames::TakeCall(*whole)->params.size(), 100000u);
}

TEST(Frames, WhatIsMalformedIsRefused) {
    std::string answer;
    frames::Put(answer, frames::Answer{1, 200, "ok", "", "{}"});
    // The Take functions expect a payload without its length, as Next returns it.
    const std::string payload = answer.substr(sizeof(uint32_t));
    std::string badStatus = payload;
    const uint16_t status = 99;
    // The status follows the eight-byte id, so this overwrites bytes 8 and 9, turning 200 into 99.
    memcpy(&badStatus[sizeof(uint64_t)], &status, sizeof status);
    std::string hello;
    frames::Hello rows;
    rows.ok = true;
    rows.rows = {{"A", 1, "get", 1}};
    frames::Put(hello, rows);
    const std::string helloPayload = hello.substr(sizeof(uint32_t));
    struct Case {
        const char* name;
        bool refused;
    };
    // Each refusal is worked out here; the loop only reports it. Nine bytes of an answer hold the
    // id and half of the status. The two hello cases, one byte short and one byte over, pin its
    // length exactly.
    const Case cases[] = {
        {"an answer cut short", !frames::TakeAnswer(payload.substr(0, 9))},
        {"an answer with a status below 200", !frames::TakeAnswer(badStatus)},
        {"a call shorter than its fields", !frames::TakeCall(std::string(5, '\0'))},
        {"a hello cut short", !frames::TakeHello(helloPayload.substr(0, helloPayload.size() - 1))},
        {"a hello with bytes after its rows", !frames::TakeHello(helloPayload + "x")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.refused) << c.name;
    }
    // Shows that the refused answers fail because of their changes, not because the payload was
    // bad from the start.
    EXPECT_TRUE(frames::TakeAnswer(payload)) << "the frame itself is good";
}

TEST(Frames, AFrameOverTheLimitEndsTheReading) {
    Pair pair;
    // Only the length is sent, with no payload after it, so the refusal has to come from the
    // number alone.
    const uint32_t length = frames::kMaxFrame + 1;
    ASSERT_TRUE(frames::WriteAll(
        pair.fd[0], std::string(reinterpret_cast<const char*>(&length), sizeof length)));
    frames::Reader reader;
    ASSERT_TRUE(reader.ReadFrom(pair.fd[1]));
    EXPECT_FALSE(reader.Next());
    // Next is also empty for an unfinished frame; Oversized tells the two apart.
    EXPECT_TRUE(reader.Oversized());
    // A read loop like the one above therefore ends instead of waiting for a frame that is never
    // accepted.
    EXPECT_FALSE(reader.ReadFrom(pair.fd[1]));
}

}  // namespace
