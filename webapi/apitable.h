// What the module exports to the web API host.
#pragma once

#include <vexa/webapi.h>

VEXA_WEBAPI_EXPORT void Get(VEXA::APIRequest* request, VEXA::APIResponse* response);
VEXA_WEBAPI_EXPORT void Set(VEXA::APIRequest* request, VEXA::APIResponse* response);

extern "C" VEXA_WEBAPI_EXPORT const APITableEntry* GetAPITable();
extern VEXA_WEBAPI_EXPORT const APITableEntry gTable[3];
