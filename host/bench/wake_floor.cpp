// The floor of a hop between two processes: one byte back and forth over a socket pair between
// a process and its child, each blocked in read() until the other writes, so that every byte
// wakes a process that slept. Prints the CPU of both (user and system) per round trip, and per
// wake-up (two a round trip).
//   wake_floor ROUNDS
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double Cpu(const rusage& usage) {
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Answers each byte with one, until the other end closes.
[[noreturn]] void Echo(int fd) {
    char byte;
    while (read(fd, &byte, 1) == 1) {
        if (write(fd, &byte, 1) != 1) {
            break;
        }
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? strtol(argv[1], nullptr, 10) : 0;
    int pair[2];
    if (rounds <= 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        fprintf(stderr, "usage: wake_floor ROUNDS\n");
        return 2;
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        Echo(pair[1]);
    }
    close(pair[1]);
    char byte = 'x';
    for (long i = 0; i < rounds; ++i) {
        if (write(pair[0], &byte, 1) != 1 || read(pair[0], &byte, 1) != 1) {
            fprintf(stderr, "wake_floor: the child is gone\n");
            return 1;
        }
    }
    close(pair[0]);
    int status = 0;
    rusage echoed{};
    wait4(child, &status, 0, &echoed);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double perRound = (Cpu(after) - Cpu(before) + Cpu(echoed)) / static_cast<double>(rounds);
    printf("CPU µs per round trip (two wake-ups): %.1f; per wake-up: %.1f\n", perRound * 1e6,
           perRound * 1e6 / 2);
    return 0;
}
