// The listeners as the host will open them: from --listen, each name resolved, or handed over by
// a service manager, each descriptor with its address.
#pragma once

#include <string>
#include <vector>

#include "http/handler.h"
#include "service/socket_activation.h"

// One listener as the host will open it: from --listen (a name and what it resolves to) or
// handed over by socket activation (a descriptor and its address).
struct ListenerPlan {
    std::string name;                              // as the operator gave it
    std::vector<http_server::Endpoint> endpoints;  // --listen: to bind
    int fd = -1;                                   // handed over: to adopt
    bool loopback = true;                          // every address of it is loopback
    std::string outside;                           // else the first address that isn't
    std::string handedOver;                        // its name from LISTEN_FDNAMES, if any
    bool wildcard = false;                         // on 0.0.0.0 or ::
    bool tls = false;
};

// The URL that a client reaches plan at, on port.
std::string Url(const ListenerPlan& plan, bool tls, unsigned short port);
// The listeners of --listen, each resolved. False with error for one that can't be.
bool PlanListen(const std::vector<std::string>& texts, std::vector<ListenerPlan>& plans,
                std::string& error);
// The listeners handed over by socket activation, named by their address (or their name).
bool PlanActivated(const std::vector<ActivatedSocket>& sockets, std::vector<ListenerPlan>& plans,
                   std::string& error);
