// Runs "get" through the loaded module on the stand-in platform, in a temporary root with the
// tunnel on (every file the "get" checks is there, but the operator's gateway list), and prints
// the microseconds per call. Meant to be run under `strace -c -f` as well, for the system calls
// per call.
//   platform_get_bench [CALLS [THREADS]]
#include <unistd.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../webapi/tests/loaded_module.h"

namespace {

constexpr long kDefaultCalls = 100000;

bool Get() {
    VEXA::APIRequest request{Json::Value(Json::objectValue)};
    VEXA::APIResponse response;
    Module().get(&request, &response);
    return response.GetOutcome() == VEXA::APIResponse::Outcome::Success;
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : kDefaultCalls;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    if (calls <= 0 || threads <= 0) {
        fprintf(stderr, "usage: %s [CALLS [THREADS]]\n", argv[0]);
        return 2;
    }
    char pattern[] = "/tmp/vexa-get-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    setenv("VEXA_ROOT", pattern, 1);
    TunnelConfig config;
    memset(&config, 0, sizeof(config));
    strcpy(config.username, "alice");
    const bool ready =
        VEXATunnelConfigSet(&config) == 0 &&
        VLIBCFileSetKeyValue("/tmp/ipv6tunnel_info", "is_default_gateway", "yes", 0) == 0 &&
        VLIBServiceStart("vexatunnel", 0) == 0;
    // Past the time within which the platform reads a just-written file again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool ok = ready && Get();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    std::vector<char> answered(static_cast<size_t>(threads), 1);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([calls, t, &answered] {
            for (long i = 0; i < calls; ++i) {
                if (!Get()) {
                    answered[static_cast<size_t>(t)] = 0;
                }
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    for (const char a : answered) {
        ok = ok && a != 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    if (!ok) {
        fprintf(stderr, "a get failed\n");
        return 1;
    }
    printf("%ld calls on %d threads: %.2f us per call, per thread\n", calls, threads,
           spent.count() / static_cast<double>(calls));
    return 0;
}
