#include "service/confinement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The file system rights of Landlock that this host knows, by the version that brought them.
constexpr uint64_t kRightsOfVersion1 = (1ULL << 13) - 1;  // execute … make a symbolic link
constexpr uint64_t kRefer = 1ULL << 13;                   // version 2
constexpr uint64_t kTruncate = 1ULL << 14;                // version 3

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kReplace = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                              LANDLOCK_ACCESS_FS_REMOVE_FILE;
// What a file, not a folder, may be given.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kTruncate;

int CreateRuleset(const landlock_ruleset_attr* attributes, size_t size, uint32_t flags) {
    return static_cast<int>(syscall(SYS_landlock_create_ruleset, attributes, size, flags));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// Allows rights beneath path (on a file: those of them that a file takes). A path that can't
// be opened is left out: nothing is allowed there.
bool Allow(int ruleset, const std::string& path, uint64_t rights, uint64_t handled,
           std::string& error) {
    const Fd opened(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (opened.Get() < 0) {
        return true;
    }
    struct stat info {};
    if (fstat(opened.Get(), &info) != 0) {
        return true;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights & handled & (S_ISDIR(info.st_mode) ? ~0ULL : kFileRights);
    rule.parent_fd = opened.Get();
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        error = "cannot allow " + path + " in the confinement: " + strerror(errno);
        return false;
    }
    return true;
}

// A root's capabilities, in every set and the bounding set: its uid 0 alone stays.
void DropCapabilities() {
    if (geteuid() != 0) {
        return;  // none to drop: no_new_privs keeps it so
    }
    DropCapabilityBound();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, none);
}

}  // namespace

void DropCapabilityBound() {
    if (geteuid() != 0) {
        return;
    }
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
        prctl(PR_CAPBSET_DROP, capability);
    }
}

bool Confine(const Confinement& confinement, std::string& error) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = std::string("cannot set no_new_privs: ") + strerror(errno);
        return false;
    }
    const int version = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 1) {
        error = std::string("the kernel has no Landlock: ") + strerror(errno);
        DropCapabilities();
        return false;
    }
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs =
        kRightsOfVersion1 | (version >= 2 ? kRefer : 0) | (version >= 3 ? kTruncate : 0);
    const Fd ruleset(CreateRuleset(&attributes, sizeof attributes, 0));
    if (ruleset.Get() < 0) {
        error = std::string("cannot make a Landlock ruleset: ") + strerror(errno);
        DropCapabilities();
        return false;
    }
    for (const std::string& path : confinement.readable) {
        if (!Allow(ruleset.Get(), path, kRead, attributes.handled_access_fs, error)) {
            return false;
        }
    }
    for (const std::string& path : confinement.writable) {
        if (!Allow(ruleset.Get(), path, kReplace | kTruncate, attributes.handled_access_fs,
                   error)) {
            return false;
        }
    }
    DropCapabilities();
    if (syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) {
        error = std::string("cannot confine the process with Landlock: ") + strerror(errno);
        return false;
    }
    return true;
}
