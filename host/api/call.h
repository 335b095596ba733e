// A web API call as a client sends it: a JSON body for POST, a query string for GET.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

struct ApiCall {
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};
};

// {"api": …, "version": …, "method": …, "params": {…}} in strict JSON (see ReadJson). False
// with error set otherwise.
bool CallFromBody(std::string_view body, ApiCall& call, std::string& error);

// api=…&version=…&method=…&name=value…, percent-encoded ('+' is a space); a value that parses
// as strict JSON is JSON, any other a text. False with error set otherwise, as for a name or
// value with a NUL byte or bytes that are not UTF-8, or a value that is JSON but for what
// ReadJson refuses (a text holding \u0000, say).
bool CallFromQuery(std::string_view query, ApiCall& call, std::string& error);
