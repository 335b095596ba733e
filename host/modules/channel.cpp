#include "modules/channel.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// How long a new process may take to load its module and say what it serves.
constexpr int kHelloMilliseconds = 10000;
// After a process could not be started again, the next try waits this long.
constexpr std::chrono::milliseconds kRetryAfter{1000};
constexpr char kThreadName[] = "module-channel";

// Reads the hello of a new process on fd, waiting no longer than kHelloMilliseconds, and not
// at all once stopping() holds (wake tells when to look).
bool ReadHello(int fd, int wake, const std::function<bool()>& stopping, frames::Hello& hello,
               std::string& error) {
    frames::Reader reader;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloMilliseconds);
    for (;;) {
        if (const std::optional<std::string_view> payload = reader.Next()) {
            if (std::optional<frames::Hello> taken = frames::TakeHello(*payload)) {
                hello = std::move(*taken);
                return true;
            }
            error = "its process said something else than what it serves";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd polled[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (left.count() <= 0 || poll(polled, 2, static_cast<int>(left.count())) == 0) {
            error = "its process did not say what it serves within " +
                    std::to_string(kHelloMilliseconds / 1000) + " s";
            return false;
        }
        if (stopping()) {
            error = "the host stops";
            return false;
        }
        if (polled[1].revents != 0) {
            uint64_t count = 0;
            if (read(wake, &count, sizeof count) < 0) {
                // Drained by another look already.
            }
        }
        if (polled[0].revents == 0) {
            continue;
        }
        if (!reader.ReadFrom(fd)) {
            error = "its process ended before it said what it serves";
            return false;
        }
    }
}

// "30 s", "1.5 s".
std::string Seconds(std::chrono::milliseconds time) {
    char text[32];
    snprintf(text, sizeof text, "%g s", static_cast<double>(time.count()) / 1000);
    return text;
}

}  // namespace

ModuleChannel::ModuleChannel(size_t module, std::string path, Launcher& launcher,
                             std::chrono::milliseconds hangLimit)
    : module_(module),
      path_(std::move(path)),
      launcher_(launcher),
      hangLimit_(hangLimit),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ModuleChannel::~ModuleChannel() {
    Stop();
    if (wake_ >= 0) {
        close(wake_);
    }
}

pid_t ModuleChannel::Pid() const {
    std::lock_guard<std::mutex> locked(lock_);
    return pid_;
}

bool ModuleChannel::Open(std::vector<ModuleRow>& rows, std::string& error) {
    if (!Launch(rows, error)) {
        return false;
    }
    rows_ = rows;
    return true;
}

bool ModuleChannel::Launch(std::vector<ModuleRow>& rows, std::string& error) {
    int fd = -1;
    pid_t pid = -1;
    if (!launcher_.Start(module_, fd, pid, error)) {
        error = "module " + path_ + ": " + error;
        return false;
    }
    frames::Hello hello;
    const auto stopping = [this] {
        std::lock_guard<std::mutex> locked(lock_);
        return stopping_;
    };
    if (!ReadHello(fd, wake_, stopping, hello, error) || !hello.ok) {
        // The module's own reason names the file already.
        error = hello.ok || hello.error.empty() ? "module " + path_ + ": " + error : hello.error;
        kill(pid, SIGKILL);
        close(fd);
        return false;
    }
    if (!rows_.empty() && !(hello.rows == rows_)) {
        error = "module " + path_ + ": its new process serves other rows than the first one";
        kill(pid, SIGKILL);
        close(fd);
        return false;
    }
    rows = std::move(hello.rows);
    std::lock_guard<std::mutex> locked(lock_);
    fd_ = fd;
    pid_ = pid;
    FlushLocked();
    return true;
}

void ModuleChannel::Start() {
    thread_ = std::thread([this] { Run(); });
}

void ModuleChannel::Stop() {
    {
        std::lock_guard<std::mutex> locked(lock_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // The thread still sees stopping_ at its next look.
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> locked(lock_);
    if (fd_ >= 0) {
        close(fd_);  // the process ends when its socket does
        fd_ = -1;
    }
    pending_.clear();
}

void ModuleChannel::Call(uint32_t row, bool shared, const std::string& params, Answered answered) {
    std::unique_lock<std::mutex> locked(lock_);
    if (stopping_) {
        locked.unlock();
        return answered(std::nullopt);
    }
    const uint64_t id = nextId_++;
    pending_.emplace(id,
                     Pending{std::move(answered), std::chrono::steady_clock::now() + hangLimit_});
    const bool waiting = !out_.empty();  // the thread writes those, and this one after them
    frames::Put(out_, frames::Call{id, row, shared, params});
    if (!waiting && fd_ >= 0) {
        FlushLocked();
        if (!out_.empty()) {  // the socket is full: the thread waits for room
            const uint64_t one = 1;
            if (write(wake_, &one, sizeof one) < 0) {
                // It is awake already.
            }
        }
    }
}

void ModuleChannel::FlushLocked() {
    size_t sent = 0;
    while (sent < out_.size()) {
        const ssize_t wrote =
            send(fd_, out_.data() + sent, out_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;  // full, or gone: the thread sees which
        }
        sent += static_cast<size_t>(wrote);
    }
    out_.erase(0, sent);
}

int ModuleChannel::PollTimeout() {
    std::lock_guard<std::mutex> locked(lock_);
    if (pending_.empty()) {
        // A call made while this waits has its deadline after this wait's end.
        return static_cast<int>(hangLimit_.count());
    }
    const auto left = pending_.begin()->second.deadline - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

void ModuleChannel::Run() {
    pthread_setname_np(pthread_self(), kThreadName);
    frames::Reader reader;
    for (;;) {
        int fd;
        bool writing;
        {
            std::lock_guard<std::mutex> locked(lock_);
            if (stopping_) {
                return;
            }
            fd = fd_;
            writing = !out_.empty();
        }
        if (fd < 0) {  // a process could not be started again: another try, unless stopping
            pollfd wake{wake_, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(kRetryAfter.count()));
            Lost("", false);
            continue;
        }
        pollfd polled[2] = {{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                            {wake_, POLLIN, 0}};
        if (poll(polled, 2, PollTimeout()) < 0 && errno != EINTR) {
            continue;
        }
        if (polled[1].revents != 0) {
            uint64_t count = 0;
            if (read(wake_, &count, sizeof count) < 0) {
                // Nothing was there: another look finds the same.
            }
        }
        if ((polled[0].revents & (POLLIN | POLLHUP | POLLERR)) && !TakeAnswers(fd, reader)) {
            continue;
        }
        if (polled[0].revents & POLLOUT) {
            std::lock_guard<std::mutex> locked(lock_);
            FlushLocked();
        }
        if (Hung()) {
            reader = frames::Reader();
            Lost("a call was not answered within " + Seconds(hangLimit_) +
                     ", so its process was ended",
                 true);
        }
    }
}

bool ModuleChannel::TakeAnswers(int fd, frames::Reader& reader) {
    if (!reader.ReadFrom(fd)) {
        reader = frames::Reader();
        Lost("its process ended", false);
        return false;
    }
    bool malformed = false;
    while (const std::optional<std::string_view> payload = reader.Next()) {
        std::optional<frames::Answer> answer = frames::TakeAnswer(*payload);
        if (!answer) {
            malformed = true;
            break;
        }
        Deliver(std::move(*answer));
    }
    if (malformed || reader.Oversized()) {
        reader = frames::Reader();
        Lost("its process answered what is not an answer, so it was ended", true);
        return false;
    }
    return true;
}

bool ModuleChannel::Hung() {
    std::lock_guard<std::mutex> locked(lock_);
    return !pending_.empty() &&
           pending_.begin()->second.deadline <= std::chrono::steady_clock::now();
}

void ModuleChannel::Deliver(frames::Answer answer) {
    Answered answered;
    {
        std::lock_guard<std::mutex> locked(lock_);
        const auto found = pending_.find(answer.id);
        if (found == pending_.end()) {
            return;  // given up already
        }
        answered = std::move(found->second.answered);
        pending_.erase(found);
    }
    answered(std::move(answer));
}

void ModuleChannel::Lost(const std::string& why, bool end) {
    std::map<uint64_t, Pending> lost;
    {
        std::lock_guard<std::mutex> locked(lock_);
        if (fd_ >= 0) {
            if (end) {  // hung, or speaking nonsense: it may serve no more calls
                kill(pid_, SIGKILL);
            }
            close(fd_);
            fd_ = -1;
        }
        lost.swap(pending_);
        out_.clear();
    }
    if (!why.empty()) {
        fprintf(stderr, "webapi-host: module %s: %s; %zu call(s) in flight are answered 503\n",
                path_.c_str(), why.c_str(), lost.size());
    }
    for (auto& [id, pending] : lost) {
        pending.answered(std::nullopt);
    }
    std::vector<ModuleRow> rows;
    std::string error;
    if (Launch(rows, error)) {
        fprintf(stderr, "webapi-host: module %s: started again, process %d\n", path_.c_str(),
                static_cast<int>(Pid()));
    } else {
        fprintf(stderr, "webapi-host: %s; tried again in %lld s\n", error.c_str(),
                static_cast<long long>(kRetryAfter.count() / 1000));
    }
}
