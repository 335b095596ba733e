// Key-file writer: sets one key=value line and keeps every other line as it was.
#include "keyfile.h"

#include <vexa/service.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "file_cache.h"
#include "files.h"
#include "root.h"

namespace vexa_platform {
namespace {

constexpr size_t kMaxKeyFileSize = 1 << 20;

// The file's folder and name as appliance paths, or false for a path that can't be placed under
// the root or that names one of the platform's own lock and temporary files.
bool PlaceKeyFile(const char* path, std::string& folder, std::string& name) {
    std::string relative;
    if (path == nullptr || !BelowRoot(path, relative) || !SplitPath(path, folder, name) ||
        IsPlatformOwnName(name)) {
        Report("refused key file path %s", path != nullptr ? path : "(null)");
        return false;
    }
    return true;
}

bool KeepContent(const std::string& content, const std::string& /*shown*/, std::string& kept) {
    kept = content;
    return true;
}

FileCache<std::string>& KeyFiles() {
    static FileCache<std::string> files(kMaxKeyFileSize, KeepContent);
    return files;
}

}  // namespace

bool ReadKeyValue(const char* path, const char* key, std::string& value) {
    std::shared_ptr<const std::string> content;
    if (path == nullptr || KeyFiles().Get(path, content) != FileRead::Ok) {
        return false;
    }
    const std::string prefix = std::string(key) + "=";
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            value = line.substr(prefix.size());
            return true;
        }
    }
    return false;
}

}  // namespace vexa_platform

extern "C" int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                    int /*flags*/) {
    using namespace vexa_platform;
    if (key == nullptr || value == nullptr || key[0] == '\0' || strpbrk(key, "=\n\r") != nullptr ||
        strpbrk(value, "\n\r") != nullptr) {
        Report("refused key or value for key file %s", path != nullptr ? path : "(null)");
        return -1;
    }
    std::string folderPath;
    std::string name;
    if (!PlaceKeyFile(path, folderPath, name)) {
        return -1;
    }
    const Folder folder(folderPath, true);
    if (!folder.IsOpen()) {
        return -1;
    }
    const FileLock lock(folder, name);
    if (!lock.IsHeld()) {
        return -1;
    }
    // A link or special file planted at the path is never read through; it is replaced.
    std::string content;
    if (folder.ReadFile(name, content, kMaxKeyFileSize) == FileRead::Failed) {
        return -1;  // other keys could be lost
    }

    const std::string prefix = std::string(key) + "=";
    std::string updated;
    bool replaced = false;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            if (replaced) {
                continue;  // a repeated key would shadow nothing; keep one line
            }
            line = prefix + value;
            replaced = true;
        }
        updated += line + "\n";
    }
    if (!replaced) {
        updated += prefix + value + "\n";
    }
    return folder.ReplaceFile(name, updated, 0644) ? 0 : -1;
}
