/*
 * Keeps a TUN device alive after the starting program ends, by forking a process that only holds
 * its descriptor, and ends that process later. Start and stop may run in different programs and
 * share just a lock file: the child locks it and reports over a pipe, and StopHolder asks the
 * kernel who has the lock. StartHolder doesn't end an earlier holder, so StopHolder has to come
 * first.
 */
#include "holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "files.h"
#include "tun_device.h"

namespace vexa_demo {
namespace {

constexpr char kHolderFolder[] = "/run/vexa";
constexpr char kHolderFile[] = "vexatunnel.holder";
constexpr std::chrono::milliseconds kStopTimeLimit{2000};
constexpr std::chrono::milliseconds kPollInterval{10};

std::string Failed(const std::string& what) {
    return what + ": " + strerror(errno);
}

// The holder's file, opened without following a link.
vexa_platform::Fd OpenHolderFile(std::string& why) {
    const vexa_platform::Folder folder(kHolderFolder, true);
    if (!folder.IsOpen()) {
        why = std::string("cannot open ") + kHolderFolder + " under the root";
        return vexa_platform::Fd();
    }
    vexa_platform::Fd file(
        openat(folder.Get(), kHolderFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen()) {
        why = Failed(folder.Shown() + "/" + kHolderFile);
    }
    return file;
}

// Start and length stay 0, which fcntl takes as the first byte to the end of the file, however
// long it is, so an empty file can be locked too.
flock WholeFile(short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The holder: a session of its own (so that the script's process group, killed at its time
// limit, doesn't take it along), standard descriptors on /dev/null, the lock, then sleep.
[[noreturn]] void Hold(int tunFd, int holderFile, int readyEnd) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && null >= 0; ++fd) {
        dup2(null, fd);
    }
    // Taken after the fork, since a child doesn't inherit fcntl locks. F_SETLK doesn't wait, so a
    // second holder fails at once.
    flock lock = WholeFile(F_WRLCK);
    if (fcntl(holderFile, F_SETLK, &lock) != 0) {
        _exit(1);
    }
    const char ready = 1;
    if (write(readyEnd, &ready, 1) != 1) {
        _exit(1);
    }
    close(readyEnd);
    signal(SIGTERM, SIG_DFL);
    for (;;) {
        pause();
    }
    (void)tunFd;
}

}  // namespace

bool StartHolder(int tunFd, std::string& why) {
    // Owns the descriptor from the start, so each return closes this process's copy, while the
    // child's copy keeps the device.
    const vexa_platform::Fd tun(tunFd);
    const vexa_platform::Fd file = OpenHolderFile(why);
    if (!file.IsOpen()) {
        return false;
    }
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        why = Failed("cannot make a pipe");
        return false;
    }
    const vexa_platform::Fd readEnd(pipeEnds[0]);
    vexa_platform::Fd writeEnd(pipeEnds[1]);
    const pid_t pid = fork();
    if (pid == 0) {
        Hold(tun.Get(), file.Get(), writeEnd.Get());
    }
    // Must come before the read: with this copy open, a child that died without writing would
    // leave the read waiting instead of returning 0.
    writeEnd = vexa_platform::Fd();
    if (pid < 0) {
        why = Failed("cannot start the process that holds the TUN device");
        return false;
    }
    char ready = 0;
    ssize_t n;
    while ((n = read(readEnd.Get(), &ready, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        why = "the process that holds the TUN device did not take its lock";
        waitpid(pid, nullptr, 0);
        return false;
    }
    return true;  // the holder is reparented when this process exits
}

bool StopHolder(const char* interface, std::string& why) {
    const vexa_platform::Fd file = OpenHolderFile(why);
    if (!file.IsOpen()) {
        return false;
    }
    flock lock = WholeFile(F_WRLCK);
    if (fcntl(file.Get(), F_GETLK, &lock) != 0) {
        why = Failed("cannot test the lock of the holder");
        return false;
    }
    if (lock.l_type == F_UNLCK) {
        return true;  // no holder runs
    }
    // l_pid is the holder as this process's PID namespace numbers it.
    kill(lock.l_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeLimit;
    for (;;) {
        // F_GETLK overwrites its argument, so each turn needs a fresh request.
        flock again = WholeFile(F_WRLCK);
        // Waits for both, as the lock's release alone doesn't show that the device has gone.
        const bool ended = fcntl(file.Get(), F_GETLK, &again) == 0 && again.l_type == F_UNLCK;
        if (ended && !InterfaceExists(interface)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = std::string("the process that holds ") + interface + " did not end within " +
                  std::to_string(kStopTimeLimit.count()) + " ms";
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace vexa_demo
