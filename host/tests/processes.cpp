#include "processes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

// The whole file, or "" when it can't be read: a process that ends while its file is read makes
// the read fail (ESRCH), which the standard library throws for.
std::string WholeFile(const std::string& path) {
    try {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return "";
    }
}

}  // namespace

pid_t ParentOf(pid_t pid) {
    const std::string text = WholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = text.rfind(')');  // after the command's name, which may hold anything
    if (end == std::string::npos || end + 2 > text.size()) {
        return 0;
    }
    std::istringstream rest(text.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return state == 'Z' ? 0 : parent;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const auto candidate = static_cast<pid_t>(atoi(entry->d_name));
        if (candidate > 0 && ParentOf(candidate) == pid) {
            children.push_back(candidate);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return children;
}

bool EndedWithin(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        if (ParentOf(pid) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string StatusLine(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            const size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

std::vector<std::string> CoresOfThreads(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    std::vector<std::string> cores;
    DIR* folder = opendir(tasks.c_str());
    while (dirent* entry = folder != nullptr ? readdir(folder) : nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::istringstream comm(WholeFile(tasks + entry->d_name + "/comm"));
        std::string named;
        std::getline(comm, named);
        if (named != name) {
            continue;
        }
        std::istringstream status(WholeFile(tasks + entry->d_name + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            constexpr char kKey[] = "Cpus_allowed_list:";
            if (line.rfind(kKey, 0) == 0) {
                const size_t value = line.find_first_not_of(" \t", sizeof kKey - 1);
                cores.push_back(value == std::string::npos ? "" : line.substr(value));
            }
        }
    }
    if (folder != nullptr) {
        closedir(folder);
    }
    std::sort(cores.begin(), cores.end());
    return cores;
}
