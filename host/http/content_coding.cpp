/*
 * Decides whether a request's Accept-Encoding value lets gzip be sent. JoinedField makes one list
 * of the request's field lines; PrefersGzip splits such a list at its commas, ElementWeight finds
 * the q parameter of an element, and Weight turns it into thousandths. The parsing works on views
 * into the caller's text, which must outlive the call.
 */
#include "http/content_coding.h"

#include <boost/beast/core/string.hpp>

#include <optional>

namespace http_server {

namespace {

// Weights are kept in thousandths, as the field gives them (at most three decimals).
constexpr int kFullWeight = 1000;
// Below every real weight, so that a coding not named differs from one refused with 0.
constexpr int kUnnamed = -1;

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// "0", "0.5", "1.000": the weight in thousandths; nothing when it isn't one.
std::optional<int> Weight(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) {
        return std::nullopt;
    }
    int thousandths = (text[0] - '0') * kFullWeight;
    if (text.size() == 1) {
        return thousandths;
    }
    // Five characters leave room for three decimals: 0.1234 is refused, while 1. passes without a
    // decimal.
    if (text[1] != '.' || text.size() > 5) {
        return std::nullopt;
    }
    int scale = kFullWeight / 10;
    for (const char digit : text.substr(2)) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        // The scale falls from 100 to 10 to 1, so 0.25 adds 200, then 50.
        thousandths += (digit - '0') * scale;
        scale /= 10;
    }
    // A leading 1 allows only zeros after it: 1.001 comes to 1001 and is no weight.
    return thousandths <= kFullWeight ? std::optional<int>(thousandths) : std::nullopt;
}

// The weight of one element, "coding;q=0.5;other=x": its q parameter, else full; 0 when the
// weight is malformed, so that a coding given with one is never taken.
int ElementWeight(std::string_view parameters) {
    int weight = kFullWeight;
    while (!parameters.empty()) {
        // The text still starts with its semicolon, so the search begins after it: in
        // ;q=0.5;other=x it stops at 6, and q=0.5 is cut out.
        const size_t end = std::min(parameters.find(';', 1), parameters.size());
        const std::string_view parameter = Trimmed(parameters.substr(1, end - 1));
        parameters.remove_prefix(end);
        const size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        if (boost::beast::iequals(Trimmed(parameter.substr(0, equals)), "q")) {
            weight = Weight(Trimmed(parameter.substr(equals + 1))).value_or(0);
        }
    }
    return weight;
}

}  // namespace

bool PrefersGzip(std::string_view acceptEncoding) {
    int gzip = kUnnamed;
    int identity = kUnnamed;
    int any = kUnnamed;
    while (!acceptEncoding.empty()) {
        const size_t end = std::min(acceptEncoding.find(','), acceptEncoding.size());
        const std::string_view element = acceptEncoding.substr(0, end);
        acceptEncoding.remove_prefix(std::min(end + 1, acceptEncoding.size()));
        const size_t semicolon = std::min(element.find(';'), element.size());
        const std::string_view coding = Trimmed(element.substr(0, semicolon));
        const int weight = ElementWeight(element.substr(semicolon));
        // A coding named twice takes its lowest weight: a refusal is never outweighed.
        auto take = [weight](int& slot) {
            slot = slot == kUnnamed ? weight : std::min(slot, weight);
        };
        if (boost::beast::iequals(coding, "gzip") || boost::beast::iequals(coding, "x-gzip")) {
            take(gzip);
        } else if (boost::beast::iequals(coding, "identity")) {
            take(identity);
        } else if (coding == "*") {
            take(any);
        }
    }
    // The star speaks only for codings not named themselves, so this waits until the whole list is
    // read, whatever its order.
    if (gzip == kUnnamed) {
        gzip = any;
    }
    if (identity == kUnnamed) {
        identity = any;
    }
    // With gzip;q=0.5, *;q=0.8 identity takes 800 from the star and beats gzip's 500. A plain gzip
    // wins over an identity left at -1, and a tie goes to gzip.
    return gzip > 0 && gzip >= identity;
}

std::string JoinedField(const Request& request, http::field name) {
    std::string joined;
    for (auto [field, end] = request.equal_range(name); field != end; ++field) {
        // Without the field the loop never runs and the result is empty, which PrefersGzip answers
        // with false.
        if (!joined.empty()) {
            joined += ", ";
        }
        joined.append(field->value());
    }
    return joined;
}

}  // namespace http_server
