// Files read again only when they changed: each is kept, parsed, with what identifies the version
// that was read. While its path is watched (change_watch.h) and nothing was seen to change it, a
// kept file is used without a system call; otherwise a stat of its path tells whether it is still
// the version there.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "change_watch.h"
#include "files.h"
#include "root.h"

namespace vexa_platform {

// What identifies a version of a file: device, inode, size, modification and change time (ns).
struct FileVersion {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
};

FileVersion VersionOf(const struct stat& info);
bool operator==(const FileVersion& a, const FileVersion& b);

// The time now, to be taken before a file is opened for reading.
timespec ReadStart();

// True when any later change of the file must show in its version: its change time lies further
// before readStart than the file system's timestamps are coarse (a change within the same tick
// keeps the time). A file that changed just before it was read is read again until it settles.
bool IsSettled(const FileVersion& version, const timespec& readStart);

// The parsed contents of files, by path, shared by every thread of the process.
template <typename Parsed>
class FileCache {
public:
    // Turns a file's contents into Parsed; false, after a report naming shown, when they can't be
    // used.
    using Parse = bool (*)(const std::string& content, const std::string& shown, Parsed& parsed);

    FileCache(size_t maxSize, Parse parse) : maxSize_(maxSize), parse_(parse) {}

    // The file at an appliance path. Ok: parsed holds its contents; Missing; otherwise a failure,
    // reported. A file unchanged since it was read costs nothing while its path is watched, and
    // one stat of its path otherwise; so does a missing one; a changed one is read as ReadFile
    // reads (no link followed below the root) and parsed.
    FileRead Get(const std::string& appliancePath, std::shared_ptr<const Parsed>& parsed) {
        const std::string placed = Placed(appliancePath);
        WatchId watched = WatchedId(placed);
        if (watched != 0) {
            const std::lock_guard<std::mutex> hold(mutex_);
            const auto entry = entries_.find(placed);
            if (entry != entries_.end() && entry->second.watched == watched) {
                if (entry->second.missing) {
                    return FileRead::Missing;
                }
                parsed = entry->second.parsed;
                return FileRead::Ok;
            }
        } else {
            watched = Watch(placed);  // before the stat: a change after it takes the id away
        }

        struct stat info;
        if (fstatat(AT_FDCWD, placed.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                if (watched != 0) {
                    const std::lock_guard<std::mutex> hold(mutex_);
                    Keep(placed, Entry{true, {}, nullptr, watched});
                }
                return FileRead::Missing;
            }
        } else {
            const std::lock_guard<std::mutex> hold(mutex_);
            const auto entry = entries_.find(placed);
            if (entry != entries_.end() && !entry->second.missing &&
                entry->second.version == VersionOf(info)) {
                entry->second.watched = watched;
                parsed = entry->second.parsed;
                return FileRead::Ok;
            }
        }

        const timespec start = ReadStart();
        std::string content;
        struct stat read {};
        const FileRead result = ReadFile(appliancePath, content, maxSize_, &read);
        auto fresh = std::make_shared<Parsed>();
        const bool usable = result == FileRead::Ok && parse_(content, placed, *fresh);
        const FileVersion version = VersionOf(read);
        const std::lock_guard<std::mutex> hold(mutex_);
        if (!usable || !IsSettled(version, start)) {
            entries_.erase(placed);
            if (!usable) {
                return result == FileRead::Ok ? FileRead::Failed : result;
            }
        } else {
            Keep(placed, Entry{false, version, fresh, watched});
        }
        parsed = std::move(fresh);
        return FileRead::Ok;
    }

private:
    static constexpr size_t kMostEntries = 64;

    struct Entry {
        bool missing;  // no file at the path
        FileVersion version;
        std::shared_ptr<const Parsed> parsed;
        WatchId watched;  // the path's id when a stat or read after it found this, or 0
    };

    // Called with the lock held.
    void Keep(const std::string& placed, Entry entry) {
        if (entries_.size() >= kMostEntries && entries_.count(placed) == 0) {
            entries_.clear();  // paths of roots no longer in use
        }
        entries_[placed] = std::move(entry);
    }

    const size_t maxSize_;
    const Parse parse_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vexa_platform
