#include "service/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kIdentity[] = "webapi-host";

// JOURNAL_STREAM is "DEVICE:INODE" of the stream that systemd connected to the journal.
bool IsJournalStream(const char* named, const struct stat& stream) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (named == nullptr || sscanf(named, "%llu:%llu%c", &device, &inode, &end) != 2) {
        return false;
    }
    return static_cast<unsigned long long>(stream.st_dev) == device &&
           static_cast<unsigned long long>(stream.st_ino) == inode;
}

void Write(int priority, const char* format, va_list args) {
    std::string line;
    if (StandardErrorIsJournal()) {
        line = "<" + std::to_string(priority) + ">";
    }
    line += kIdentity;
    line += ": ";
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        const size_t start = line.size();
        line.resize(start + static_cast<size_t>(length) + 1);
        vsnprintf(&line[start], static_cast<size_t>(length) + 1, format, args);
        line.resize(start + static_cast<size_t>(length));
    }
    line += '\n';
    // One write, so that lines of several threads don't interleave.
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace

bool StandardErrorIsJournal() {
    struct stat stream {};
    return fstat(STDERR_FILENO, &stream) == 0 && IsJournalStream(getenv("JOURNAL_STREAM"), stream);
}

void OpenModuleLog() {
    // The journal takes syslog's lines with their priority; a copy on standard error would reach
    // it a second time, at the stream's priority.
    openlog(kIdentity, (StandardErrorIsJournal() ? 0 : LOG_PERROR) | LOG_PID, LOG_USER);
}

void LogInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(LOG_INFO, format, args);
    va_end(args);
}

void LogWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(LOG_WARNING, format, args);
    va_end(args);
}

void LogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(LOG_ERR, format, args);
    va_end(args);
}
