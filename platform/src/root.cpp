#include "root.h"

#include <cstdlib>

namespace vexa_platform {

const char kTunnelStorePath[] = "/etc/vexa/ipv6tunnel.conf";
const char kServiceScriptDir[] = "/etc/vexa/services";
const char kServiceStateDir[] = "/run/vexa/services";
const char kGatewayListPath[] = "/etc/vexa/gateways-v6.json";

std::string RootFolder() {
    const char* root = std::getenv("VEXA_ROOT");
    std::string folder = (root != nullptr && root[0] != '\0') ? root : "/";
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

bool UnderRoot(const std::string& absolutePath, std::string& placed) {
    if (absolutePath.empty() || absolutePath[0] != '/') {
        return false;
    }
    size_t start = 1;
    while (start <= absolutePath.size()) {
        size_t end = absolutePath.find('/', start);
        if (end == std::string::npos) {
            end = absolutePath.size();
        }
        const std::string component = absolutePath.substr(start, end - start);
        if (component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    const std::string root = RootFolder();
    placed = (root == "/" ? "" : root) + absolutePath;
    return true;
}

}  // namespace vexa_platform
