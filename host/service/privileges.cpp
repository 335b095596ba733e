/*
 * Moves a process started as root to an ordinary user, for good or for one piece of work.
 * LookUpUser fills the ServiceUser that the other two take. BecomeUser gives up root in all its
 * IDs, while AsUser changes only the effective ones and so can return; it has to run before
 * BecomeUser.
 */
#include "service/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Reads errno, so it must come straight after the failed call, or after errno is set by hand.
std::string Failed(const std::string& step, const ServiceUser& user) {
    return "cannot become user " + user.name + ": " + step + " failed: " + strerror(errno);
}

}  // namespace

bool LookUpUser(const std::string& name, ServiceUser& user, std::string& error) {
    if (geteuid() != 0) {
        error = "--user " + name + " needs the host to be started as root";
        return false;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing name isn't an error to getpwnam_r: it returns 0 and leaves found null.
    const int failed = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        error = "--user " + name + ": " +
                (failed != 0 ? std::string("cannot read the user database: ") + strerror(failed)
                             : "no such user");
        return false;
    }
    user.name = name;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    if (user.uid == 0) {
        error = "--user " + name + " is root: name a user without root's rights";
        return false;
    }
    return true;
}

bool BecomeUser(const ServiceUser& user, std::string& error) {
    // Groups first, then the group ID, and the user ID last: once setuid succeeds, the process
    // lacks the right to change the others.
    if (initgroups(user.name.c_str(), user.gid) != 0) {
        error = Failed("initgroups", user);
        return false;
    }
    if (setgid(user.gid) != 0) {
        error = Failed("setgid", user);
        return false;
    }
    if (setuid(user.uid) != 0) {
        error = Failed("setuid", user);
        return false;
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid ||
        egid != user.gid || sgid != user.gid) {
        errno = EPERM;
        error = Failed("checking the user and group IDs", user);
        return false;
    }
    // Each of these calls must fail. A user whose primary group is 0 is refused here too, as
    // setgid(0) succeeds for it.
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0 || setegid(0) == 0) {
        errno = EPERM;
        error = Failed("checking that root can't be had back", user);
        return false;
    }
    return true;
}

bool AsUser(const ServiceUser& user, const std::function<bool()>& inside, std::string& error) {
    if (setegid(user.gid) != 0) {
        error = Failed("setegid", user);
        return false;
    }
    if (seteuid(user.uid) != 0) {
        error = Failed("seteuid", user);
        // The effective user is still root here, so only the group needs putting back.
        setegid(0);
        return false;
    }
    const bool ok = inside();
    // The user comes back first, because regaining group 0 takes root's rights. A failure here
    // outweighs the result of inside.
    if (seteuid(0) != 0 || setegid(0) != 0) {
        error = "cannot become root again after working as " + user.name + ": " + strerror(errno);
        return false;
    }
    return ok;
}
