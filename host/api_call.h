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

// {"api": …, "version": …, "method": …, "params": {…}}. False with error set otherwise.
bool CallFromBody(std::string_view body, ApiCall& call, std::string& error);

// api=…&version=…&method=…&name=value…, percent-encoded ('+' is a space); a value that parses
// as JSON is JSON, any other a text. False with error set otherwise.
bool CallFromQuery(std::string_view query, ApiCall& call, std::string& error);
