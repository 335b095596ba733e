// The host's log lines on standard error: one line per request, with nothing of the client's text
// that could forge a line or hide one.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

// Printable ASCII as it is; every other byte as \xNN. At most limit bytes of text are shown.
std::string Printable(std::string_view text, size_t limit = 200);
// The same, appended to out.
void AppendPrintable(std::string& out, std::string_view text, size_t limit = 200);

// "webapi-host: <line>\n" to standard error, whole. On a thread with a ThreadLog it goes into that
// thread's buffer; elsewhere it is written at once, in one call.
void LogLine(std::string_view line);

// How long a line may wait in its thread's buffer.
inline constexpr std::chrono::milliseconds kLogFlushAfter{100};

// The log lines of the thread that runs an I/O context, gathered in a buffer of its own and
// written in whole lines, one write(2) of at most PIPE_BUF bytes at a time (so that no line is
// split or mixed with another thread's, on a pipe too): when the buffer fills, kLogFlushAfter
// after the first line that it holds, and when this object goes. Made on that thread, for as long
// as it runs the context.
class ThreadLog {
public:
    explicit ThreadLog(boost::asio::io_context& context);
    ~ThreadLog();
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    struct Buffer;

private:
    std::unique_ptr<Buffer> buffer_;
};

// Writes what every thread's buffer holds now and keeps the buffers from taking more: for a stop
// that ends the process at once, after which nothing else is logged.
void FlushLogsForExit();

// A refused request or connection, at most 10 lines a second per client address, with a count of
// the lines left out.
void LogRefused(const boost::asio::ip::address& client, std::string_view line);
