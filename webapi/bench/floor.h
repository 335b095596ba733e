// The floor of each request: the same platform calls and the same answer as the module's, made
// by straight-line code with no settings object.
#pragma once

#include <vexa/webapi.h>

void FloorGet(VEXA::APIRequest* request, VEXA::APIResponse* response);
// "set": each of the six parameters asked for, absent ones taken from the stored state.
void FloorSet(VEXA::APIRequest* request, VEXA::APIResponse* response);
