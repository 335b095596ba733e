/*
 * Answers API calls at /webapi: a POST body or GET query is read into a Call, Dispatch runs the
 * handler that the registry finds, and the outcome goes back as JSON. ServeWebApi only registers
 * callbacks, which run later on the serving threads, so registry must outlive the serving; the
 * token is copied. The thread's AccessNote is reset before routing, filled on the way, and printed
 * by the logger. An error that a handler reports goes out with status 200, while failures found by
 * the host carry an HTTP error status.
 */
#include "web_api.h"

#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>

namespace {

// What the access line tells of the request that this thread serves.
struct AccessNote {
    // The zero time point means that no start was recorded; the logger then prints 0.0 ms.
    std::chrono::steady_clock::time_point start;
    // The dashes stay when a request is refused before Dispatch, as with a missing token.
    std::string api = "-";
    std::string method = "-";
    std::string outcome = "-";
};
// The HTTP library takes a request from routing to logging on one thread, so this needs no lock.
thread_local AccessNote note;

// One writer per serving thread: making a writer costs more than most answers.
std::string Compact(const Json::Value& value) {
    thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        // Empty indentation keeps the JSON on one line.
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream text;
    writer->write(value, &text);
    return text.str();
}

// Control characters of client text would forge log lines; they print as '?'.
std::string Printable(const std::string& text) {
    std::string printable = text.substr(0, 200);
    for (char& c : printable) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return printable;
}

void Reply(httplib::Response& res, int status, const Json::Value& body) {
    res.status = status;
    res.set_content(Compact(body), "application/json");
}

// The host's own errors carry the HTTP status as their code, and a message.
void HostError(httplib::Response& res, int status, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["success"] = false;
    body["error"]["code"] = status;
    body["error"]["message"] = message;
    Reply(res, status, body);
    note.outcome = "host error";
}

bool ParseJson(const std::string& text, Json::Value& value, std::string* errors) {
    Json::CharReaderBuilder builder;
    // Text after the value is an error, so "12abc" is not read as 12. A key given twice is refused
    // too, instead of one value silently winning.
    builder["failIfExtra"] = true;
    builder["allowComments"] = false;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, errors);
}

// Equal texts, compared in time that depends only on their lengths.
bool SameSecret(const std::string& given, const std::string& expected) {
    // A wrong length is recorded at the start but the loop still runs over all of given, with no
    // early exit. The index wraps at expected's size, so expected must not be empty; the caller's
    // "Bearer " prefix sees to that. Given "ab" against "abc", the bytes match but differ stays 1.
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        differ |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    }
    return differ == 0;
}

struct Call {
    std::string api;
    int version = 0;
    std::string method;
    // Starts as an empty object, so a call without parameters still hands the handler an object.
    Json::Value params{Json::objectValue};
};

bool CallFromBody(const httplib::Request& req, Call& call, std::string& error) {
    Json::Value request;
    std::string errors;
    if (!ParseJson(req.body, request, &errors) || !request.isObject()) {
        error = "the body is not a JSON object";
        return false;
    }
    // Through a const reference, a missing key reads as null and is not added, so it fails the
    // type checks below.
    const Json::Value& fields = request;
    if (!fields["api"].isString() || !fields["method"].isString()) {
        error = "\"api\" and \"method\" must be texts";
        return false;
    }
    // isInt also checks the range, so asInt below can't throw.
    if (!fields["version"].isInt()) {
        error = "\"version\" must be an integer";
        return false;
    }
    if (fields.isMember("params") && !fields["params"].isObject()) {
        error = "\"params\" must be an object";
        return false;
    }
    call.api = fields["api"].asString();
    call.version = fields["version"].asInt();
    call.method = fields["method"].asString();
    if (fields.isMember("params")) {
        call.params = fields["params"];
    }
    return true;
}

// A query value is JSON when it parses as JSON, and a text otherwise.
Json::Value QueryValue(const std::string& text) {
    // So 5 becomes a number, true a boolean and abc a text; "5" in quotes stays a text.
    Json::Value value;
    return ParseJson(text, value, nullptr) ? value : Json::Value(text);
}

bool CallFromQuery(const httplib::Request& req, Call& call, std::string& error) {
    for (const char* field : {"api", "version", "method"}) {
        // Refuses a missing field and a repeated one alike.
        if (req.get_param_value_count(field) != 1) {
            error = std::string("the query needs exactly one \"") + field + "\"";
            return false;
        }
    }
    call.api = req.get_param_value("api");
    call.method = req.get_param_value("method");
    const std::string version = req.get_param_value("version");
    size_t used = 0;
    try {
        call.version = std::stoi(version, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoi stops at the first character that doesn't fit: "2x" uses 1 of 2 characters and is
    // refused. Text without a number, or one too large for int, throws and leaves used at 0.
    if (used == 0 || used != version.size()) {
        error = "\"version\" must be an integer";
        return false;
    }
    for (const auto& param : req.params) {
        if (param.first == "api" || param.first == "version" || param.first == "method") {
            continue;
        }
        // req.params holds a repeated name once per value, so the second one is caught here.
        if (call.params.isMember(param.first)) {
            error = "parameter \"" + param.first + "\" is given twice";
            return false;
        }
        call.params[param.first] = QueryValue(param.second);
    }
    return true;
}

void Dispatch(const ModuleRegistry& registry, const Call& call, httplib::Response& res) {
    // Noted before the lookup, so the access line also names calls that are not found.
    note.api = call.api;
    note.method = call.method;
    ModuleRegistry::Handler handler{};
    const std::string api = "API \"" + call.api + "\"";
    const std::string version = api + " version " + std::to_string(call.version);
    switch (registry.Find(call.api, call.version, call.method, handler)) {
        case ModuleRegistry::Found::NoApi:
            return HostError(res, 404, "unknown " + api);
        case ModuleRegistry::Found::NoVersion:
            return HostError(res, 404, "unknown " + version);
        case ModuleRegistry::Found::NoMethod:
            return HostError(res, 404, version + " has no method \"" + call.method + "\"");
        case ModuleRegistry::Found::Yes:
            break;
    }

    // Declared outside the try block, so that the catch below can still ask which parameter was
    // read last.
    VEXA::APIRequest request(call.params);
    VEXA::APIResponse response;
    try {
        // Calls whose handlers share this mutex run one at a time. The guard frees it when the
        // handler returns or throws, before the answer is written.
        std::lock_guard<std::mutex> serialised(*handler.module);
        handler.call(&request, &response);
    } catch (const Json::LogicError& e) {
        // A LogicError means that a JSON value was used as the wrong type. If the handler had read
        // a parameter, that one is blamed and the client gets 400; otherwise it is the handler's
        // failure. This catch must precede std::exception, a base of LogicError.
        if (!request.LastParamName().empty()) {
            return HostError(res, 400,
                             "parameter \"" + request.LastParamName() + "\" has the wrong type");
        }
        return HostError(res, 500, "the handler failed: " + std::string(e.what()));
    } catch (const std::exception& e) {
        return HostError(res, 500, "the handler failed: " + std::string(e.what()));
    } catch (...) {
        return HostError(res, 500, "the handler failed");
    }

    Json::Value body(Json::objectValue);
    switch (response.GetOutcome()) {
        case VEXA::APIResponse::Outcome::Success:
            body["success"] = true;
            body["data"] = response.GetValue();
            note.outcome = "ok";
            return Reply(res, 200, body);
        // Clients must look at success and not only at the status: a handler's error is still 200,
        // with its code in the body.
        case VEXA::APIResponse::Outcome::Error:
            body["success"] = false;
            body["error"]["code"] = response.GetErrorCode();
            note.outcome = "error " + std::to_string(response.GetErrorCode());
            return Reply(res, 200, body);
        case VEXA::APIResponse::Outcome::None:
            return HostError(res, 500, "the handler gave no answer");
    }
}

}  // namespace

void ServeWebApi(httplib::Server& server, const ModuleRegistry& registry,
                 const std::string& token) {
    // Larger bodies get a 413 from the library. The message in the error handler says 64 KiB, so
    // change both together.
    server.set_payload_max_length(kMaxBodyBytes);

    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        note = AccessNote();
        note.start = std::chrono::steady_clock::now();
        // Unhandled lets the request go on to its route.
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Each form of request is read into a call, then checked and dispatched the same way.
    using Reader = bool (*)(const httplib::Request&, Call&, std::string&);
    auto serve = [&registry, token](Reader read) {
        return [&registry, token, read](const httplib::Request& req, httplib::Response& res) {
            // An empty token turns the check off. Otherwise the header must equal "Bearer " and
            // the token exactly, and this is settled before the body or query is parsed.
            if (!token.empty() &&
                !SameSecret(req.get_header_value("Authorization"), "Bearer " + token)) {
                HostError(res, 401, "a valid access token is needed");
                res.set_header("WWW-Authenticate", "Bearer");
                return;
            }
            Call call;
            std::string error;
            if (!read(req, call, error)) {
                return HostError(res, 400, error);
            }
            Dispatch(registry, call, res);
        };
    };
    server.Post("/webapi", serve(CallFromBody));
    server.Get("/webapi", serve(CallFromQuery));

    // Errors that the HTTP library answers itself get the same JSON shape.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // The library calls this for the host's own error answers too. Their body is already
            // written and must stay, or an unknown API's 404 would read "no such page".
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const std::string message = res.status == 413   ? "the request body is over 64 KiB"
                                        : res.status == 404 ? "no such page"
                                                            : "the request was refused";
            HostError(res, res.status, message);
            return httplib::Server::HandlerResponse::Handled;
        }));

    // One line per request; no parameter values, tokens or query strings.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const auto now = std::chrono::steady_clock::now();
        const auto start = note.start == std::chrono::steady_clock::time_point() ? now : note.start;
        const double ms = std::chrono::duration<double, std::milli>(now - start).count();
        fprintf(stderr, "webapi-host: %s %s %s %s -> %d %s %.1f ms\n",
                Printable(req.method).c_str(), Printable(req.path).c_str(),
                Printable(note.api).c_str(), Printable(note.method).c_str(), res.status,
                note.outcome.c_str(), ms);
        // The thread will serve other requests, which must not inherit these names or this start
        // time.
        note = AccessNote();
    });
}
