// One inotify instance for the process, with its watches and the ids they guard. Each calling
// thread has an epoll set of its own holding that instance and the thread's own handle on the
// mount table (which shows a change once to each handle), so that a check with nothing changed
// is one epoll_wait, outside any lock, that finds nothing ready. Those are two descriptors per
// calling thread, closed when the thread ends.
//
// Why no change is missed: a notification is queued before the system call that made the change
// returns, so a check that starts after that sees the instance ready; the instance is read, and
// what was read applied, only under the lock, and the ids are looked up only under it, so a
// thread that finds the instance drained by another waits for that one to apply what it read.
#include "change_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fork_generation.h"
#include "paths.h"

namespace vexa_platform {
namespace {

// A folder on a path's way: the name that comes next in it renamed, removed or replaced, and
// the folder itself removed or renamed.
constexpr uint32_t kFolderEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// The last folder there is, when the next name on the way is missing: its coming. Only there,
// since a busy folder (/tmp) makes many names.
constexpr uint32_t kArrivalEvents =
    IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// The file itself, by whatever name it is written: contents, size, mode, owner, times, links.
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_MASK_ADD;
// More watched paths than the platform's files under a few roots: the instance is made anew,
// which drops the watches of folders no longer in use.
constexpr size_t kMostWatched = 256;
// After the instance could not be had (none left for this user), how long the paths go by stat
// before it is tried again.
constexpr std::chrono::seconds kRetryAfter{1};
constexpr char kMountTable[] = "/proc/self/mountinfo";
constexpr size_t kEventBuffer = 4096;

// File systems whose every change through the kernel raises its notification.
bool IsNotifying(const std::string& path) {
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case TMPFS_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// The parts of an absolute path, or false for one with an empty, "." or ".." part.
bool Parts(const std::string& path, std::vector<std::string>& parts) {
    if (path.size() < 2 || path[0] != '/') {
        return false;
    }
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        parts.push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

// What a watch descriptor guards: a path's file (name empty), or the next name on its way.
struct Guard {
    std::string path;
    WatchId id;
    std::string name;
};

// A thread's view of the instance: its epoll set, for the instance made instance-th.
struct ThreadView {
    unsigned generation = ForkGeneration();
    uint64_t instance = 0;
    Fd epoll;
    Fd mounts;
};

constexpr uint32_t kNotificationsTag = 1;
constexpr uint32_t kMountsTag = 2;

class Watcher {
public:
    Watcher() {
        // No fork while the lock is held, so that the new process's copy is consistent and free.
        pthread_atfork([] { The().mutex_.lock(); }, [] { The().mutex_.unlock(); },
                       [] { The().mutex_.unlock(); });
    }

    static Watcher& The() {
        // Destroyed with the library (at exit, or when a host unloads the module that loaded it),
        // by then without callers: a host joins the threads that call the platform first.
        static Watcher watcher;
        return watcher;
    }

    std::mutex& Mutex() { return mutex_; }

    // Called with the lock held: false when the thread's view is not one of the current
    // instance, so that its epoll set may have missed a notification.
    bool IsCurrent(const ThreadView& view) {
        Adopt();
        return view.epoll.IsOpen() && view.generation == generation_ &&
               view.instance == instance_ && inotify_.IsOpen();
    }

    // Called with the lock held, with what the thread's epoll set found ready.
    void Apply(bool notifications, bool mounts) {
        if (notifications) {
            ReadNotifications();
        }
        if (mounts) {
            ForgetAll();  // a mount anywhere may change what any path leads to
        }
    }

    // Called with the lock held.
    WatchId Find(const std::string& placed) const {
        const auto found = ids_.find(placed);
        return found != ids_.end() ? found->second : 0;
    }

    // Called with the lock held: makes the instance and the thread's view of it when needed.
    bool Prepare(ThreadView& view) {
        Adopt();
        if (ids_.size() >= kMostWatched) {
            Close();
        }
        if (!Open()) {
            return false;
        }
        if (IsCurrent(view)) {
            return true;
        }
        view.epoll = Fd();
        view.mounts = Fd();
        Fd epoll(epoll_create1(EPOLL_CLOEXEC));
        Fd mounts(open(kMountTable, O_RDONLY | O_CLOEXEC));
        epoll_event notifications{};
        notifications.events = EPOLLIN;
        notifications.data.u32 = kNotificationsTag;
        epoll_event mountChanges{};
        mountChanges.events = EPOLLPRI;  // how the mount table shows a change
        mountChanges.data.u32 = kMountsTag;
        if (!epoll.IsOpen() || !mounts.IsOpen() ||
            epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, inotify_.Get(), &notifications) != 0 ||
            epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, mounts.Get(), &mountChanges) != 0) {
            return false;
        }
        // A mount before this handle was opened shows to other threads' handles only.
        ForgetAll();
        view.epoll = std::move(epoll);
        view.mounts = std::move(mounts);
        view.generation = generation_;
        view.instance = instance_;
        return true;
    }

    // Called with the lock held, after Prepare.
    WatchId Add(const std::string& placed) {
        const WatchId known = Find(placed);
        if (known != 0) {
            return known;
        }
        std::vector<std::string> parts;
        if (!Parts(placed, parts)) {
            return 0;
        }
        // Each folder from "/" guards the next name on the way; the file guards itself.
        std::vector<std::pair<int, std::string>> guards;
        std::string folder = "/";
        std::string previous;
        for (size_t k = 0; k <= parts.size(); ++k) {
            const bool isFile = k == parts.size();
            const std::string& path = isFile ? placed : folder;
            const uint32_t events = isFile ? kFileEvents : kFolderEvents;
            int wd = AddWatch(path, events);
            if (wd < 0 && errno == ENOENT && k > 0) {
                // Missing: its coming must show in the folder before it; then look again, since
                // it may have come before that folder's watch was told so.
                if (AddWatch(previous, kArrivalEvents) < 0) {
                    return 0;
                }
                wd = AddWatch(path, events);
                if (wd < 0 && errno == ENOENT) {
                    break;  // watched up to the missing name
                }
            }
            if (wd < 0 || !IsNotifying(path)) {
                return 0;
            }
            guards.emplace_back(wd, isFile ? std::string() : parts[k]);
            if (!isFile) {
                previous = folder;
                folder += (k == 0 ? "" : "/") + parts[k];
            }
        }
        const WatchId id = ++lastId_;
        ids_[placed] = id;
        for (const auto& guard : guards) {
            std::vector<Guard>& list = guarded_[guard.first];
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [this](const Guard& g) { return Find(g.path) != g.id; }),
                       list.end());
            list.push_back(Guard{placed, id, guard.second});
        }
        return id;
    }

private:
    int AddWatch(const std::string& path, uint32_t events) {
        return inotify_add_watch(inotify_.Get(), path.c_str(), events);
    }

    // In a new process after a fork, the instance is the parent's too: reading it would take the
    // parent's notifications. The child closes its copy and starts anew.
    void Adopt() {
        const unsigned generation = ForkGeneration();
        if (generation != generation_) {
            generation_ = generation;
            Close();
            failedAt_ = {};
        }
    }

    bool Open() {
        if (inotify_.IsOpen()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (failedAt_ != std::chrono::steady_clock::time_point{} && now - failedAt_ < kRetryAfter) {
            return false;
        }
        inotify_ = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_.IsOpen()) {
            failedAt_ = now;
            return false;
        }
        failedAt_ = {};
        ++instance_;
        return true;
    }

    void Close() {
        ForgetAll();
        inotify_ = Fd();
        ++instance_;  // every thread's view goes with it
    }

    void ForgetAll() {
        ids_.clear();
        guarded_.clear();
    }

    void Forget(const Guard& guard) {
        const auto found = ids_.find(guard.path);
        if (found != ids_.end() && found->second == guard.id) {
            ids_.erase(found);
        }
    }

    void ReadNotifications() {
        alignas(inotify_event) char buffer[kEventBuffer];
        for (;;) {
            const ssize_t size = read(inotify_.Get(), buffer, sizeof(buffer));
            if (size < 0 && errno == EINTR) {
                continue;
            }
            if (size <= 0) {
                if (size < 0 && errno != EAGAIN) {
                    ForgetAll();
                }
                return;
            }
            for (ssize_t offset = 0; offset < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                ApplyOne(*event);
            }
        }
    }

    void ApplyOne(const inotify_event& event) {
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            ForgetAll();
            return;
        }
        const auto found = guarded_.find(event.wd);
        if (found == guarded_.end()) {
            return;
        }
        // A notification about a name in the folder concerns the guards of that name; one about
        // the watched file or folder itself (removed, renamed, unmounted, written) all of them.
        const bool named = event.len > 0 && event.name[0] != '\0';
        for (const Guard& guard : found->second) {
            if (!named || guard.name == event.name) {
                Forget(guard);
            }
        }
        if ((event.mask & IN_IGNORED) != 0) {
            guarded_.erase(found);  // the watch is gone
        }
    }

    std::mutex mutex_;
    unsigned generation_ = ForkGeneration();
    Fd inotify_;
    uint64_t instance_ = 0;  // counts the instances made and closed
    std::chrono::steady_clock::time_point failedAt_{};
    WatchId lastId_ = 0;
    std::unordered_map<std::string, WatchId> ids_;
    std::unordered_map<int, std::vector<Guard>> guarded_;
};

thread_local ThreadView tView;
thread_local int tScopeDepth = 0;
thread_local bool tTaken = false;

}  // namespace

ChangeScope::ChangeScope() {
    if (tScopeDepth++ == 0) {
        tTaken = false;
    }
}

ChangeScope::~ChangeScope() {
    --tScopeDepth;
}

WatchId WatchedId(const std::string& placed) {
    Watcher& watcher = Watcher::The();
    ThreadView& view = tView;
    const bool take = tScopeDepth == 0 || !tTaken;
    bool notifications = false;
    bool mounts = false;
    // A view copied from the parent process is never waited on: its mount table handle is the
    // parent thread's, and a change it shows here would not show there.
    if (take && view.epoll.IsOpen() && view.generation == ForkGeneration()) {
        epoll_event ready[2];
        const int count = epoll_wait(view.epoll.Get(), ready, 2, 0);
        mounts = count < 0;  // unknown what was missed: forget everything
        for (int i = 0; i < count; ++i) {
            notifications = notifications || ready[i].data.u32 == kNotificationsTag;
            mounts = mounts || ready[i].data.u32 == kMountsTag;
        }
    }
    const std::lock_guard<std::mutex> hold(watcher.Mutex());
    if (!watcher.IsCurrent(view)) {
        return 0;
    }
    if (take) {
        watcher.Apply(notifications, mounts);
        tTaken = tScopeDepth > 0;
    }
    return watcher.Find(placed);
}

WatchId Watch(const std::string& placed) {
    Watcher& watcher = Watcher::The();
    const std::lock_guard<std::mutex> hold(watcher.Mutex());
    // An id found without taking the notifications since may already be spent; then a later
    // check finds it gone, so the stat that follows this call is never trusted past a change.
    return watcher.Prepare(tView) ? watcher.Add(placed) : 0;
}

}  // namespace vexa_platform
