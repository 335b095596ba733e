#include "http/access_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <iterator>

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
    out.append(begin, static_cast<size_t>(text + kMost - begin));
}

// value in decimal at at, before end, which leaves room for it; the end of what was written.
char* WriteNumber(char* at, char* end, unsigned value) {
    return std::to_chars(at, end, value).ptr;
}

// Hands each piece of the redacted target to add, in order: what RedactTarget returns, without
// building it.
template <class Add>
void ForEachRedactedPiece(std::string_view target, Add add) {
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return add(target);
    }
    add(target.substr(0, question + 1));
    std::string_view query = target.substr(question + 1);
    for (bool first = true;; first = false) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!first) {
            add("&");
        }
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && IsSecretName(pair.substr(0, equals))) {
            add(pair.substr(0, equals + 1));
            add(kRedacted);
        } else {
            add(pair);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
}

// The redacted target as AppendField shows it: printable, at most limit bytes of it, "-" for
// none.
void AppendRedactedTarget(std::string& out, std::string_view target, size_t limit) {
    if (target.empty()) {
        out += '-';
        return;
    }
    size_t left = limit;
    bool cut = false;
    ForEachRedactedPiece(target, [&](std::string_view piece) {
        if (piece.size() > left) {
            cut = true;
        }
        AppendPrintable(out, piece.substr(0, left), left);
        left -= std::min(left, piece.size());
    });
    if (cut) {
        out += "...";
    }
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms / 1000);
    // Lines come many a second: the date and time of the last second are kept per thread, in
    // plain bytes, which no thread's exit destroys (lines are also written at the process's
    // exit, after the main thread's objects are gone).
    constexpr size_t kSecondText = sizeof("2026-12-23T23:40:01.") - 1;
    thread_local time_t keptSecond = -1;
    thread_local char kept[kSecondText];
    if (seconds == keptSecond) {
        out.append(kept, kSecondText);
    } else {
        // Written into out itself, then kept from there: no text of its own to allocate.
        tm utc{};
        gmtime_r(&seconds, &utc);
        const size_t begin = out.size();
        AppendNumber(out, static_cast<unsigned>(utc.tm_year + 1900), 4);
        out += '-';
        AppendNumber(out, static_cast<unsigned>(utc.tm_mon + 1), 2);
        out += '-';
        AppendNumber(out, static_cast<unsigned>(utc.tm_mday), 2);
        out += 'T';
        AppendNumber(out, static_cast<unsigned>(utc.tm_hour), 2);
        out += ':';
        AppendNumber(out, static_cast<unsigned>(utc.tm_min), 2);
        out += ':';
        AppendNumber(out, static_cast<unsigned>(utc.tm_sec), 2);
        out += '.';
        if (out.size() - begin == kSecondText) {  // a year past 9999: not kept
            out.copy(kept, kSecondText, begin);
            keptSecond = seconds;
        }
    }
    AppendNumber(out, static_cast<unsigned>(ms % 1000), 3);
    out += 'Z';
}

void AppendEndpoint(std::string& out, const boost::asio::ip::tcp::endpoint& endpoint) {
    const boost::asio::ip::address address = endpoint.address();
    if (address.is_v4()) {
        // Written here, in one piece: inet_ntop's formatting costs more than the rest of an
        // access line.
        char text[sizeof("255.255.255.255")];
        char* at = text;
        for (const unsigned char byte : address.to_v4().to_bytes()) {
            if (at != text) {
                *at++ = '.';
            }
            at = WriteNumber(at, std::end(text), byte);
        }
        out.append(text, static_cast<size_t>(at - text));
    } else {
        out += '[';
        out += address.to_string();
        out += ']';
    }
    out += ':';
    AppendNumber(out, endpoint.port());
}

}  // namespace

std::string RedactTarget(std::string_view target) {
    std::string redacted;
    ForEachRedactedPiece(target, [&redacted](std::string_view piece) { redacted.append(piece); });
    return redacted;
}

std::string Rfc3339(std::chrono::system_clock::time_point when) {
    std::string text;
    AppendRfc3339(text, when);
    return text;
}

std::string DescribeEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::string text;
    AppendEndpoint(text, endpoint);
    return text;
}

void AppendAccessLine(std::string& line, const AccessRecord& record) {
    AppendRfc3339(line, record.start);
    line += ' ';
    AppendEndpoint(line, record.client);
    line += ' ';
    AppendField(line, record.listener);
    line += ' ';
    AppendField(line, record.method);
    line += ' ';
    AppendRedactedTarget(line, record.target, kTargetShown);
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
}

std::string AccessLine(const AccessRecord& record) {
    constexpr size_t kTypicalLine = 256;
    std::string line;
    line.reserve(kTypicalLine);
    AppendAccessLine(line, record);
    return line;
}
