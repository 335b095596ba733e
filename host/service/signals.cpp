#include "service/signals.h"

#include <pthread.h>

Signals::Signals() {
    sigemptyset(&taken_);
    for (int taken : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&taken_, taken);
    }
    pthread_sigmask(SIG_BLOCK, &taken_, nullptr);
    // Children begin with default dispositions again (the stand-in's service scripts reset
    // every signal before they start).
    for (int ignored : {SIGUSR1, SIGUSR2, SIGPIPE}) {
        signal(ignored, SIG_IGN);
    }
}

Signals::~Signals() {
    if (thread_.joinable()) {
        thread_.detach();  // it waits for a signal that would only stop what has ended
    }
}

void Signals::Start(Actions actions) {
    // The thread keeps its own copy of the set: it is detached at the end and may still loop
    // once more after this object is gone.
    thread_ = std::thread([taken = taken_, actions = std::move(actions)] {
        bool stopping = false;
        for (;;) {
            int received = 0;
            if (sigwait(&taken, &received) != 0) {
                continue;
            }
            if (received == SIGHUP) {
                actions.reload();
            } else if (!stopping) {
                stopping = true;
                actions.stop(received);
            } else {
                actions.force(received);
            }
        }
    });
}
