#include "run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

extern char** environ;

Ran RunCommand(std::vector<std::string> argv) {
    Ran ran;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return ran;
    }
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
            ran.output.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(out[0]);
    return ran;
}

std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::string HeaderOf(const std::string& output) {
    std::string header = output.substr(0, output.find("\r\n\r\n"));
    for (char& letter : header) {
        letter = static_cast<char>(tolower(static_cast<unsigned char>(letter)));
    }
    return header;
}

Ran Curl(const std::vector<std::string>& wrapper, const std::string& url,
         const std::vector<std::string>& extra) {
    return RunCommand(
        Joined(wrapper, Joined({"curl", "-sS", "-i", "--max-time", "10"}, Joined(extra, {url}))));
}
