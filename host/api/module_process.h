// The process of one module: it loads the module, says what it serves, takes the lanes that the
// host hands it over its socket, and runs the calls that come over them by the module's rule
// (reads side by side, any other method alone, a waiting one never passed by reads that came
// after it), each answer written back by the lane it came by as soon as it is ready (those that
// the reader runs together, in one write). A call that waited too long to start is answered 503
// instead.
#pragma once

#include <string>

struct ModuleProcessOptions {
    std::string path;     // the module's file
    bool serial = false;  // every call alone, reads too
    bool pinned = true;   // each lane's reader on the core of the I/O thread that it serves
};

// Serves on fd until the host closes it, and ends the process then, whatever its calls do.
[[noreturn]] void ServeModule(int fd, const ModuleProcessOptions& options);
