// The per-request settings object behind "get" and "set" of the IPv6 tunnel API.
#pragma once

#include <json/value.h>
#include <vexa/tunnel.h>
#include <vexa/webapi.h>

class IPv6Tunnel {
public:
    IPv6Tunnel(VEXA::APIRequest* request, VEXA::APIResponse* response);
    ~IPv6Tunnel();
    IPv6Tunnel(const IPv6Tunnel&) = delete;
    IPv6Tunnel& operator=(const IPv6Tunnel&) = delete;

    // "get": the stored settings and the live state of the tunnel interface.
    int Get();
    // "set": merges the request over the stored settings and applies a change.
    int Set();

private:
    // Reads the stored and live state into the current members.
    int GetData();
    // Whether the tunnel is the default IPv6 gateway, into curDefaultGateway.
    bool GetGatewayInfo();
    // Fills the requested members from the request, absent ones from the current state.
    int Check();
    bool IsChange() const;
    // Applies the requested state to the platform.
    int SetData();
    // Writes the stored record back after a failed apply; false when that write failed too.
    bool RestoreConfig();

    VEXA::APIRequest* request;
    VEXA::APIResponse* response;
    bool curEnable;
    bool newEnable;
    bool curDefaultGateway;
    bool newDefaultGateway;
    TunnelConfig curConfig;
    TunnelConfig newConfig;
    bool curConnected;        // "tun" has an address, in curAddress
    IPv6AddrInfo curAddress;  // the address of "tun", as the query wrote it
    Json::Value data;         // the answer of "get"
};
