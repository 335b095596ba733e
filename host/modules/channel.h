// The host's way to one module's process: calls go out as frames, several in one write when
// they come together, and answers come back on the channel's own thread, which hands each to
// its caller. No I/O thread waits here: a call is written without blocking, and what the socket
// doesn't take yet is written by the channel's thread.
//
// A process that ends, or that leaves a call unanswered past the hang limit (it is killed
// then), is lost: each call in flight is told so, and a new process is started at once, which
// takes the calls from then on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/frames.h"
#include "modules/launcher.h"

class ModuleChannel {
public:
    // The call's answer, or nothing when the module's process was lost with it in flight. On
    // the channel's thread, or on the caller's when the channel has stopped.
    using Answered = std::function<void(std::optional<frames::Answer>)>;

    ModuleChannel(size_t module, std::string path, Launcher& launcher,
                  std::chrono::milliseconds hangLimit);
    ~ModuleChannel();
    ModuleChannel(const ModuleChannel&) = delete;
    ModuleChannel& operator=(const ModuleChannel&) = delete;

    // At start, before Start(): the module's first process, and the rows it serves. False with
    // error (the module's own reason when it couldn't be loaded).
    bool Open(std::vector<ModuleRow>& rows, std::string& error);
    // The channel's thread: answers are taken from now on.
    void Start();
    // From any thread: sends the call; answered is called once.
    void Call(uint32_t row, bool shared, const std::string& params, Answered answered);
    // Ends the thread and the process; calls in flight are dropped unanswered.
    void Stop();

    // The module's process now, for the tests of those who look at it from outside.
    pid_t Pid() const;

private:
    struct Pending {
        Answered answered;
        std::chrono::steady_clock::time_point deadline;
    };
    // A new process, whose hello must give the rows of the first one (when there are any).
    bool Launch(std::vector<ModuleRow>& rows, std::string& error);
    // Under lock_: writes what the socket takes now, without waiting.
    void FlushLocked();
    void Run();
    // The process is gone, or is ended (end): its calls are told, and a new one starts. why is
    // logged when not empty.
    void Lost(const std::string& why, bool end);
    void Deliver(frames::Answer answer);
    // Reads what the process answered and hands each answer on; false (the process lost) at the
    // end of its socket or on a frame that is not an answer.
    bool TakeAnswers(int fd, frames::Reader& reader);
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

    mutable std::mutex lock_;
    int fd_ = -1;
    pid_t pid_ = -1;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Pending> pending_;  // by id: the oldest first
    std::string out_;                      // frames not written yet
    bool stopping_ = false;
    std::thread thread_;
};
