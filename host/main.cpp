// webapi-host: loads web API modules, each in a process of its own, and serves them over HTTP,
// with a settings page. The steps with rights come first (start/privileged.h), then those of
// the process that serves the network (start/serving.h).
#include "modules/call_memory.h"
#include "service/service_manager.h"
#include "service/signals.h"
#include "start/host_parts.h"
#include "start/options.h"
#include "start/privileged.h"
#include "start/serving.h"

int main(int argc, char** argv) {
    BoundAllocatorArenas();
    HostParts host;
    int exitCode = 0;
    if (!ParseOptions(argc, argv, host.options, exitCode)) {
        return exitCode;
    }
    // The service manager hears of the start and the stop. Made before the signals, so that it
    // is destroyed after them.
    ServiceManager manager;
    // Before any thread starts, so that every thread has the signals blocked.
    Signals signals;
    std::string error;
    if (!TakePrivilegedSteps(host, error)) {
        return Fail(error);
    }
    return Serve(host, manager, signals);
}
