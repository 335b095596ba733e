/*
 * Answers HTTP requests in two steps that share one rule for what is a call: the path before '?'
 * equals /webapi exactly. Admit judges the header alone and gives back a refusal or nothing;
 * Handle then serves the admitted request without repeating those checks, so it relies on Admit
 * having run first. A call is parsed, looked up in the registry and sent to its module's channel,
 * whose callback builds the answer; other paths are read from the static files. Refusals and
 * answers alike leave through Exchange::Finish, which adds the headers and the access note.
 */
#include "api/web_api.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "api/call.h"
#include "api/json_text.h"
#include "api/module_call.h"
#include "http/access_log.h"
#include "http/content_coding.h"
#include "http/page_answer.h"
#include "service/cores.h"
#include "service/log.h"

namespace http = http_server::http;
using http_server::Request;
using http_server::Response;

namespace {

constexpr char kApiPath[] = "/webapi";
constexpr char kJsonType[] = "application/json";
// The method that only reads, which calls of the same module may run beside.
constexpr char kSharedMethod[] = "get";

// The token of "Bearer <token>", the scheme in any case (RFC 6750); nothing for another scheme.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
    // The trailing space is part of the match: "Bearer" alone gives nothing, while "bearer   abc"
    // gives "abc" once the loop below has dropped the extra spaces. The result is a view into the
    // header's own text, so it is valid only as long as the request is.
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
    // Without a ';' find gives npos and substr keeps the whole text. "application/json ;
    // charset=utf-8" is cut to "application/json " and loses its last space below, so it still
    // matches; an empty type doesn't.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    return boost::beast::iequals(type, kJsonType);
}

// The host's own errors carry the HTTP status as their code, and a message.
Response HostError(http::status status, const std::string& message) {
    // 11 is Beast's number for HTTP/1.1. The status goes out twice, on the status line and as the
    // code in the JSON body, so that a 404 reads 404 in both.
    Response response(status, 11);
    response.set(http::field::content_type, kJsonType);
    response.body() = HostErrorBody(static_cast<unsigned>(status), message);
    return response;
}

}  // namespace

// One request on its way: what its access line's note tells, and where its answer goes.
struct WebApi::Exchange {
    // Called by Finish, which moves the response away: an exchange is finished once, and whoever
    // calls Error or Finish must return without touching it again.
    Done done;
    std::string path;
    bool api = false;
    std::string apiName = "-";
    std::string apiMethod = "-";
    std::string outcome = "-";

    // The server writes the access line; the note says what the call was and how it ended.
    void Finish(Response response) {
        // The one way out for page, call and refusal, so a header added here is on all of them.
        // Only answers under /webapi are marked as not to be stored.
        AddSecurityHeaders(response);
        if (api) {
            AddNoStore(response);
        }
        // The names come from the client's request, hence Printable before they reach the log
        // line. A call that was never parsed is noted as "- - " and its outcome.
        done(http_server::Answer{std::move(response),
                                 Printable(apiName) + " " + Printable(apiMethod) + " " + outcome});
    }
    void Error(http::status status, const std::string& message) {
        outcome = "host error";
        Finish(HostError(status, message));
    }
};

// The registry and the page are kept by reference and the channels as plain pointers that are
// never deleted here, so all of them must outlive this object.
WebApi::WebApi(const ModuleRegistry& registry, std::vector<ModuleChannel*> channels,
               const StaticFiles& page, std::string token)
    : registry_(registry), page_(page), token_(token), channels_(std::move(channels)) {}

WebApi::~WebApi() = default;

void WebApi::AllowHosts(SiteGuard guard) {
    // Check reads guard_ without a lock, which is why it must be set before requests arrive. As
    // long as it is empty, Check skips the Host and origin step.
    guard_.emplace(std::move(guard));
}

void WebApi::SetToken(std::string token) {
    token_.Set(token);
}

Response WebApi::Refuse(http::status status, const std::string& why) {
    Exchange exchange;
    exchange.path = "-";
    Response answer;
    // Error calls done before it returns, so the reference to the local answer is still good and
    // the answer is filled by the time it is returned. The note is dropped here.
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
    // Check finishes the exchange only to refuse, and does so before it returns; if it never calls
    // done, refused stays empty and the request is admitted.
    exchange.done = [&refused](http_server::Answer answer) { refused = std::move(answer); };
    Check(header, peer, exchange);
    return refused;
}

void WebApi::Check(const Request& header, const http_server::Peer& peer, Exchange& exchange) {
    if (const std::optional<Refusal> refused =
            guard_ ? guard_->Check(header, peer) : std::nullopt) {
        return exchange.Error(refused->status, refused->message);
    }
    // Page requests end here, before the token is looked at: the page can be loaded without one.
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
    // HEAD is taken for the page but not for a call, so HEAD /webapi gets 405.
    const bool post = header.method() == http::verb::post;
    if (!post && header.method() != http::verb::get) {
        Response refused =
            HostError(http::status::method_not_allowed, "/webapi takes GET and POST only");
        refused.set(http::field::allow, "GET, POST");
        exchange.outcome = "host error";
        return exchange.Finish(std::move(refused));
    }
    // The address goes without its port, so that a client's new connection doesn't start a fresh
    // count. This comes before the type check: a POST with neither token nor JSON type gets 401,
    // not 415.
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
    // While the wait lasts even the right token is refused with 429, as nothing is compared. Wait
    // also fills who, the name that the message gives to the client being held.
    if (const std::chrono::seconds wait = brake_.Wait(client, now, &who); wait.count() > 0) {
        Response refused = HostError(
            http::status::too_many_requests,
            "too many wrong tokens from " + who + ": wait " + std::to_string(wait.count()) + " s");
        refused.set(http::field::retry_after, std::to_string(wait.count()));
        exchange.outcome = "braked";
        exchange.Finish(std::move(refused));
        return false;
    }
    // find rather than [] because a missing field and an empty one must differ: the first is "no
    // token" and isn't counted, the second is "wrong token" and is.
    const auto authorization = header.find(http::field::authorization);
    const std::optional<std::string_view> given =
        authorization == header.end() ? std::nullopt : BearerToken(authorization->value());
    if (given && token_.Matches(*given)) {
        brake_.Passed(client);
        return true;
    }
    // A request without one is not a guess: a page asks for the token after it.
    if (authorization != header.end()) {
        // Another scheme counts as a failure too: "Basic abc" makes given empty, but the field is
        // there.
        brake_.Failed(client, now);
    }
    Response refused = HostError(http::status::unauthorized, "a valid access token is needed");
    refused.set(http::field::www_authenticate, "Bearer");
    exchange.outcome = authorization == header.end() ? "no token" : "wrong token";
    exchange.Finish(std::move(refused));
    return false;
}

void WebApi::Handle(Request&& request, const http_server::Peer&, Done done) {
    // Shared, because a call's answer may come after Handle has returned; the channel's callback
    // then keeps the exchange alive.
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
    // When the status isn't ok, content holds the error's message instead of a file's bytes.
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
    // "/webapi?api=a&version=1" passes "api=a&version=1" on; a target without '?' passes an empty
    // query. A POST's query string is ignored.
    const bool read =
        post ? CallFromBody(request.body(), *call, error)
             : CallFromQuery(question == std::string_view::npos ? std::string_view()
                                                                : target.substr(question + 1),
                             *call, error);
    if (!read) {
        return exchange->Error(http::status::bad_request, error);
    }
    // Set as soon as the call is parsed, so that the access line names the call also when the
    // lookup below fails.
    exchange->apiName = call->api;
    exchange->apiMethod = call->method;

    ModuleRegistry::Handler handler{};
    const std::string api = "API \"" + call->api + "\"";
    const std::string version = api + " version " + std::to_string(call->version);
    // Each miss is told apart, from the API down to the method, and all are 404. Past the switch,
    // handler is filled in.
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

    // A module keeps no state between calls: reads may run side by side, and anything else runs
    // alone. One connection's calls are never side by side: it sends the next after the answer.
    const bool shared = call->method == kSharedMethod;
    std::string params;
    AppendCompact(params, call->params);
    // handler.module indexes channels_, so the channels must be in the registry's order. The row
    // tells the module's process which handler to run.
    channels_[handler.module]->Call(
        static_cast<uint32_t>(handler.row), shared, params,
        [exchange, api](std::optional<frames::Answer> answer) {
            if (!answer) {
                return exchange->Error(http::status::service_unavailable,
                                       api +
                                           " failed: its module's process ended with the call, "
                                           "and is started again");
            }
            if (!answer->log.empty()) {  // a handler that failed: an error, said at once
                LogError("%s", answer->log.c_str());
            }
            // The status, body and outcome are the module's own; only the type and the headers of
            // Finish are added here.
            Response response(static_cast<http::status>(answer->status), 11);
            response.set(http::field::content_type, kJsonType);
            response.body() = std::move(answer->body);
            exchange->outcome = std::move(answer->outcome);
            exchange->Finish(std::move(response));
        });
}
