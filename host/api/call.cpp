/*
 * Turns a request body or a query string into an ApiCall. Both routes rest on ReadJson: the body
 * goes through it once as a whole, the query once for each parameter value, after splitting,
 * decoding and a check by TextFault. Either returns false at the first fault, and the query route
 * may have filled part of call by then, so call is of use only after true.
 */
#include "api/call.h"

#include <optional>
#include <utility>
#include <vector>

#include "api/json_text.h"
#include "http/percent.h"

namespace {

constexpr const char* kCallFields[] = {"api", "version", "method"};

bool ParseVersion(const std::string& text, int& version) {
    try {
        // stoi stops at the first character it can't use, so used must reach the end: "7x" gives
        // used 1 of 2 and fails. A text without digits, or a number too large for int, throws.
        size_t used = 0;
        version = std::stoi(text, &used);
        return used != 0 && used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool CallFromBody(std::string_view body, ApiCall& call, std::string& error) {
    Json::Value request;
    std::string fault;
    if (ReadJson(body, request, fault) != JsonRead::Ok) {
        error = "the body is not strict JSON: " + fault;
        return false;
    }
    if (!request.isObject()) {
        error = "the body is not a JSON object";
        return false;
    }
    // On a non-const Json::Value, operator[] adds a null member for a missing name, so an absent
    // field fails the same type test as one of the wrong type.
    if (!request["api"].isString() || !request["method"].isString()) {
        error = "\"api\" and \"method\" must be texts";
        return false;
    }
    if (!request["version"].isInt()) {
        error = "\"version\" must be an integer";
        return false;
    }
    // isMember comes first because operator[] would create the member. Without "params",
    // call.params stays as the caller passed it.
    if (request.isMember("params") && !request["params"].isObject()) {
        error = "\"params\" must be an object";
        return false;
    }
    call.api = request["api"].asString();
    call.version = request["version"].asInt();
    call.method = request["method"].asString();
    if (request.isMember("params")) {
        call.params = request["params"];
    }
    return true;
}

bool CallFromQuery(std::string_view query, ApiCall& call, std::string& error) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        // The extra 1 is the '&', which the last pair lacks: "a=1&b=2" loses 4 bytes, then min(3,
        // 4) = 3.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.empty()) {
            continue;
        }
        // The split comes before decoding, so an escaped '&' or '=' stays part of its name or
        // value. Without '=' the whole pair is the name and the value is empty.
        const size_t equals = pair.find('=');
        const std::optional<std::string> name = PercentDecode(pair.substr(0, equals), true);
        const std::optional<std::string> value =
            PercentDecode(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true);
        if (!name || !value) {
            error = "the query has a malformed %-escape";
            return false;
        }
        if (const std::string fault = TextFault(*name); !fault.empty()) {
            error = "a name in the query has " + fault;
            return false;
        }
        if (const std::string fault = TextFault(*value); !fault.empty()) {
            error = "the value of \"" + *name + "\" in the query has " + fault;
            return false;
        }
        pairs.emplace_back(*name, *value);
    }
    std::string fields[3];
    for (size_t f = 0; f < 3; ++f) {
        int count = 0;
        for (const auto& [name, value] : pairs) {
            if (name == kCallFields[f]) {
                fields[f] = value;
                ++count;
            }
        }
        if (count != 1) {
            error = std::string("the query needs exactly one \"") + kCallFields[f] + "\"";
            return false;
        }
    }
    call.api = fields[0];
    call.method = fields[2];
    if (!ParseVersion(fields[1], call.version)) {
        error = "\"version\" must be an integer";
        return false;
    }
    for (const auto& [name, value] : pairs) {
        if (name == "api" || name == "version" || name == "method") {
            continue;
        }
        // Catches a repeated name, and also one that call.params held on entry.
        if (call.params.isMember(name)) {
            error = "parameter \"" + name + "\" is given twice";
            return false;
        }
        Json::Value json;
        std::string fault;
        // 5 becomes a number and abc a text, while "5" in quotes becomes the text 5. A Refused
        // value fails the call instead of being kept as a text.
        switch (ReadJson(value, json, fault)) {
            case JsonRead::Ok:
                call.params[name] = json;
                break;
            case JsonRead::NotJson:
                call.params[name] = Json::Value(value);
                break;
            case JsonRead::Refused:
                error = "the value of \"" + name + "\" in the query: " + fault;
                return false;
        }
    }
    return true;
}
