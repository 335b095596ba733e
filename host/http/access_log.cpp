#include "http/access_log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "files/write_all.h"

namespace {

constexpr std::string_view kPrefix = "webapi-host: ";
// A write of at most this many bytes to a pipe is never split or mixed with another's.
constexpr size_t kBatchBytes = PIPE_BUF;
// A stop that exits at once waits this long at most for a thread that is writing its buffer.
constexpr std::chrono::milliseconds kExitFlushWait{200};

// Takes mutex within bound, trying again every millisecond. A plain mutex tried in turns rather
// than a timed one: the thread checker sees try_lock, but not the clock-based lock that a timed
// mutex's wait is made of, and would report the buffers as written unguarded.
bool LockWithin(std::mutex& mutex, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void WriteWhole(std::string_view line) {
    std::string whole(kPrefix);
    whole.append(line);
    whole += '\n';
    WriteAll(STDERR_FILENO, whole);  // when it fails, there is nowhere to log to
}

}  // namespace

struct ThreadLog::Buffer {
    explicit Buffer(boost::asio::io_context& context) : timer(context) {}

    // On the owning thread.
    void Add(std::string_view line) {
        const size_t whole = kPrefix.size() + line.size() + 1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (size + whole > kBatchBytes) {
                WriteOut();
            }
            if (whole > kBatchBytes) {  // alone, after what came before it
                return WriteWhole(line);
            }
            char* at = bytes + size;
            at = std::copy(kPrefix.begin(), kPrefix.end(), at);
            at = std::copy(line.begin(), line.end(), at);
            *at = '\n';
            size += whole;
        }
        if (!armed) {
            Arm();
        }
    }

    void Arm() {
        armed = true;
        timer.expires_after(kLogFlushAfter);
        timer.async_wait([this](const boost::system::error_code& failed) {
            if (failed) {  // the thread's log is going: it writes the rest itself
                return;
            }
            armed = false;
            std::lock_guard<std::mutex> lock(mutex);
            WriteOut();
        });
    }

    // With mutex held.
    void WriteOut() {
        if (size != 0) {
            WriteAll(STDERR_FILENO, std::string_view(bytes, size));
            size = 0;
        }
    }

    // Taken by the owning thread for each line and each write, and by a stop that exits at once;
    // so it is not contended while serving.
    std::mutex mutex;
    char bytes[kBatchBytes];
    size_t size = 0;
    boost::asio::steady_timer timer;  // armed while the buffer holds a line
    bool armed = false;
};

namespace {

thread_local ThreadLog::Buffer* tBuffer = nullptr;

// Every thread's buffer, for a stop that exits at once. Taken only when a thread begins or ends
// its log, and by that stop. Never destroyed: threads may end after static destructors ran.
struct AllBuffers {
    std::mutex mutex;
    std::vector<ThreadLog::Buffer*> buffers;
};
AllBuffers& All() {
    static auto* all = new AllBuffers;
    return *all;
}

}  // namespace

ThreadLog::ThreadLog(boost::asio::io_context& context)
    : buffer_(std::make_unique<Buffer>(context)) {
    AllBuffers& all = All();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.buffers.push_back(buffer_.get());
    tBuffer = buffer_.get();
}

ThreadLog::~ThreadLog() {
    tBuffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(buffer_->mutex);
        buffer_->WriteOut();
    }
    AllBuffers& all = All();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.buffers.erase(std::find(all.buffers.begin(), all.buffers.end(), buffer_.get()));
}

void FlushLogsForExit() {
    AllBuffers& all = All();
    // Held until the process exits: no thread begins or ends its log any more.
    all.mutex.lock();
    for (ThreadLog::Buffer* buffer : all.buffers) {
        // Held too: a line made after this would be cut off by the exit, and is not begun. A
        // thread stuck in its write (a full pipe) is not waited for past the bound.
        if (LockWithin(buffer->mutex, kExitFlushWait)) {
            buffer->WriteOut();
        }
    }
}

namespace {

constexpr size_t kWordBytes = sizeof(std::uint64_t);

// Whether any of the bytes of word is outside printable ASCII (below 0x20, 0x7f, or above):
// eight bytes at a time, by the carries of a subtraction.
bool AnyUnprintable(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const std::uint64_t below = (word - kOnes * 0x20) & ~word & kHigh;
    const std::uint64_t deleted = word ^ (kOnes * 0x7f);
    const std::uint64_t del = (deleted - kOnes) & ~deleted & kHigh;
    return ((word & kHigh) | below | del) != 0;
}

}  // namespace

void AppendPrintable(std::string& out, std::string_view text, size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string_view shown = text.substr(0, limit);
    // Runs of printable ASCII are appended as they are, each other byte as \xNN.
    size_t from = 0;
    for (size_t i = 0; i < shown.size();) {
        if (shown.size() - i >= kWordBytes) {
            std::uint64_t word;
            std::memcpy(&word, shown.data() + i, kWordBytes);
            if (!AnyUnprintable(word)) {
                i += kWordBytes;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(shown[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            ++i;
            continue;
        }
        out.append(shown.substr(from, i - from));
        const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        out.append(escaped, sizeof(escaped));
        from = ++i;
    }
    out.append(shown.substr(from));
    if (text.size() > limit) {
        out += "...";
    }
}

std::string Printable(std::string_view text, size_t limit) {
    std::string printable;
    AppendPrintable(printable, text, limit);
    return printable;
}

void LogLine(std::string_view line) {
    if (tBuffer != nullptr) {
        return tBuffer->Add(line);
    }
    WriteWhole(line);
}
