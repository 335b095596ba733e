#include "file_cache.h"

namespace vexa_platform {
namespace {

constexpr long long kNanosecondsPerSecond = 1000000000;
// Longer than any clock tick that stamps file times on file systems with fine timestamps.
constexpr long long kSettleFine = kNanosecondsPerSecond / 10;
// For file systems that keep whole seconds (both times without nanoseconds): two of them.
constexpr long long kSettleCoarse = 2 * kNanosecondsPerSecond;

long long Nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileVersion VersionOf(const struct stat& info) {
    return FileVersion{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified && a.changed == b.changed;
}

timespec ReadStart() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool IsSettled(const FileVersion& version, const timespec& readStart) {
    const bool coarse = version.modified.tv_nsec == 0 && version.changed.tv_nsec == 0;
    return Nanoseconds(readStart) - Nanoseconds(version.changed) >
           (coarse ? kSettleCoarse : kSettleFine);
}

}  // namespace vexa_platform
