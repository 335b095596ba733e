// Cost of "get", an unchanged "set" and a changing "set" through the loaded module, each beside
// its floor, on a platform that does nothing. Prints the module/floor ratios and the heap
// allocations per request after the benchmark's own report.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "../tests/loaded_module.h"
#include "floor.h"
#include "noop_platform.h"

// Every allocation of the program, the module's and JsonCpp's included, goes through here.
namespace {
std::atomic<unsigned long> allocations{0};
}

// Replacing the allocator pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

Json::Value Unchanged() {
    Json::Value params(Json::objectValue);
    params["tunnel_enable"] = true;
    params["is_default_gateway"] = true;
    params["tunnel_auth"] = true;
    params["tunnel_username"] = noop::Stored().username;
    params["tunnel_password"] = noop::Stored().password;
    params["tunnel_isp"] = noop::Stored().isp;
    return params;
}

Json::Value Changing() {
    Json::Value params = Unchanged();
    params["tunnel_username"] = "bob";
    return params;
}

// One request per iteration; the request's parameters are built once, outside the timing.
void Run(benchmark::State& state, APIHandler handler, const Json::Value& params) {
    VEXA::APIRequest request(params);
    const unsigned long before = allocations.load();
    for (auto _ : state) {
        VEXA::APIResponse response;
        handler(&request, &response);
        benchmark::DoNotOptimize(response.GetOutcome());
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                  static_cast<double>(state.iterations()));
}

void ModuleGet(benchmark::State& s) {
    Run(s, Module().get, Json::Value(Json::objectValue));
}
void FloorGet(benchmark::State& s) {
    Run(s, ::FloorGet, Json::Value(Json::objectValue));
}
void ModuleSetUnchanged(benchmark::State& s) {
    Run(s, Module().set, Unchanged());
}
void FloorSetUnchanged(benchmark::State& s) {
    Run(s, ::FloorSet, Unchanged());
}
void ModuleSetChanging(benchmark::State& s) {
    Run(s, Module().set, Changing());
}
void FloorSetChanging(benchmark::State& s) {
    Run(s, ::FloorSet, Changing());
}

// Pairs side by side, so that both halves of each ratio are measured in the same conditions.
BENCHMARK(ModuleGet);
BENCHMARK(FloorGet);
BENCHMARK(ModuleSetUnchanged);
BENCHMARK(FloorSetUnchanged);
BENCHMARK(ModuleSetChanging);
BENCHMARK(FloorSetChanging);

// Keeps the median time and allocations of each benchmark as the console reporter prints it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Result {
        double ns = 0;
        double allocs = 0;
    };
    std::map<std::string, Result> results;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (single || run.aggregate_name == "median") {
                Result& result = results[run.run_name.function_name];
                result.ns = run.GetAdjustedRealTime();
                result.allocs =
                    run.counters.count("allocs") ? double(run.counters.at("allocs")) : 0;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    Module();  // loaded before any timing
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\n| request | module ns | floor ns | module/floor | allocs module | allocs floor |\n");
    printf("|---|---:|---:|---:|---:|---:|\n");
    for (const char* request : {"Get", "SetUnchanged", "SetChanging"}) {
        const auto& module = reporter.results[std::string("Module") + request];
        const auto& floor = reporter.results[std::string("Floor") + request];
        printf("| %s | %.0f | %.0f | %.2f | %.1f | %.1f |\n", request, module.ns, floor.ns,
               floor.ns > 0 ? module.ns / floor.ns : 0.0, module.allocs, floor.allocs);
    }
    return 0;
}
