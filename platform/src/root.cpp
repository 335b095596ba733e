/*
 * Maps absolute appliance paths onto this machine. The root is read from the environment at each
 * call, so a change of VEXA_ROOT takes effect at once. BelowRoot gives the form for opening files
 * under a root descriptor and refuses dot parts, while Placed only joins texts.
 */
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

bool BelowRoot(const std::string& appliancePath, std::string& relative) {
    if (appliancePath.empty() || appliancePath[0] != '/') {
        return false;
    }
    size_t start = 1;
    // The bound includes size() so that "/" and a trailing slash yield one empty last part, which
    // passes.
    while (start <= appliancePath.size()) {
        size_t end = appliancePath.find('/', start);
        if (end == std::string::npos) {
            end = appliancePath.size();
        }
        const std::string part = appliancePath.substr(start, end - start);
        if (part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    relative = appliancePath.substr(1);
    return true;
}

std::string Placed(const std::string& appliancePath) {
    const std::string root = RootFolder();
    return (root == "/" ? "" : root) + appliancePath;
}

}  // namespace vexa_platform
