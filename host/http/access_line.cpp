#include "http/access_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "http/access_log.h"
#include "http/percent.h"

namespace {

constexpr char kRedacted[] = "***";
// Parameter names that hold a secret contain one of these (in any case).
constexpr std::string_view kSecretNames[] = {"pass", "token", "secret", "key"};
// Targets may be long; the log line stays readable.
constexpr size_t kTargetShown = 400;
constexpr size_t kNoteShown = 300;

bool IsSecretName(std::string_view encoded) {
    std::string name = PercentDecode(encoded, true).value_or(std::string(encoded));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(
        std::begin(kSecretNames), std::end(kSecretNames),
        [&name](std::string_view secret) { return name.find(secret) != std::string::npos; });
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

}  // namespace

std::string RedactTarget(std::string_view target) {
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return std::string(target);
    }
    std::string redacted(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    for (bool first = true;; first = false) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) {
            redacted += '&';
        }
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && IsSecretName(pair.substr(0, equals))) {
            redacted.append(pair.substr(0, equals + 1));
            redacted += kRedacted;
        } else {
            redacted.append(pair);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return redacted;
}

std::string Rfc3339(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             static_cast<int>(ms % 1000));
    return text;
}

std::string DescribeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

std::string AccessLine(const AccessRecord& record) {
    char took[32];
    snprintf(took, sizeof(took), "%.1fms",
             std::chrono::duration<double, std::milli>(record.took).count());
    return Rfc3339(record.start) + " " + DescribeEndpoint(record.client) + " " +
           OrDash(Printable(record.listener)) + " " + OrDash(Printable(record.method)) + " " +
           OrDash(Printable(RedactTarget(record.target), kTargetShown)) + " " +
           (record.status ? std::to_string(*record.status) : std::string("aborted")) + " " +
           std::to_string(record.bytes) + " " + took + " " +
           OrDash(Printable(record.note, kNoteShown));
}
