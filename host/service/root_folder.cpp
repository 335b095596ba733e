/*
 * Opens the root folder through OpenRoot and gives it to the user only when stat found nothing
 * there before, so a folder that already existed keeps its owner.
 */
#include "service/root_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "paths.h"
#include "root.h"

bool PrepareRoot(const std::string& root, const std::optional<ServiceUser>& user,
                 std::string& error) {
    struct stat info;
    const bool existed = stat(root.c_str(), &info) == 0;
    const vexa_platform::Fd made = vexa_platform::OpenRoot(true);
    if (!made.IsOpen()) {
        error = "cannot make the root folder " + root + ": " + strerror(errno);
        return false;
    }
    // The empty path with AT_EMPTY_PATH changes the owner of the open folder itself, without
    // looking its path up a second time.
    if (!existed && user && fchownat(made.Get(), "", user->uid, user->gid, AT_EMPTY_PATH) != 0) {
        error =
            "cannot give the root folder " + root + " to " + user->name + ": " + strerror(errno);
        return false;
    }
    return true;
}
