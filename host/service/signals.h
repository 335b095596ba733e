// The host's signals. SIGINT and SIGTERM stop it: the first gracefully, a second one at once.
// SIGHUP reloads what can be reloaded while serving. SIGUSR1, SIGUSR2 and SIGPIPE are ignored.
// One thread takes them all with sigwait, so no handler runs inside another thread's work.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

class Signals {
public:
    struct Actions {
        std::function<void(int)> stop;   // the first SIGINT or SIGTERM
        std::function<void(int)> force;  // another one after it; may not return
        std::function<void()> reload;    // SIGHUP
    };

    // Blocks the signals taken here and ignores the others, for this thread and those it
    // starts later: call it before any other thread starts.
    Signals();
    ~Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Takes the signals on a thread of their own from now on. A signal that came before is not
    // lost: it waits, blocked, and is taken then.
    void Start(Actions actions);

private:
    sigset_t taken_;
    std::thread thread_;
};
