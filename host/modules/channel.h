// The host's way to one module's process: each I/O thread has a lane of its own to it (a
// socket, on that thread's loop), where its calls go out as frames, several in one write when
// they come together, and their answers come back, several in one read, to that thread alone:
// a call and its answer wake no other thread of the host. No I/O thread waits here: what a
// lane doesn't take at once is written when it has room, on its thread's loop.
//
// The channel's own thread only looks after the process: a process that ends (its own socket
// closes), or that leaves a call unanswered past the hang limit (it is killed then), is lost:
// each call in flight is told so, and a new process is started at once, with new lanes, which
// takes the calls from then on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "modules/frames.h"
#include "modules/launcher.h"

class ModuleChannel {
public:
    // The call's answer, or nothing when the module's process was lost with it in flight. On
    // the caller's I/O thread, or on the channel's when the process was lost.
    using Answered = std::function<void(std::optional<frames::Answer>)>;

    // lanes: one for each I/O thread that will call.
    ModuleChannel(size_t module, std::string path, Launcher& launcher,
                  std::chrono::milliseconds hangLimit, size_t lanes);
    ~ModuleChannel();
    ModuleChannel(const ModuleChannel&) = delete;
    ModuleChannel& operator=(const ModuleChannel&) = delete;

    // At start, before Start(): the module's first process, and the rows it serves. False with
    // error (the module's own reason when it couldn't be loaded).
    bool Open(std::vector<ModuleRow>& rows, std::string& error);
    // After Open(), before the contexts run: the I/O threads' loops, one for each lane.
    void Attach(const std::vector<boost::asio::io_context*>& contexts);
    // The channel's thread: the process is looked after from now on.
    void Start();
    // From an I/O thread (from another, the call goes by the first one's): sends the call;
    // answered is called once.
    void Call(uint32_t row, bool shared, const std::string& params, Answered answered);
    // Once the contexts no longer run, before they go: the lanes close with them.
    void Detach();
    // Ends the thread and the process; calls in flight are dropped unanswered.
    void Stop();

    // The module's process now, for the tests of those who look at it from outside.
    pid_t Pid() const;

private:
    struct Lane;
    struct Pending {
        Answered answered;
        std::chrono::steady_clock::time_point deadline;
    };
    // A new process, whose hello must give the rows of the first one (when there are any).
    bool Launch(std::vector<ModuleRow>& rows, std::string& error);
    void Run();
    // On lane's thread: the frame of a call made for the process of generation.
    void Send(Lane& lane, uint64_t generation, std::string frame);
    // On lane's thread: its new socket, when one waits for it, is taken.
    void TakeFresh(Lane& lane);
    void Install(Lane& lane, int fd, uint64_t generation);
    void Flush(Lane& lane);
    void ReadAnswers(Lane& lane);
    Lane* LaneOfThisThread();
    // The process's own socket has something to say: it ended, or speaks out of turn.
    void Ended(int fd);
    // On lane's thread: the answers read, each handed on; false when one is not an answer.
    bool TakeAnswers(Lane& lane);
    // The process is gone, or is ended (end): its calls are told, and a new one starts. why is
    // logged when not empty.
    void Lost(const std::string& why, bool end);
    void Deliver(frames::Answer answer);
    // The oldest call in flight has passed its hang limit.
    bool Hung();
    // The time until the oldest call's hang limit, or the limit itself when none is in flight.
    int PollTimeout();

    const size_t module_;
    const std::string path_;
    Launcher& launcher_;
    const std::chrono::milliseconds hangLimit_;
    std::vector<ModuleRow> rows_;
    int wake_ = -1;  // an eventfd: the thread is to look at its state again

    std::vector<std::unique_ptr<Lane>> lanes_;

    mutable std::mutex lock_;
    int fd_ = -1;  // the process's own socket: it tells the process's end
    pid_t pid_ = -1;
    uint64_t generation_ = 1;  // of the process that takes the calls now, or of the next
    uint64_t nextId_ = 1;
    std::map<uint64_t, Pending> pending_;  // by id: the oldest first
    std::string nonsense_;                 // a lane's thread found what is not an answer: why
    bool attached_ = false;
    bool detached_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
