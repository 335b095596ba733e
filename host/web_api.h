// The HTTP face of the web API: POST and GET /webapi, dispatched to the modules' handlers.
#pragma once

#include <httplib.h>

#include <string>

#include "module_registry.h"

constexpr size_t kMaxBodyBytes = 64 * 1024;

// Adds /webapi to the server, with one access line per request on standard error. With a
// token, every /webapi request needs "Authorization: Bearer <token>".
void ServeWebApi(httplib::Server& server, const ModuleRegistry& registry, const std::string& token);
