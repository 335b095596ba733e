/*
 * Puts itself between the module and the platform by defining functions under the platform's own
 * symbol names. ArmFault sets the shared state, each wrapper asks Faulted whether this call must
 * fail, and otherwise forwards to the definition that Next looked up. The state has no lock, so
 * arm a fault before making the request, from the same thread.
 */
#include "fault_injection.h"

#include <dlfcn.h>
#include <vexa/service.h>
#include <vexa/tunnel.h>
#include <vexanetwork/netclient.h>

#include <map>
#include <stdexcept>

namespace {

Fault armed;
std::map<std::string, int> calls;

// True when this call is the one to fail; it then throws, or the caller returns the result.
bool Faulted(const char* call) {
    // Names are compared first, so only calls of the armed function count, and an empty name
    // matches none. With occurrence 2, the first call counts to 1 and passes, the second fails,
    // the third counts to 3 and passes again.
    if (armed.call != call || ++calls[call] != armed.occurrence) {
        return false;
    }
    if (armed.throws) {
        throw std::runtime_error(std::string("injected failure in ") + call);
    }
    return true;
}

template <typename Function>
Function Next(const char* symbol) {
    // RTLD_NEXT skips this program's own definition; a plain lookup could find the wrapper again
    // and recurse without end.
    void* next = dlsym(RTLD_NEXT, symbol);
    if (next == nullptr) {
        throw std::logic_error(std::string("no platform definition of ") + symbol);
    }
    return reinterpret_cast<Function>(next);
}

}  // namespace

void ArmFault(const Fault& fault) {
    armed = fault;
    calls.clear();
}

extern "C" int VEXATunnelConfigGet(TunnelConfig* config) {
    static auto next = Next<int (*)(TunnelConfig*)>("VEXATunnelConfigGet");
    return Faulted("VEXATunnelConfigGet") ? armed.result : next(config);
}

extern "C" int VEXATunnelConfigSet(const TunnelConfig* config) {
    static auto next = Next<int (*)(const TunnelConfig*)>("VEXATunnelConfigSet");
    return Faulted("VEXATunnelConfigSet") ? armed.result : next(config);
}

extern "C" int VEXALnxV6IPGet(const char* ifname, IPv6AddrInfo* info, int flags) {
    static auto next = Next<int (*)(const char*, IPv6AddrInfo*, int)>("VEXALnxV6IPGet");
    return Faulted("VEXALnxV6IPGet") ? armed.result : next(ifname, info, flags);
}

extern "C" int VLIBServiceStart(const char* name, int flags) {
    static auto next = Next<int (*)(const char*, int)>("VLIBServiceStart");
    return Faulted("VLIBServiceStart") ? armed.result : next(name, flags);
}

extern "C" int VLIBServiceStop(const char* name, int flags) {
    static auto next = Next<int (*)(const char*, int)>("VLIBServiceStop");
    return Faulted("VLIBServiceStop") ? armed.result : next(name, flags);
}

extern "C" int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                    int flags) {
    static auto next =
        Next<int (*)(const char*, const char*, const char*, int)>("VLIBCFileSetKeyValue");
    return Faulted("VLIBCFileSetKeyValue") ? armed.result : next(path, key, value, flags);
}

// A member function is called as a function whose first argument is the object.
int vexanetwork::dbus::NetClient::GetGatewayListData(Json::Value& query, Json::Value& result) {
    using Member = int (*)(NetClient*, Json::Value&, Json::Value&);
    // dlsym knows a C++ function by its mangled name, so this string must follow any change of
    // signature; faults are armed under the short name.
    static auto next =
        Next<Member>("_ZN11vexanetwork4dbus9NetClient18GetGatewayListDataERN4Json5ValueES4_");
    return Faulted("GetGatewayListData") ? armed.result : next(this, query, result);
}
