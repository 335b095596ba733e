#include "api/web_api.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "api/call.h"
#include "api/json_text.h"
#include "http/access_log.h"
#include "http/content_coding.h"
#include "http/page_answer.h"
#include "service/cores.h"

namespace http = http_server::http;
using http_server::Request;
using http_server::Response;

namespace {

constexpr char kApiPath[] = "/webapi";
constexpr char kJsonType[] = "application/json";
// Calls of one module that may wait for it, and how long each may wait (from time-limits.json).
constexpr size_t kQueueCapacity = 64;
constexpr std::chrono::seconds kMaxWait{VEXA_QUEUE_WAIT_SECONDS};
// The method that only reads, which calls of the same module may run beside.
constexpr char kSharedMethod[] = "get";

// The token of "Bearer <token>", the scheme in any case (RFC 6750); nothing for another scheme.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
    constexpr std::string_view kScheme = "bearer ";
    if (authorization.size() < kScheme.size() ||
        !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    authorization.remove_prefix(kScheme.size());
    while (!authorization.empty() && authorization.front() == ' ') {
        authorization.remove_prefix(1);
    }
    return authorization;
}

// application/json, with or without parameters such as charset.
bool IsJsonType(std::string_view type) {
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return boost::beast::iequals(type, kJsonType);
}

Response JsonAnswer(http::status status, const Json::Value& body) {
    Response response(status, 11);
    response.set(http::field::content_type, kJsonType);
    response.body() = CompactLine(body);
    return response;
}

// A module's success, {"data":...,"success":true} as CompactLine writes it, with the data written
// from the module's own value: a copy of it, for an object to write, would be the biggest thing
// alive in a call that answers a long list.
Response SuccessAnswer(const Json::Value& data) {
    constexpr std::string_view kBefore = R"({"data":)";
    constexpr std::string_view kAfter = ",\"success\":true}\n";
    Response response(http::status::ok, 11);
    response.set(http::field::content_type, kJsonType);
    std::string& text = response.body();
    text.reserve(256);
    text += kBefore;
    AppendCompact(text, data);
    text += kAfter;
    return response;
}

// The host's own errors carry the HTTP status as their code, and a message.
Response HostError(http::status status, const std::string& message) {
    Json::Value body(Json::objectValue);
    body["success"] = false;
    body["error"]["code"] = static_cast<int>(status);
    body["error"]["message"] = message;
    return JsonAnswer(status, body);
}

}  // namespace

// One request on its way: what its access line's note tells, and where its answer goes.
struct WebApi::Exchange {
    Done done;
    std::string path;
    bool api = false;
    std::string apiName = "-";
    std::string apiMethod = "-";
    std::string outcome = "-";

    // The server writes the access line; the note says what the call was and how it ended.
    void Finish(Response response) {
        AddSecurityHeaders(response);
        if (api) {
            AddNoStore(response);
        }
        done(http_server::Answer{std::move(response),
                                 Printable(apiName) + " " + Printable(apiMethod) + " " + outcome});
    }
    void Error(http::status status, const std::string& message) {
        outcome = "host error";
        Finish(HostError(status, message));
    }
};

WebApi::WebApi(const ModuleRegistry& registry, const StaticFiles& page, std::string token,
               bool serial)
    : registry_(registry), page_(page), token_(token), serial_(serial) {
    // Reads side by side, on the I/O threads and the workers together, up to one per core: each
    // may hold a copy of what it reads (a long list), so more would cost memory and gain no time.
    const unsigned threads = serial_ ? 1 : CoresToRunOn();
    for (size_t i = 0; i < registry_.Modules(); ++i) {
        workers_.push_back(std::make_unique<ModuleWorker>(
            threads, kQueueCapacity,
            std::chrono::duration_cast<std::chrono::milliseconds>(kMaxWait)));
    }
}

WebApi::~WebApi() {
    Stop();
}

void WebApi::AllowHosts(SiteGuard guard) {
    guard_.emplace(std::move(guard));
}

void WebApi::SetToken(std::string token) {
    token_.Set(token);
}

void WebApi::Stop() {
    for (const auto& worker : workers_) {
        worker->Stop();
    }
}

Response WebApi::Refuse(http::status status, const std::string& why) {
    Exchange exchange;
    exchange.path = "-";
    Response answer;
    exchange.done = [&answer](http_server::Answer given) { answer = std::move(given.response); };
    exchange.Error(status, why);
    return answer;
}

namespace {

std::string PathOf(const Request& request) {
    const std::string_view target = request.target();
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace

std::optional<http_server::Answer> WebApi::Admit(const Request& header,
                                                 const http_server::Peer& peer) {
    Exchange exchange;
    exchange.path = PathOf(header);
    exchange.api = exchange.path == kApiPath;
    std::optional<http_server::Answer> refused;
    exchange.done = [&refused](http_server::Answer answer) { refused = std::move(answer); };
    Check(header, peer, exchange);
    return refused;
}

void WebApi::Check(const Request& header, const http_server::Peer& peer, Exchange& exchange) {
    if (const std::optional<Refusal> refused =
            guard_ ? guard_->Check(header, peer) : std::nullopt) {
        return exchange.Error(refused->status, refused->message);
    }
    if (!exchange.api) {
        if (header.method() != http::verb::head && header.method() != http::verb::get) {
            Response refused =
                HostError(http::status::method_not_allowed, "the page takes GET and HEAD only");
            refused.set(http::field::allow, "GET, HEAD");
            exchange.outcome = "host error";
            exchange.Finish(std::move(refused));
        }
        return;
    }
    const bool post = header.method() == http::verb::post;
    if (!post && header.method() != http::verb::get) {
        Response refused =
            HostError(http::status::method_not_allowed, "/webapi takes GET and POST only");
        refused.set(http::field::allow, "GET, POST");
        exchange.outcome = "host error";
        return exchange.Finish(std::move(refused));
    }
    if (token_.Needed() && !CheckToken(header, peer.client.address(), exchange)) {
        return;
    }
    // A browser sends a form or a no-cors request of another site without a JSON type.
    if (post && !IsJsonType(header[http::field::content_type])) {
        return exchange.Error(http::status::unsupported_media_type,
                              "a POST to /webapi must be of type application/json");
    }
}

bool WebApi::CheckToken(const Request& header, const boost::asio::ip::address& client,
                        Exchange& exchange) {
    const auto now = TokenBrake::Clock::now();
    // A guesser's token isn't even compared while it must wait.
    std::string who;
    if (const std::chrono::seconds wait = brake_.Wait(client, now, &who); wait.count() > 0) {
        Response refused = HostError(
            http::status::too_many_requests,
            "too many wrong tokens from " + who + ": wait " + std::to_string(wait.count()) + " s");
        refused.set(http::field::retry_after, std::to_string(wait.count()));
        exchange.outcome = "braked";
        exchange.Finish(std::move(refused));
        return false;
    }
    const auto authorization = header.find(http::field::authorization);
    const std::optional<std::string_view> given =
        authorization == header.end() ? std::nullopt : BearerToken(authorization->value());
    if (given && token_.Matches(*given)) {
        brake_.Passed(client);
        return true;
    }
    // A request without one is not a guess: a page asks for the token after it.
    if (authorization != header.end()) {
        brake_.Failed(client, now);
    }
    Response refused = HostError(http::status::unauthorized, "a valid access token is needed");
    refused.set(http::field::www_authenticate, "Bearer");
    exchange.outcome = authorization == header.end() ? "no token" : "wrong token";
    exchange.Finish(std::move(refused));
    return false;
}

void WebApi::Handle(Request&& request, const http_server::Peer&, Done done) {
    auto exchange = std::make_shared<Exchange>();
    exchange->done = std::move(done);
    exchange->path = PathOf(request);
    exchange->api = exchange->path == kApiPath;
    if (exchange->api) {
        return ServeApi(request, exchange);
    }
    ServePage(request, *exchange);
}

void WebApi::ServePage(const Request& request, Exchange& exchange) {
    const bool gzip =
        http_server::PrefersGzip(http_server::JoinedField(request, http::field::accept_encoding));
    StaticFiles::File file = page_.Read(exchange.path, gzip);
    if (file.status != http::status::ok) {
        return exchange.Error(file.status, file.content);
    }
    exchange.outcome = "ok";
    exchange.Finish(http_server::PageAnswer(request, std::move(file)));
}

void WebApi::ServeApi(const Request& request, std::shared_ptr<Exchange> exchange) {
    // Admitted: a GET or a POST of type JSON, with the token when one is needed.
    const bool post = request.method() == http::verb::post;
    auto call = std::make_shared<ApiCall>();
    std::string error;
    const std::string_view target = request.target();
    const size_t question = target.find('?');
    const bool read =
        post ? CallFromBody(request.body(), *call, error)
             : CallFromQuery(question == std::string_view::npos ? std::string_view()
                                                                : target.substr(question + 1),
                             *call, error);
    if (!read) {
        return exchange->Error(http::status::bad_request, error);
    }
    exchange->apiName = call->api;
    exchange->apiMethod = call->method;

    ModuleRegistry::Handler handler{};
    const std::string api = "API \"" + call->api + "\"";
    const std::string version = api + " version " + std::to_string(call->version);
    switch (registry_.Find(call->api, call->version, call->method, handler)) {
        case ModuleRegistry::Found::NoApi:
            return exchange->Error(http::status::not_found, "unknown " + api);
        case ModuleRegistry::Found::NoVersion:
            return exchange->Error(http::status::not_found, "unknown " + version);
        case ModuleRegistry::Found::NoMethod:
            return exchange->Error(http::status::not_found,
                                   version + " has no method \"" + call->method + "\"");
        case ModuleRegistry::Found::Yes:
            break;
    }

    auto run = [exchange, call, handler] {
        VEXA::APIRequest apiRequest(call->params);
        VEXA::APIResponse apiResponse;
        // What the exception says goes to the log only: it may tell more than a client should see.
        auto failed = [&exchange, &call](const std::string& what) {
            LogLine(Printable(call->api) + " " + Printable(call->method) +
                    ": the handler failed: " + Printable(what));
            exchange->Error(http::status::internal_server_error, "the handler failed");
        };
        try {
            handler.call(&apiRequest, &apiResponse);
        } catch (const Json::LogicError& e) {
            if (!apiRequest.LastParamName().empty()) {
                return exchange->Error(
                    http::status::bad_request,
                    "parameter \"" + apiRequest.LastParamName() + "\" has the wrong type");
            }
            return failed(e.what());
        } catch (const std::exception& e) {
            return failed(e.what());
        } catch (...) {
            return failed("an exception of unknown type");
        }
        switch (apiResponse.GetOutcome()) {
            case VEXA::APIResponse::Outcome::Success:
                exchange->outcome = "ok";
                return exchange->Finish(SuccessAnswer(apiResponse.GetValue()));
            case VEXA::APIResponse::Outcome::Error: {
                Json::Value body(Json::objectValue);
                body["success"] = false;
                body["error"]["code"] = apiResponse.GetErrorCode();
                exchange->outcome = "error " + std::to_string(apiResponse.GetErrorCode());
                return exchange->Finish(JsonAnswer(http::status::ok, body));
            }
            case VEXA::APIResponse::Outcome::None:
                return exchange->Error(http::status::internal_server_error,
                                       "the handler gave no answer");
        }
    };
    // The client knows the API by its name; the module's file is the operator's business.
    auto expired = [exchange, api] {
        exchange->Error(
            http::status::service_unavailable,
            api + " is busy: the call waited " + std::to_string(kMaxWait.count()) + " s for it");
    };
    // A module keeps no state between calls: reads may run side by side, and anything else runs
    // alone. One connection's calls are never side by side: it sends the next after the answer.
    const ModuleWorker::Access access = !serial_ && call->method == kSharedMethod
                                            ? ModuleWorker::Access::Shared
                                            : ModuleWorker::Access::Exclusive;
    ModuleWorker& worker = *workers_[handler.module];
    ModuleWorker::Job job = std::move(run);
    // A read that may start at once runs here, on the I/O thread, and is answered before Handle
    // returns: two hand-offs between threads spared. Only when none waits, so that it never
    // passes a waiting writer, nor a read that came before it.
    if (access == ModuleWorker::Access::Shared && worker.TryRunShared(job)) {
        return;
    }
    if (!worker.Submit(access, std::move(job), expired)) {
        exchange->Error(
            http::status::service_unavailable,
            api + " is busy: " + std::to_string(kQueueCapacity) + " calls wait for it already");
    }
}
