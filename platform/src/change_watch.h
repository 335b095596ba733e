// Change notification for the files that the platform keeps parsed, so that an unchanged file
// costs no system call of its own. Each watched path has an id, which it keeps until anything
// that could change what the path reads as is seen: the file written, truncated or its
// attributes changed (a watch on the file itself, whatever name it was reached by), the file or
// any folder on its way from "/" renamed, removed or replaced (a watch on each folder, for the
// name that comes next in it), or a mount or unmount in the process's mount namespace. A path
// that can't be watched (no inotify instance or watch left, a symbolic link or a file system
// other than ext2/3/4, tmpfs, XFS or Btrfs on the way) has no id, and its file is checked with
// a stat at every call, as before.
//
// Not seen, and so not to be done to these files while the platform runs: a change through a
// shared memory mapping, which raises no notification, and a calling thread that enters another
// mount namespace or changes its root after its first call.
#pragma once

#include <cstdint>
#include <string>

namespace vexa_platform {

// 0: not watched, or changed since it was watched.
using WatchId = uint64_t;

// One call of the platform's interface: its checks answer as of the first of them, which takes
// the notifications queued so far; the others take none. Without a scope, each check takes them.
class ChangeScope {
public:
    ChangeScope();
    ~ChangeScope();
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;
};

// The id of the absolute path as it is now: nonzero when it is watched and nothing was seen to
// change it since it got that id.
WatchId WatchedId(const std::string& placed);

// Watches the path (the folders on its way, and the file when it is there) and returns its id,
// or 0 when it can't be watched. Called before a stat or read of the path, so that a change
// after the id was given takes it away.
WatchId Watch(const std::string& placed);

}  // namespace vexa_platform
