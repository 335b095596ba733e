/*
 * Turns hello, call and answer records into length-prefixed frames and back, and cuts a byte
 * stream into such frames. On the way out, a Put overload appends a frame to a string, which
 * WriteAll can send. On the way in, bytes enter a Reader through ReadFrom, or through Room and
 * Took; Next yields each whole payload, and the matching Take function parses it. A payload does
 * not name its kind, so the receiver has to know which one to expect.
 */
#include "modules/frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace frames {

namespace {

// The HTTP statuses that an answer may carry.
constexpr uint16_t kLowestStatus = 200;
constexpr uint16_t kHighestStatus = 599;

// A read takes at least this much room, so that many small frames come in one read.
constexpr size_t kReadRoom = 64 * 1024;

template <class Number>
void PutNumber(std::string& out, Number number) {
    out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// A 32-bit byte count, then the bytes without a terminator: "ok" takes 4 + 2 = 6 bytes.
void PutText(std::string& out, std::string_view text) {
    PutNumber(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

// The frame's length goes first, once its payload is known.
class Frame {
public:
    // Four zero bytes hold the length's place. Their position is kept as an offset, not a pointer,
    // because out may reallocate as the payload grows.
    explicit Frame(std::string& out) : out_(out), at_(out.size()) { PutNumber(out_, uint32_t{0}); }
    // Runs when the Put function returns, early return included, so every field has to be appended
    // while the Frame lives. The length leaves out its own four bytes.
    ~Frame() {
        const auto length = static_cast<uint32_t>(out_.size() - at_ - sizeof(uint32_t));
        memcpy(&out_[at_], &length, sizeof length);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

private:
    std::string& out_;
    size_t at_;
};

// Reads a payload front to back; once anything is missing, every later read fails too.
class Taker {
public:
    explicit Taker(std::string_view payload) : rest_(payload) {}
    template <class Number>
    bool Number_(Number& number) {
        if (rest_.size() < sizeof number) {
            return ok_ = false;
        }
        memcpy(&number, rest_.data(), sizeof number);
        rest_.remove_prefix(sizeof number);
        return ok_;
    }
    bool Text(std::string& text) {
        uint32_t size = 0;
        if (!Number_(size) || rest_.size() < size) {
            return ok_ = false;
        }
        text.assign(rest_.substr(0, size));
        rest_.remove_prefix(size);
        return ok_;
    }
    // The rest of the payload, for the last field.
    void Rest(std::string& text) {
        text.assign(rest_);
        rest_ = {};
    }
    bool Done() const { return ok_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool ok_ = true;
};

}  // namespace

void Put(std::string& out, const Hello& hello) {
    Frame frame(out);
    PutNumber(out, static_cast<uint8_t>(hello.ok));
    if (!hello.ok) {
        return PutText(out, hello.error);
    }
    PutNumber(out, static_cast<uint32_t>(hello.rows.size()));
    for (const ModuleRow& row : hello.rows) {
        PutText(out, row.api);
        PutNumber(out, row.version);
        PutText(out, row.method);
        PutNumber(out, row.number);
    }
}

void Put(std::string& out, const Call& call) {
    Frame frame(out);
    PutNumber(out, call.id);
    PutNumber(out, call.row);
    PutNumber(out, static_cast<uint8_t>(call.shared));
    // The parameters go last and without a length, since the frame's end is also theirs. With
    // params "{}" the payload is 8 + 4 + 1 + 2 = 15 bytes and the frame 19.
    out.append(call.params);
}

void Put(std::string& out, const Answer& answer) {
    Frame frame(out);
    PutNumber(out, answer.id);
    PutNumber(out, answer.status);
    PutText(out, answer.outcome);
    PutText(out, answer.log);
    out.append(answer.body);
}

std::optional<Hello> TakeHello(std::string_view payload) {
    Taker taker(payload);
    Hello hello;
    uint8_t ok = 0;
    if (!taker.Number_(ok)) {
        return std::nullopt;
    }
    hello.ok = ok != 0;
    if (!hello.ok) {
        taker.Text(hello.error);
        return taker.Done() ? std::optional<Hello>(std::move(hello)) : std::nullopt;
    }
    uint32_t count = 0;
    taker.Number_(count);
    // A failed count read leaves count at 0, and Done() then refuses the hello. Stopping at the
    // payload's end bounds the loop by the bytes received: a count of 5 with two rows present ends
    // after two, and the size check below refuses it.
    for (uint32_t i = 0; i < count && taker.Done() == false; ++i) {
        ModuleRow row;
        if (!taker.Text(row.api) || !taker.Number_(row.version) || !taker.Text(row.method) ||
            !taker.Number_(row.number)) {
            return std::nullopt;
        }
        hello.rows.push_back(std::move(row));
    }
    return taker.Done() && hello.rows.size() == count ? std::optional<Hello>(std::move(hello))
                                                      : std::nullopt;
}

std::optional<Call> TakeCall(std::string_view payload) {
    Taker taker(payload);
    Call call;
    uint8_t shared = 0;
    if (!taker.Number_(call.id) || !taker.Number_(call.row) || !taker.Number_(shared)) {
        return std::nullopt;
    }
    call.shared = shared != 0;
    taker.Rest(call.params);
    return call;
}

std::optional<Answer> TakeAnswer(std::string_view payload) {
    Taker taker(payload);
    Answer answer;
    if (!taker.Number_(answer.id) || !taker.Number_(answer.status) || !taker.Text(answer.outcome) ||
        !taker.Text(answer.log) || answer.status < kLowestStatus ||
        answer.status > kHighestStatus) {
        return std::nullopt;
    }
    taker.Rest(answer.body);
    return answer;
}

std::pair<char*, size_t> Reader::Room() {
    // What is not taken yet moves to the front; the buffer grows only for a frame that needs it,
    // and keeps its size.
    if (begin_ != 0) {
        memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A frame longer than the buffer gets its space over several reads. The resize may move the
    // buffer, so a view from Next() must not be used after this.
    if (buffer_.size() - end_ < kReadRoom) {
        buffer_.resize(end_ + kReadRoom);
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
}

bool Reader::ReadFrom(int fd) {
    if (oversized_) {
        errno = EPROTO;
        return false;
    }
    const auto [room, size] = Room();
    ssize_t got;
    do {
        got = read(fd, room, size);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        // A read of 0 does not set errno, so it is cleared here to let the caller tell the end
        // from an error.
        errno = 0;
    }
    if (got <= 0) {
        return false;
    }
    Took(static_cast<size_t>(got));
    return true;
}

std::optional<std::string_view> Reader::Next() {
    const size_t have = end_ - begin_;
    uint32_t length = 0;
    if (have < sizeof length) {
        return std::nullopt;
    }
    memcpy(&length, buffer_.data() + begin_, sizeof length);
    // Checked before waiting for the payload, so no bytes are gathered for such a frame. begin_
    // stays on this header, so a later Next() gives nothing again.
    if (length > kMaxFrame) {
        oversized_ = true;
        return std::nullopt;
    }
    // have is at least 4 here, so the subtraction cannot wrap. With 10 bytes held and a length of
    // 8, 6 < 8 and the frame waits for more.
    if (have - sizeof length < length) {
        return std::nullopt;
    }
    const std::string_view payload(buffer_.data() + begin_ + sizeof length, length);
    begin_ += sizeof length + length;
    return payload;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // The socket may take fewer bytes than offered; the next round sends what is left.
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

}  // namespace frames
