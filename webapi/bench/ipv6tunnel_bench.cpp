// Cost of "get", an unchanged "set" and a changing "set" through the loaded module, each beside
// its floor, on a platform that does nothing. Prints the module/floor ratios and the heap
// allocations per request after the benchmark's own report.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "../tests/loaded_module.h"
#include "counting_allocator.h"
#include "floor.h"
#include "noop_platform.h"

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
    const counting::Allocations before = counting::Count();
    for (auto _ : state) {
        VEXA::APIResponse response;
        handler(&request, &response);
        benchmark::DoNotOptimize(response.GetOutcome());
    }
    const counting::Allocations after = counting::Count();
    const auto perRequest = [&state](unsigned long calls) {
        return benchmark::Counter(static_cast<double>(calls) /
                                  static_cast<double>(state.iterations()));
    };
    state.counters["new"] = perRequest(after.news - before.news);
    state.counters["malloc"] = perRequest(after.mallocs - before.mallocs);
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
        double news = 0;
        double mallocs = 0;
    };
    std::map<std::string, Result> results;

private:
    static double Counted(const Run& run, const char* name) {
        const auto found = run.counters.find(name);
        return found != run.counters.end() ? double(found->second) : 0;
    }

public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (single || run.aggregate_name == "median") {
                Result& result = results[run.run_name.function_name];
                result.ns = run.GetAdjustedRealTime();
                result.news = Counted(run, "new");
                result.mallocs = Counted(run, "malloc");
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

    printf(
        "\n| request | module ns | floor ns | module/floor | new module | malloc module |"
        " new floor | malloc floor |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const char* request : {"Get", "SetUnchanged", "SetChanging"}) {
        const auto& module = reporter.results[std::string("Module") + request];
        const auto& floor = reporter.results[std::string("Floor") + request];
        printf("| %s | %.0f | %.0f | %.2f | %.1f | %.1f | %.1f | %.1f |\n", request, module.ns,
               floor.ns, floor.ns > 0 ? module.ns / floor.ns : 0.0, module.news, module.mallocs,
               floor.news, floor.mallocs);
    }
    return 0;
}
