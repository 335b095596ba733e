// The web API module as the libmicrohttpd peer serves it: its table, and calls under the host's
// lock rule, "get" shared and every other method exclusive, with writers preferred.
#pragma once

#include <pthread.h>
#include <vexa/webapi.h>

#include <string>

#include "modules/library.h"

class PeerModule {
public:
    PeerModule();
    ~PeerModule();
    PeerModule(const PeerModule&) = delete;
    PeerModule& operator=(const PeerModule&) = delete;

    // Loads the module as the host's module process does; false with error set, naming the
    // file.
    bool Load(const std::string& path, std::string& error);

    // The handler of a row, or null when the module serves no such row.
    APIHandler Find(const std::string& api, int version, const std::string& method) const;

    // Runs one call under the lock that its method takes.
    void Call(const std::string& method, APIHandler handler, VEXA::APIRequest& request,
              VEXA::APIResponse& response);

private:
    ModuleLibrary library_;
    pthread_rwlock_t lock_;
};
