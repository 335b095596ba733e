#include "api/module_process.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/module_call.h"
#include "modules/frames.h"
#include "modules/lanes.h"
#include "modules/library.h"
#include "modules/worker.h"
#include "service/cores.h"

namespace {

// How long a call may wait for its module before it is answered 503 (from time-limits.json).
constexpr std::chrono::seconds kMaxWait{VEXA_QUEUE_WAIT_SECONDS};
constexpr uint16_t kUnavailable = 503;
constexpr char kReaderName[] = "module-read";
constexpr char kTakeOverName[] = "module-takeover";
constexpr char kWatchName[] = "module-host";

// The answers on their way to the host. Whoever finds no one writing writes, all that is
// there in one go, and goes on while more came meanwhile: answers that are ready together
// leave together. The reader holds the writing while it runs the calls that came together, so
// that their answers leave in one write when it lets go.
class AnswerWriter {
public:
    explicit AnswerWriter(int fd) : fd_(fd) {}
    void Send(const frames::Answer& answer) {
        {
            std::lock_guard<std::mutex> locked(lock_);
            frames::Put(pending_, answer);
            if (writing_) {
                return;
            }
            writing_ = true;
        }
        WriteAll();
    }
    // Answers sent from now on wait for Release(), unless someone writes already.
    void Hold() {
        std::lock_guard<std::mutex> locked(lock_);
        if (!writing_) {
            writing_ = held_ = true;
        }
    }
    // Writes what waited for the hold, if it still holds; from any thread.
    void Release() {
        {
            std::lock_guard<std::mutex> locked(lock_);
            if (!held_) {
                return;
            }
            held_ = false;
        }
        WriteAll();
    }

private:
    // By the one that writes now, until nothing is left.
    void WriteAll() {
        std::string out;
        for (;;) {
            {
                std::lock_guard<std::mutex> locked(lock_);
                out.clear();
                out.swap(pending_);
                if (out.empty()) {
                    writing_ = false;
                    return;
                }
            }
            // A host that is gone reads no more: the process ends when its socket does.
            frames::WriteAll(fd_, out);
        }
    }

    const int fd_;
    std::mutex lock_;
    std::string pending_;
    bool writing_ = false;
    bool held_ = false;  // writing_ is the reader's hold
};

bool SayHello(int fd, const ModuleLibrary& library, const std::string& loadError) {
    frames::Hello hello;
    hello.ok = loadError.empty();
    hello.error = loadError;
    hello.rows = library.Rows();
    std::string out;
    frames::Put(out, hello);
    return frames::WriteAll(fd, out) && hello.ok;
}

// What a call runs as, and what answers it when it waited too long.
struct CallJobs {
    ModuleWorker::Access access;
    ModuleWorker::Job run;
    ModuleWorker::Job expired;
};

CallJobs JobsOf(AnswerWriter& writer, const ModuleLibrary& library, frames::Call call,
                bool serial) {
    const ModuleRow& row = library.Rows()[call.row];
    const APIHandler handler = library.Handler(call.row);
    const ModuleWorker::Access access =
        call.shared && !serial ? ModuleWorker::Access::Shared : ModuleWorker::Access::Exclusive;
    const uint64_t id = call.id;
    auto run = [&writer, &row, handler, call = std::move(call)] {
        writer.Send(RunModuleCall(handler, row.api, row.method, call.id, call.params));
    };
    // The client knows the API by its name; the module's file is the operator's business.
    auto expired = [&writer, &row, id] {
        const std::string message = "API \"" + row.api + "\" is busy: the call waited " +
                                    std::to_string(kMaxWait.count()) + " s for it";
        writer.Send({id, kUnavailable, "host error", "", HostErrorBody(kUnavailable, message)});
    };
    return {access, std::move(run), std::move(expired)};
}

// One of the host's I/O threads: its calls come, and their answers go back, by this socket.
struct Lane {
    explicit Lane(int fd) : fd(fd), writer(fd) {}
    const int fd;
    frames::Reader reader;  // the reader's of the generation that reads now only
    AnswerWriter writer;
};

// The thread that reads the host's calls from one lane, as many as are ready at one wake-up
// (asleep in its read of the lane until then, with no wait before the read), pinned to the core of
// the host's I/O thread that the lane serves (when the host pins those): a call wakes it on the
// core that the I/O thread leaves, and its answer wakes the I/O thread there, not across cores. It
// runs those of the calls that are reads that may start at once itself, one after another, and
// hands the others to the workers; the answers leave in one write once all have run: no worker is
// woken for reads, and one write carries several answers. Should a call that it runs take longer
// than kTakeOver, a new thread takes the lane over, so that the calls that come meanwhile are read
// and run beside it, the calls that came with the long one go to the workers, and the answers held
// leave at once; the one that ran it ends once it returns.
class CallReader {
public:
    static constexpr std::chrono::milliseconds kTakeOver{20};

    // lane: the index-th of count, by which its I/O thread's core is known (count 0: the reader
    // is left to the scheduler).
    CallReader(int lane, unsigned index, unsigned count, ModuleWorker& worker,
               const ModuleLibrary& library, bool serial)
        : worker_(worker),
          library_(library),
          serial_(serial),
          index_(index),
          count_(count),
          lane_(lane) {}

    // Reads until the host closes the lane (the process ends then), or another thread took it
    // over; then this thread waits for the end.
    [[noreturn]] void Run() {
        Read(0);
        for (;;) {
            pause();
        }
    }

    // From the one thread that looks after all readers, every kTakeOver: whether a call run by
    // the reader has taken that long; if so, a new thread takes the lane over.
    void LookForLongCall() {
        std::unique_lock<std::mutex> locked(lock_);
        if (!running_ || std::chrono::steady_clock::now() - runningSince_ < kTakeOver) {
            return;
        }
        running_ = false;  // that reader's own: it ends once its call returns
        const unsigned generation = ++generation_;
        // The calls that came with the long one, and their answers, go on without it.
        std::deque<CallJobs> rest;
        rest.swap(batch_);
        const bool held = std::exchange(holding_, false);
        std::thread([this, generation] { Read(generation); }).detach();
        locked.unlock();
        for (CallJobs& jobs : rest) {
            worker_.Submit(jobs.access, std::move(jobs.run), std::move(jobs.expired));
        }
        if (held) {
            lane_.writer.Release();
        }
    }

private:
    // Waits for the lane's next calls, in a read of its own (no wait before it), and appends
    // those that came to calls.
    void Take(std::vector<frames::Call>& calls) {
        if (!lane_.reader.ReadFrom(lane_.fd)) {
            // The host is gone or has stopped: what runs is of no use to anyone now.
            _exit(0);
        }
        while (const std::optional<std::string_view> payload = lane_.reader.Next()) {
            std::optional<frames::Call> call = frames::TakeCall(*payload);
            if (!call || call->row >= library_.Rows().size()) {
                _exit(1);  // not what the host says
            }
            calls.push_back(std::move(*call));
        }
        if (lane_.reader.Oversized()) {
            _exit(1);
        }
    }

    void Read(unsigned generation) {
        PinToCore(index_, count_);  // before its name, by which it is known as a reader
        pthread_setname_np(pthread_self(), kReaderName);
        std::vector<frames::Call> calls;
        for (;;) {
            Take(calls);
            if (calls.empty()) {
                continue;
            }
            {
                std::lock_guard<std::mutex> locked(lock_);
                lane_.writer.Hold();
                holding_ = true;
                for (frames::Call& call : calls) {
                    batch_.push_back(JobsOf(lane_.writer, library_, std::move(call), serial_));
                }
            }
            calls.clear();
            RunBatch(generation);
            std::lock_guard<std::mutex> locked(lock_);
            if (generation_ != generation) {
                return;  // another thread reads now, and has let go of this one's hold
            }
            holding_ = false;
            lane_.writer.Release();
        }
    }

    // The calls that came together, in turn: a read that may start at once runs here, any
    // other goes to the workers.
    void RunBatch(unsigned generation) {
        for (;;) {
            CallJobs jobs;
            {
                std::lock_guard<std::mutex> locked(lock_);
                if (batch_.empty() || generation_ != generation) {
                    return;
                }
                jobs = std::move(batch_.front());
                batch_.pop_front();
            }
            if (!RunHere(jobs, generation)) {
                worker_.Submit(jobs.access, std::move(jobs.run), std::move(jobs.expired));
            }
        }
    }

    // Runs jobs on this thread, the reader of generation, when it may; false otherwise. Once
    // another thread reads, running_ is that one's: this one leaves it alone.
    bool RunHere(const CallJobs& jobs, unsigned generation) {
        if (jobs.access != ModuleWorker::Access::Shared) {
            return false;
        }
        {
            std::lock_guard<std::mutex> locked(lock_);
            if (generation_ != generation) {
                return false;
            }
            runningSince_ = std::chrono::steady_clock::now();
            running_ = true;
        }
        const bool ran = worker_.TryRunShared(jobs.run);
        std::lock_guard<std::mutex> locked(lock_);
        if (generation_ == generation) {
            running_ = false;
        }
        return ran;
    }

    ModuleWorker& worker_;
    const ModuleLibrary& library_;
    const bool serial_;
    const unsigned index_;
    const unsigned count_;
    Lane lane_;
    std::mutex lock_;
    std::deque<CallJobs> batch_;  // the calls that came together, not run yet
    bool holding_ = false;        // the reader holds the lane's writing
    unsigned generation_ = 0;     // of the thread that reads now
    bool running_ = false;        // the reader runs a call itself
    std::chrono::steady_clock::time_point runningSince_;
};

// The host says nothing more on the process's own socket once it has handed the lanes: anything
// there, its end too, is the host gone or stopping, and what runs is of no use to anyone then.
[[noreturn]] void EndWithTheHost(int fd) {
    pthread_setname_np(pthread_self(), kWatchName);
    pollfd polled{fd, POLLIN, 0};
    while (poll(&polled, 1, -1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// Looks every kTakeOver for a reader's call that has taken that long.
[[noreturn]] void LookForLongCalls(const std::vector<std::unique_ptr<CallReader>>& readers) {
    pthread_setname_np(pthread_self(), kTakeOverName);
    for (;;) {
        std::this_thread::sleep_for(CallReader::kTakeOver);
        for (const auto& reader : readers) {
            reader->LookForLongCall();
        }
    }
}

}  // namespace

void ServeModule(int fd, const ModuleProcessOptions& options) {
    pthread_setname_np(pthread_self(), kReaderName);
    ModuleLibrary library;
    std::string error;
    library.Load(options.path, error);
    if (!SayHello(fd, library, error)) {
        _exit(1);
    }
    std::vector<int> lanes;
    if (!lanes::Receive(fd, lanes)) {
        _exit(1);  // the host is gone, or is not what it should be
    }
    // Reads side by side up to one per core: each may hold a copy of what it reads (a long
    // list), so more would cost memory and gain no time. What waits is bounded by the host's
    // connections, each with one call at most, and by the time a call may wait.
    ModuleWorker worker(options.serial ? 1 : CoresToRunOn(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait));
    std::vector<std::unique_ptr<CallReader>> readers;
    const auto count = static_cast<unsigned>(lanes.size());
    for (unsigned index = 0; index < count; ++index) {
        readers.push_back(std::make_unique<CallReader>(
            lanes[index], index, options.pinned ? count : 0, worker, library, options.serial));
    }
    for (unsigned index = 1; index < count; ++index) {
        std::thread([&reader = *readers[index]] { reader.Run(); }).detach();
    }
    std::thread([&readers] { LookForLongCalls(readers); }).detach();
    std::thread([fd] { EndWithTheHost(fd); }).detach();
    readers.front()->Run();
}
