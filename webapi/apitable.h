// What the module exports to the web API host.
#pragma once

#include <vexa/webapi.h>

#define WEBAPI_EXPORT __attribute__((visibility("default")))

WEBAPI_EXPORT void Get(VEXA::APIRequest* request, VEXA::APIResponse* response);
WEBAPI_EXPORT void Set(VEXA::APIRequest* request, VEXA::APIResponse* response);

extern "C" WEBAPI_EXPORT const APITableEntry* GetAPITable();
extern WEBAPI_EXPORT const APITableEntry gTable[3];
