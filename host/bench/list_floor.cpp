// The floor of a "get" with the operator's gateway list: what the platform and the module must do
// with the parsed list that the platform keeps, and nothing else. Each step copies the kept list
// into a fresh value, as the network client hands it to the module, scans it as the module does
// for the tunnel's element, and destroys the copy. The list is the Json::Value that both use, read
// from the file as the platform reads it.
//   list_floor FILE THREADS SECONDS
// Runs THREADS threads doing steps side by side for SECONDS and prints "CPU_US_PER_STEP
// STEPS_PER_SECOND": the process's CPU time (user and system) per step, and the steps done per
// second by all threads.
#include <json/reader.h>
#include <json/value.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kTunnelClass[] = "ipv6tunnel";
constexpr unsigned kMostThreads = 1024;

bool ReadList(const char* path, Json::Value& list, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
    if (!file.good() && !file.eof()) {
        error = std::string("cannot read ") + path;
        return false;
    }
    const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(content.data(), content.data() + content.size(), &list, &errors)) {
        error = std::string(path) + " is not JSON: " + errors;
        return false;
    }
    if (!list.isArray()) {
        error = std::string(path) + " is not a JSON array";
        return false;
    }
    return true;
}

// The module's scan: the first object of the tunnel's class, and whether its priority is 0.
bool TunnelIsDefault(const Json::Value& list) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& element = list[i];
        if (!element.isObject()) {
            continue;
        }
        const Json::Value& elementClass = element["class"];
        if (!elementClass.isString() || elementClass.asString() != kTunnelClass) {
            continue;
        }
        const Json::Value& priority = element["priority"];
        return priority.isNull() || (priority.isIntegral() && priority.asLargestInt() == 0);
    }
    return false;
}

bool Step(const Json::Value& kept) {
    Json::Value result;
    result = kept;
    return TunnelIsDefault(result);
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool ParseCount(const char* text, unsigned long most, unsigned long& value) {
    char* end = nullptr;
    value = strtoul(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= 1 && value <= most;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long threads = 0;
    unsigned long seconds = 0;
    if (argc != 4 || !ParseCount(argv[2], kMostThreads, threads) ||
        !ParseCount(argv[3], 3600, seconds)) {
        fprintf(stderr, "usage: list_floor FILE THREADS(1-%u) SECONDS(1-3600)\n", kMostThreads);
        return 2;
    }
    Json::Value kept;
    std::string error;
    if (!ReadList(argv[1], kept, error)) {
        fprintf(stderr, "list_floor: %s\n", error.c_str());
        return 1;
    }
    const bool expected = Step(kept);  // also warms the allocator and the caches

    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> steps{0};
    std::atomic<bool> differed{false};
    std::vector<std::thread> workers;
    for (unsigned long i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            unsigned long done = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (Step(kept) != expected) {
                    differed = true;
                }
                ++done;
            }
            steps += done;
        });
    }
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    if (differed) {
        fprintf(stderr, "list_floor: the scan's result changed between steps\n");
        return 1;
    }
    const auto done = static_cast<double>(steps.load());
    printf("%.1f %.2f\n", cpu * 1e6 / done, done / elapsed.count());
    return 0;
}
