#include "api/module_process.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "api/module_call.h"
#include "modules/frames.h"
#include "modules/library.h"
#include "modules/worker.h"
#include "service/cores.h"

namespace {

// How long a call may wait for its module before it is answered 503 (from time-limits.json).
constexpr std::chrono::seconds kMaxWait{VEXA_QUEUE_WAIT_SECONDS};
constexpr uint16_t kUnavailable = 503;
constexpr char kReaderName[] = "module-read";

// The answers on their way to the host. Whoever finds no one writing writes, all that is
// there in one go, and goes on while more came meanwhile: answers that are ready together
// leave together.
class AnswerWriter {
public:
    explicit AnswerWriter(int fd) : fd_(fd) {}
    void Send(const frames::Answer& answer) {
        std::string out;
        {
            std::lock_guard<std::mutex> locked(lock_);
            frames::Put(pending_, answer);
            if (writing_) {
                return;
            }
            writing_ = true;
        }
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

private:
    const int fd_;
    std::mutex lock_;
    std::string pending_;
    bool writing_ = false;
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

void Submit(ModuleWorker& worker, AnswerWriter& writer, const ModuleLibrary& library,
            frames::Call call, bool serial) {
    if (call.row >= library.Rows().size()) {
        return writer.Send({call.id, 500, "host error", "",
                            HostErrorBody(500, "the call named a row that the module lacks")});
    }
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
    worker.Submit(access, std::move(run), std::move(expired));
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
    AnswerWriter writer(fd);
    // Reads side by side up to one per core: each may hold a copy of what it reads (a long
    // list), so more would cost memory and gain no time. What waits is bounded by the host's
    // connections, each with one call at most, and by the time a call may wait.
    ModuleWorker worker(options.serial ? 1 : CoresToRunOn(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait));
    frames::Reader reader;
    while (reader.ReadFrom(fd)) {
        while (const std::optional<std::string_view> payload = reader.Next()) {
            std::optional<frames::Call> call = frames::TakeCall(*payload);
            if (!call) {
                _exit(1);
            }
            Submit(worker, writer, library, std::move(*call), options.serial);
        }
    }
    // The host is gone or has stopped: what runs is of no use to anyone now.
    _exit(0);
}
