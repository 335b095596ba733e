#include "http/access_line.h"

#include <algorithm>
#include <cctype>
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
    // Without a percent sign, decoding changes only '+' to ' ', which no secret name holds: the
    // name is searched as it is.
    if (encoded.find('%') == std::string_view::npos) {
        return std::any_of(
            std::begin(kSecretNames), std::end(kSecretNames), [encoded](std::string_view secret) {
                return std::search(encoded.begin(), encoded.end(), secret.begin(), secret.end(),
                                   [](char a, char b) {
                                       return std::tolower(static_cast<unsigned char>(a)) == b;
                                   }) != encoded.end();
            });
    }
    std::string name = PercentDecode(encoded, true).value_or(std::string(encoded));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(
        std::begin(kSecretNames), std::end(kSecretNames),
        [&name](std::string_view secret) { return name.find(secret) != std::string::npos; });
}

// Client text as AppendPrintable shows it, or "-" for none.
void AppendField(std::string& out, std::string_view text, size_t limit = 200) {
    if (text.empty()) {
        out += '-';
    } else {
        AppendPrintable(out, text, limit);
    }
}

// value in decimal, with at least digits digits (up to 20).
void AppendNumber(std::string& out, unsigned long long value, int digits = 1) {
    constexpr int kMost = 20;
    char text[kMost];
    char* begin = text + kMost;
    do {
        *--begin = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (text + kMost - begin < digits && begin > text) {
        *--begin = '0';
    }
    out.append(begin, text + kMost);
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
    // Lines come many a second: the date and time of the last second are kept per thread, in
    // plain bytes, which no thread's exit destroys (lines are also written at the process's
    // exit, after the main thread's objects are gone).
    constexpr size_t kSecondText = sizeof("2026-12-23T23:40:01.") - 1;
    thread_local time_t keptSecond = -1;
    thread_local char kept[kSecondText];
    if (seconds != keptSecond) {
        tm utc{};
        gmtime_r(&seconds, &utc);
        std::string text;
        AppendNumber(text, static_cast<unsigned>(utc.tm_year + 1900), 4);
        text += '-';
        AppendNumber(text, static_cast<unsigned>(utc.tm_mon + 1), 2);
        text += '-';
        AppendNumber(text, static_cast<unsigned>(utc.tm_mday), 2);
        text += 'T';
        AppendNumber(text, static_cast<unsigned>(utc.tm_hour), 2);
        text += ':';
        AppendNumber(text, static_cast<unsigned>(utc.tm_min), 2);
        text += ':';
        AppendNumber(text, static_cast<unsigned>(utc.tm_sec), 2);
        text += '.';
        if (text.size() != kSecondText) {  // a year past 9999: not kept
            AppendNumber(text, static_cast<unsigned>(ms % 1000), 3);
            return text + 'Z';
        }
        text.copy(kept, kSecondText);
        keptSecond = seconds;
    }
    std::string text(kept, kSecondText);
    AppendNumber(text, static_cast<unsigned>(ms % 1000), 3);
    text += 'Z';
    return text;
}

std::string DescribeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::string text;
    const boost::asio::ip::address address = endpoint.address();
    if (address.is_v4()) {
        // Written here: inet_ntop's formatting costs more than the rest of an access line.
        const auto bytes = address.to_v4().to_bytes();
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) {
                text += '.';
            }
            AppendNumber(text, bytes[i]);
        }
    } else {
        text = "[" + address.to_string() + "]";
    }
    text += ':';
    AppendNumber(text, endpoint.port());
    return text;
}

std::string AccessLine(const AccessRecord& record) {
    constexpr size_t kTypicalLine = 256;
    std::string line;
    line.reserve(kTypicalLine);
    line += Rfc3339(record.start);
    line += ' ';
    line += DescribeEndpoint(record.client);
    line += ' ';
    AppendField(line, record.listener);
    line += ' ';
    AppendField(line, record.method);
    line += ' ';
    AppendField(line, RedactTarget(record.target), kTargetShown);
    line += ' ';
    if (record.status) {
        AppendNumber(line, *record.status);
    } else {
        line += "aborted";
    }
    line += ' ';
    AppendNumber(line, record.bytes);
    line += ' ';
    // Milliseconds with one decimal, rounded.
    const auto tenths =
        (std::chrono::duration_cast<std::chrono::microseconds>(record.took).count() + 50) / 100;
    AppendNumber(line, static_cast<unsigned long long>(std::max<long long>(tenths, 0) / 10));
    line += '.';
    AppendNumber(line, static_cast<unsigned long long>(std::max<long long>(tenths, 0) % 10));
    line += "ms ";
    AppendField(line, record.note, kNoteShown);
    return line;
}
