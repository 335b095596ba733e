// Tunnel configuration store: the record kept byte for byte in one file under the root. The
// on/off state is the recorded state of the tunnel service.
#include <vexa/tunnel.h>

#include <cstring>
#include <memory>
#include <string>

#include "change_watch.h"
#include "file_cache.h"
#include "files.h"
#include "root.h"
#include "service_state.h"

namespace vexa_platform {
namespace {

constexpr char kTunnelService[] = "vexatunnel";
constexpr mode_t kStoreMode = 0600;  // the record holds the tunnel password

template <size_t N>
bool EndsWithinField(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

bool IsWellFormed(const TunnelConfig& config) {
    return EndsWithinField(config.isp) && EndsWithinField(config.username) &&
           EndsWithinField(config.password);
}

bool ParseRecord(const std::string& content, const std::string& shown, TunnelConfig& record) {
    if (content.size() != sizeof(record)) {
        Report("tunnel store %s holds %zu bytes, not %zu", shown.c_str(), content.size(),
               sizeof(record));
        return false;
    }
    memcpy(&record, content.data(), sizeof(record));
    if (!IsWellFormed(record)) {
        Report("tunnel store %s has a text without its end", shown.c_str());
        return false;
    }
    return true;
}

FileCache<TunnelConfig>& StoredRecords() {
    static FileCache<TunnelConfig> records(sizeof(TunnelConfig), ParseRecord);
    return records;
}

}  // namespace
}  // namespace vexa_platform

extern "C" int VEXATunnelConfigGet(TunnelConfig* config) {
    using namespace vexa_platform;
    if (config == nullptr) {
        return -1;
    }
    const ChangeScope oneLook;  // the record and the service state as they are at the first check
    std::shared_ptr<const TunnelConfig> stored;
    switch (StoredRecords().Get(kTunnelStorePath, stored)) {
        case FileRead::Ok:
            *config = *stored;
            break;
        case FileRead::Missing:
            memset(config, 0, sizeof(*config));  // factory settings while nothing is stored
            break;
        default:
            return -1;
    }
    return IsServiceStarted(kTunnelService) ? 1 : 0;
}

extern "C" int VEXATunnelConfigSet(const TunnelConfig* config) {
    using namespace vexa_platform;
    if (config == nullptr || !IsWellFormed(*config)) {
        Report("refused a tunnel record without text ends");
        return -1;
    }
    std::string folderPath;
    std::string name;
    SplitPath(kTunnelStorePath, folderPath, name);
    const Folder folder(folderPath, true);
    if (!folder.IsOpen()) {
        return -1;
    }
    const FileLock lock(folder, name);
    if (!lock.IsHeld()) {
        return -1;
    }
    const std::string content(reinterpret_cast<const char*>(config), sizeof(*config));
    return folder.ReplaceFile(name, content, kStoreMode) ? 0 : -1;
}
