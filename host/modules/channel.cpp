#include "modules/channel.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "modules/lanes.h"
#include "service/log.h"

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

// One I/O thread's way to the process. All but its fresh socket is its thread's alone.
struct ModuleChannel::Lane {
    using Socket = boost::asio::local::stream_protocol::socket;

    boost::asio::io_context* context = nullptr;
    // Under lock_: the socket of a new process, until the lane's thread takes it.
    int fresh = -1;
    uint64_t freshGeneration = 0;

    std::optional<Socket> socket;
    uint64_t generation = 0;  // of the process at the other end of socket
    frames::Reader reader;
    bool reading = false;
    std::string out;  // frames not written yet, for the process of outGeneration
    uint64_t outGeneration = 0;
    std::string sending;  // frames being written when the socket had no room
    bool writing = false;
    // Calls sent by this socket whose answers haven't come back by it: none, and a call is
    // written at once, since no answer that the loop is about to take could join it.
    size_t unanswered = 0;
    bool delivering = false;  // the answers read are being handed on
};

ModuleChannel::ModuleChannel(size_t module, std::string path, Launcher& launcher,
                             std::chrono::milliseconds hangLimit, size_t lanes)
    : module_(module),
      path_(std::move(path)),
      launcher_(launcher),
      hangLimit_(hangLimit),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) {
        lanes_.push_back(std::make_unique<Lane>());
    }
}

ModuleChannel::~ModuleChannel() {
    Detach();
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
    std::vector<int> ends;
    if (!lanes::Send(fd, lanes_.size(), ends, error)) {
        error = "module " + path_ + ": " + error;
        kill(pid, SIGKILL);
        close(fd);
        return false;
    }
    rows = std::move(hello.rows);
    std::lock_guard<std::mutex> locked(lock_);
    fd_ = fd;
    pid_ = pid;
    for (size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = *lanes_[i];
        if (lane.fresh >= 0) {
            close(lane.fresh);
        }
        lane.fresh = ends[i];
        lane.freshGeneration = generation_;
        // Calls that waited for the new process go now, whether or not another comes.
        if (attached_ && !detached_) {
            boost::asio::post(*lane.context, [this, &lane] { TakeFresh(lane); });
        }
    }
    return true;
}

void ModuleChannel::Attach(const std::vector<boost::asio::io_context*>& contexts) {
    for (size_t i = 0; i < lanes_.size() && i < contexts.size(); ++i) {
        lanes_[i]->context = contexts[i];
    }
    {
        std::lock_guard<std::mutex> locked(lock_);
        attached_ = lanes_.front()->context != nullptr;
    }
    for (const auto& lane : lanes_) {
        if (lane->context != nullptr) {
            TakeFresh(*lane);  // the contexts don't run yet
        }
    }
}

void ModuleChannel::Detach() {
    {
        std::lock_guard<std::mutex> locked(lock_);
        if (detached_) {
            return;
        }
        detached_ = true;
        for (const auto& lane : lanes_) {
            if (lane->fresh >= 0) {
                close(lane->fresh);
                lane->fresh = -1;
            }
        }
    }
    for (const auto& lane : lanes_) {
        lane->socket.reset();
    }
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

ModuleChannel::Lane* ModuleChannel::LaneOfThisThread() {
    for (const auto& lane : lanes_) {
        if (lane->context != nullptr && lane->context->get_executor().running_in_this_thread()) {
            return lane.get();
        }
    }
    return nullptr;
}

void ModuleChannel::Call(uint32_t row, bool shared, const std::string& params, Answered answered) {
    Lane* lane = LaneOfThisThread();
    std::unique_lock<std::mutex> locked(lock_);
    if (stopping_ || detached_ || !attached_) {
        locked.unlock();
        return answered(std::nullopt);
    }
    if (lane == nullptr) {  // not an I/O thread: by the first one's
        boost::asio::post(*lanes_.front()->context,
                          [this, row, shared, params, answered = std::move(answered)]() mutable {
                              Call(row, shared, params, std::move(answered));
                          });
        return;
    }
    const uint64_t id = nextId_++;
    pending_.emplace(id,
                     Pending{std::move(answered), std::chrono::steady_clock::now() + hangLimit_});
    const uint64_t generation = generation_;
    // Not while the lane hands on the answers that it read (this call is made by one's
    // answered): the socket they came by stays until they are all handed on. The step that the
    // new socket's coming posted takes it then.
    const int fresh = lane->delivering ? -1 : std::exchange(lane->fresh, -1);
    const uint64_t freshGeneration = lane->freshGeneration;
    locked.unlock();
    if (fresh >= 0) {
        Install(*lane, fresh, freshGeneration);
    }
    if (lane->outGeneration != generation) {  // those were answered when their process was lost
        lane->out.clear();
        lane->outGeneration = generation;
    }
    const bool first = lane->out.empty();
    const bool alone = lane->unanswered++ == 0;
    frames::Put(lane->out, frames::Call{id, row, shared, params});
    if (!first || lane->writing) {
        return;  // goes with those before it
    }
    if (alone) {
        // Nothing of this lane's is under way: nothing is gained by waiting, and the round of
        // the loop that a step of its own would take finds nothing.
        return Flush(*lane);
    }
    // After the other steps that the loop has ready now: the calls that they make go with this
    // one, in one write.
    boost::asio::post(*lane->context, [this, lane] { Flush(*lane); });
}

void ModuleChannel::TakeFresh(Lane& lane) {
    int fd;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> locked(lock_);
        fd = std::exchange(lane.fresh, -1);
        generation = lane.freshGeneration;
    }
    if (fd >= 0) {
        Install(lane, fd, generation);
    }
}

void ModuleChannel::Install(Lane& lane, int fd, uint64_t generation) {
    // What the old socket still had under way is of no use now: its calls were answered.
    lane.socket.reset();
    lane.reader = frames::Reader();
    lane.reading = lane.writing = false;
    lane.sending.clear();
    lane.unanswered = 0;
    lane.generation = generation;
    if (lane.outGeneration != generation) {
        lane.out.clear();
        lane.outGeneration = generation;
    }
    boost::system::error_code failed;
    lane.socket.emplace(*lane.context);
    lane.socket->assign(boost::asio::local::stream_protocol(), fd, failed);
    if (!failed) {
        lane.socket->non_blocking(true, failed);
    }
    if (failed) {
        // This lane's calls wait for the hang limit, which ends the process and makes new ones.
        LogError("module %s: a socket for its calls: %s", path_.c_str(), failed.message().c_str());
        lane.socket.reset();
        close(fd);
        return;
    }
    ReadAnswers(lane);
    Flush(lane);
}

void ModuleChannel::Flush(Lane& lane) {
    // Frames for a process whose lane hasn't come yet wait for it.
    if (lane.writing || lane.out.empty() || !lane.socket || lane.generation != lane.outGeneration) {
        return;
    }
    boost::system::error_code failed;
    const size_t sent = lane.socket->write_some(boost::asio::buffer(lane.out), failed);
    if (!failed) {
        lane.out.erase(0, sent);
    }
    if (lane.out.empty()) {
        return;
    }
    if (failed && failed != boost::asio::error::would_block &&
        failed != boost::asio::error::try_again) {
        lane.out.clear();  // the process is gone: the channel's thread sees it
        return;
    }
    // The rest when there is room, with what comes meanwhile after it.
    lane.writing = true;
    lane.sending.swap(lane.out);
    lane.out.clear();
    boost::asio::async_write(
        *lane.socket, boost::asio::buffer(lane.sending),
        [this, &lane, generation = lane.generation](boost::system::error_code failed, size_t) {
            if (lane.generation != generation || !lane.writing) {
                return;  // a new process's lane took this one's place
            }
            lane.writing = false;
            lane.sending.clear();
            if (failed) {
                lane.out.clear();
                return;
            }
            Flush(lane);
        });
}

void ModuleChannel::ReadAnswers(Lane& lane) {
    if (lane.reading || !lane.socket) {
        return;
    }
    lane.reading = true;
    const auto [room, size] = lane.reader.Room();
    lane.socket->async_read_some(
        boost::asio::buffer(room, size),
        [this, &lane, generation = lane.generation](boost::system::error_code failed, size_t got) {
            if (lane.generation != generation || !lane.reading) {
                return;  // a new process's lane took this one's place
            }
            lane.reading = false;
            if (failed) {
                lane.socket.reset();  // the process's end: the channel's thread sees it
                return;
            }
            lane.reader.Took(got);
            lane.delivering = true;
            const bool taken = TakeAnswers(lane);
            lane.delivering = false;
            if (!taken || !lane.socket) {
                lane.socket.reset();
                return;
            }
            ReadAnswers(lane);
        });
}

bool ModuleChannel::TakeAnswers(Lane& lane) {
    bool malformed = false;
    while (const std::optional<std::string_view> payload = lane.reader.Next()) {
        std::optional<frames::Answer> answer = frames::TakeAnswer(*payload);
        if (!answer) {
            malformed = true;
            break;
        }
        if (lane.unanswered > 0) {
            --lane.unanswered;
        }
        Deliver(std::move(*answer));
    }
    if (!malformed && !lane.reader.Oversized()) {
        return true;
    }
    std::lock_guard<std::mutex> locked(lock_);
    if (lane.generation == generation_ && fd_ >= 0 && nonsense_.empty()) {
        // Its calls in flight are told when the channel's thread sees its end.
        nonsense_ = "its process answered what is not an answer, so it was ended";
        kill(pid_, SIGKILL);
    }
    return false;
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
    for (;;) {
        int fd;
        {
            std::lock_guard<std::mutex> locked(lock_);
            if (stopping_) {
                return;
            }
            fd = fd_;
        }
        if (fd < 0) {  // a process could not be started again: another try, unless stopping
            pollfd wake{wake_, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(kRetryAfter.count()));
            Lost("", false);
            continue;
        }
        // The process's own socket carries nothing after its lanes: it only ends.
        pollfd polled[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(polled, 2, PollTimeout()) < 0 && errno != EINTR) {
            continue;
        }
        if (polled[1].revents != 0) {
            uint64_t count = 0;
            if (read(wake_, &count, sizeof count) < 0) {
                // Nothing was there: another look finds the same.
            }
        }
        if (polled[0].revents != 0) {
            Ended(fd);
        } else if (Hung()) {
            Lost("a call was not answered within " + Seconds(hangLimit_) +
                     ", so its process was ended",
                 true);
        }
    }
}

void ModuleChannel::Ended(int fd) {
    char byte;
    const bool said = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    std::string why;
    {
        std::lock_guard<std::mutex> locked(lock_);
        why = std::exchange(nonsense_, std::string());
    }
    if (said) {
        Lost("its process said what it should not, so it was ended", true);
    } else {
        Lost(why.empty() ? "its process ended" : why, false);
    }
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
        ++generation_;  // calls from now on are for the next process
        nonsense_.clear();
    }
    if (!why.empty()) {
        LogError("module %s: %s; %zu call(s) in flight are answered 503", path_.c_str(),
                 why.c_str(), lost.size());
    }
    for (auto& [id, pending] : lost) {
        pending.answered(std::nullopt);
    }
    std::vector<ModuleRow> rows;
    std::string error;
    if (Launch(rows, error)) {
        LogInfo("module %s: started again, process %d", path_.c_str(), static_cast<int>(Pid()));
    } else {
        LogError("%s; tried again in %lld s", error.c_str(),
                 static_cast<long long>(kRetryAfter.count() / 1000));
    }
}
