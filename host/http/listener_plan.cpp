/*
 * Builds listener plans from two sources: option texts, which are parsed and resolved, and
 * inherited descriptors, whose address is asked of the kernel. Both work out whether a listener is
 * bound to loopback only or to a wildcard, and both add to plans. They stop at the first failure,
 * with the plans made before it left in place. Url() tells the two kinds apart by fd, which is
 * negative for a plan made from text.
 */
#include "http/listener_plan.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "http/access_line.h"
#include "http/listen_address.h"

std::string Url(const ListenerPlan& plan, bool tls, unsigned short port) {
    std::string host = plan.name.substr(0, plan.name.rfind(':'));
    if (plan.fd < 0) {
        ListenAddress listen;
        ParseListen(plan.name, listen);
        host = listen.name;
    }
    // A bare IPv6 host gets brackets, or its colons would run into the port's: "::1" on 8443
    // becomes "[::1]:8443". A host that starts with a bracket is left as it is.
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return std::string(tls ? "https" : "http") + "://" + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port) + "/";
}

bool PlanListen(const std::vector<std::string>& texts, std::vector<ListenerPlan>& plans,
                std::string& error) {
    for (const std::string& text : texts) {
        ListenAddress listen;
        if (!ParseListen(text, listen)) {
            error = "--listen wants HOST:PORT, not " + text;
            return false;
        }
        ListenerPlan plan;
        plan.name = text;
        if (!Resolve(listen, plan.endpoints, error)) {
            return false;
        }
        for (const http_server::Endpoint& endpoint : plan.endpoints) {
            plan.wildcard = plan.wildcard || endpoint.address().is_unspecified();
            // loopback starts out true and the first outside address clears it for good, so
            // outside keeps that first one and later addresses don't replace it.
            if (plan.loopback && !IsLoopback(endpoint.address())) {
                plan.loopback = false;
                plan.outside = endpoint.address().to_string();
            }
        }
        plans.push_back(std::move(plan));
    }
    return true;
}

bool PlanActivated(const std::vector<ActivatedSocket>& sockets, std::vector<ListenerPlan>& plans,
                   std::string& error) {
    for (const ActivatedSocket& socket : sockets) {
        sockaddr_storage address{};
        // size goes in as the room available and comes back as the length of the address, which
        // the copy below relies on.
        socklen_t size = sizeof(address);
        if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            error = "descriptor " + std::to_string(socket.fd) +
                    " handed over is not a listening socket: " + strerror(errno);
            return false;
        }
        http_server::Endpoint local;
        if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
            // The kernel's address is copied over the endpoint's own storage, family and port
            // included, so IPv4 and IPv6 need no separate conversion.
            local.resize(size);
            memcpy(local.data(), &address, size);
        }
        ListenerPlan plan;
        plan.fd = socket.fd;
        plan.name = DescribeEndpoint(local);
        plan.loopback = IsLoopback(local.address());
        plan.wildcard = local.address().is_unspecified();
        plan.outside = plan.loopback ? "" : local.address().to_string();
        plan.handedOver = socket.name;
        plans.push_back(std::move(plan));
    }
    return true;
}
