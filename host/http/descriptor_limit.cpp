#include "http/descriptor_limit.h"

#include <sys/resource.h>

#include <filesystem>
#include <system_error>

#include "http/access_log.h"

namespace {

// What an I/O context holds: its epoll instance, the descriptor that wakes it, and its timer.
constexpr size_t kPerContext = 3;
// What calls and page reads open for a moment: on each thread that runs them, a file of the page
// or of the platform and the folder it is opened from...
constexpr size_t kSparePerThread = 4;
// ...and beside them the pipes of a service script, a new connection before it takes the place
// of one that is still closing, a file read again on SIGHUP.
constexpr size_t kSpare = 16;

size_t OpenNow() {
    std::error_code failed;
    size_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", failed), end; !failed && it != end;
         it.increment(failed)) {
        ++open;  // the iterator's own descriptor too: one to spare
    }
    return open;
}

size_t ListenersToOpen(const std::vector<ListenerPlan>& plans) {
    size_t listeners = 0;
    for (const ListenerPlan& plan : plans) {
        listeners += plan.fd >= 0 ? 0 : plan.endpoints.size();  // a handed-over one is open
    }
    return listeners;
}

}  // namespace

bool FitConnectionsToDescriptors(http_server::Limits& limits,
                                 const std::vector<ListenerPlan>& plans, unsigned ioThreads,
                                 std::string& error) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    const size_t available = static_cast<size_t>(limit.rlim_cur);
    const size_t reserved = OpenNow() + ListenersToOpen(plans) + kPerContext * (ioThreads + 1) +
                            kSparePerThread * ioThreads + kSpare;
    if (available <= reserved) {
        error = "the descriptor limit is " + std::to_string(available) + ", and the host needs " +
                std::to_string(reserved) +
                " for itself and one for each connection: raise it (ulimit -n, or LimitNOFILE= "
                "of the unit)";
        return false;
    }
    const size_t fit = available - reserved;
    if (fit >= limits.maxConnections) {
        return true;
    }
    LogLine("the descriptor limit is " + std::to_string(available) + ": at most " +
            std::to_string(fit) + " connections at once, not " +
            std::to_string(limits.maxConnections) + " (--max-connections), beside the " +
            std::to_string(reserved) + " that the host keeps for itself");
    limits.maxConnections = fit;
    return true;
}
