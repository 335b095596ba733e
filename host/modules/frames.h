// What the host and a module's process say to each other over their socket: frames, each a
// 32-bit length and that many bytes, so that one read or write carries as many as are ready.
// Both ends are the same program on the same machine: numbers go in the machine's own order.
//   hello  (the module's process, once loaded): ok, then its rows, or the reason it failed
//   call   (the host): the call's id, the row, shared or alone, the parameters as JSON text
//   answer (the module's process): the call's id, the HTTP status, the outcome for the access
//          line, a line for the log (may be empty), and the body
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/rows.h"

namespace frames {

// A frame longer than this ends the exchange: the other end is not what it should be.
constexpr uint32_t kMaxFrame = 256u << 20;

struct Hello {
    bool ok = false;
    std::string error;  // when not ok
    std::vector<ModuleRow> rows;
};

struct Call {
    uint64_t id = 0;
    uint32_t row = 0;
    bool shared = false;  // may run beside other shared calls
    std::string params;   // compact JSON text of an object
};

struct Answer {
    uint64_t id = 0;
    uint16_t status = 0;
    std::string outcome;  // e.g. "ok", "error 4314", "host error"
    std::string log;      // a line for the host's log, or empty
    std::string body;     // JSON text
};

// Each appends one whole frame to out.
void Put(std::string& out, const Hello& hello);
void Put(std::string& out, const Call& call);
void Put(std::string& out, const Answer& answer);

// Each reads one frame's payload; nothing when it is malformed (an answer: also when its status
// is not one of 200 to 599).
std::optional<Hello> TakeHello(std::string_view payload);
std::optional<Call> TakeCall(std::string_view payload);
std::optional<Answer> TakeAnswer(std::string_view payload);

// Bytes as they come from a socket, cut into frames.
class Reader {
public:
    // Reads what the socket fd has, once (it may block when fd does). False at the end of the
    // stream or on an error (errno tells, 0 at the end), or when a frame is over kMaxFrame.
    bool ReadFrom(int fd);
    // For a read made elsewhere (an asynchronous one): where the next bytes go, and how many
    // fit; then Took() with how many came.
    std::pair<char*, size_t> Room();
    void Took(size_t got) { end_ += got; }
    // The next whole frame's payload, valid until the next call of either; nothing when no
    // whole frame is here yet.
    std::optional<std::string_view> Next();
    // A frame over kMaxFrame came: nothing more is taken.
    bool Oversized() const { return oversized_; }

private:
    std::vector<char> buffer_;
    size_t begin_ = 0;  // the first byte not taken yet
    size_t end_ = 0;    // after the last byte read
    bool oversized_ = false;
};

// Writes all of data to fd, which blocks; false on an error.
bool WriteAll(int fd, std::string_view data);

}  // namespace frames
