// Web API modules that misbehave, for the host's tests. FAKE_TABLE chooses the table:
// 1: handlers that answer nothing, throw, set two errors, echo their parameters, answer bytes
// that are not UTF-8, take their time or end their process; 2: a table without an end within
// the host's limit; 3: a table that serves one method twice.
#include <vexa/webapi.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

void Silent(VEXA::APIRequest*, VEXA::APIResponse*) {}

void Throws(VEXA::APIRequest*, VEXA::APIResponse*) {
    throw std::runtime_error("boom");
}

void TwoErrors(VEXA::APIRequest*, VEXA::APIResponse* response) {
    response->SetError(11, Json::Value());
    response->SetError(22, Json::Value());
    response->SetSuccess(Json::Value("late"));
}

void Echo(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    Json::Value answer(Json::objectValue);
    for (const char* name : {"flag", "text", "number", "object"}) {
        if (request->HasParam(name)) {
            answer[name] = request->GetParam(name, Json::Value());
        }
    }
    response->SetSuccess(answer);
}

// Answers {"text": the bytes that the text "hex" spells}, which need not be UTF-8: a module
// may hold such bytes although no client can send them.
void RawText(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    const std::string hex = request->GetParam("hex", Json::Value("")).asString();
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    Json::Value answer(Json::objectValue);
    answer["text"] = bytes;
    response->SetSuccess(answer);
}

// Holds its caller for "ms" milliseconds, as a module stuck in a slow platform call.
void Sleep(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    const int ms = request->HasParam("ms") ? request->GetParam("ms", Json::Value()).asInt() : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    response->SetSuccess(Json::Value(ms));
}

void Crash(VEXA::APIRequest* request, VEXA::APIResponse* response);

// Sleep, answering {"ms": ms, "thread": the name of the thread that ran it, "pid" and "uid":
// those of its process}; with "how", it crashes instead, as Crash does, beside other reads.
void SleepAndTell(VEXA::APIRequest* request, VEXA::APIResponse* response) {
    if (request->HasParam("how")) {
        return Crash(request, response);
    }
    const int ms = request->HasParam("ms") ? request->GetParam("ms", Json::Value()).asInt() : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    Json::Value answer(Json::objectValue);
    answer["ms"] = ms;
    answer["thread"] = name;
    answer["pid"] = static_cast<int>(getpid());
    answer["uid"] = static_cast<int>(getuid());
    response->SetSuccess(answer);
}

// Ends the process that runs it, as "how" says: "abort", "segv" (a fault), or "exit".
void Crash(VEXA::APIRequest* request, VEXA::APIResponse*) {
    const std::string how = request->GetParam("how", Json::Value("")).asString();
    if (how == "abort") {
        abort();
    } else if (how == "segv") {
        raise(SIGSEGV);
    } else if (how == "exit") {
        _exit(3);
    }
    throw std::runtime_error("no such way to crash: " + how);
}

#if FAKE_TABLE == 1
const APITableEntry table[] = {
    // clang-format off
    {"Test.Fake", 1, "silent", Silent},
    {"Test.Fake", 1, "throws", Throws},
    {"Test.Fake", 1, "two_errors", TwoErrors},
    {"Test.Fake", 1, "echo", Echo},
    {"Test.Fake", 1, "raw_text", RawText},
    {"Test.Fake", 1, "sleep", Sleep},
    {"Test.Fake", 1, "get", SleepAndTell},  // a read, which may run beside other reads
    {"Test.Fake", 1, "crash", Crash},
    {nullptr, 0, nullptr, nullptr},
    // clang-format on
};
#elif FAKE_TABLE == 2
struct Long {
    APITableEntry rows[1025];
    Long() {
        for (int32_t version = 0; version < 1025; ++version) {
            rows[version] = {"Test.Long", version + 1, "m", Silent};
        }
    }
} const longTable;
const APITableEntry* table = longTable.rows;
#elif FAKE_TABLE == 3
const APITableEntry table[] = {
    {"Test.Dup", 1, "a", Silent},
    {"Test.Dup", 2, "a", Silent},
    {"Test.Dup", 1, "a", Throws},
    {nullptr, 0, nullptr, nullptr},
};
#endif

}  // namespace

extern "C" const APITableEntry* GetAPITable() {
    return table;
}
