#include "http/validators.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "http/content_coding.h"

namespace http_server {

namespace {

constexpr size_t kTagBytes = 16;  // of the digest, in the tag
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The next entity tag of an If-None-Match list, without W/; nothing at its end or at text that
// is not one.
std::optional<std::string_view> NextTag(std::string_view& list) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) {
        list.remove_prefix(1);
    }
    if (list.substr(0, 2) == "W/") {
        list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') {
        return std::nullopt;
    }
    const size_t close = list.find('"', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view tag = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    return tag;
}

bool ListNames(std::string_view list, std::string_view tag) {
    const size_t first = list.find_first_not_of(" \t");
    if (first != std::string_view::npos && list.substr(first, 1) == "*" &&
        list.find_first_not_of(" \t", first + 1) == std::string_view::npos) {
        return true;
    }
    while (const std::optional<std::string_view> given = NextTag(list)) {
        if (*given == tag) {
            return true;
        }
    }
    return false;
}

int IndexOf(std::string_view name, const char* const* names, int count) {
    for (int i = 0; i < count; ++i) {
        if (name == names[i]) {
            return i;
        }
    }
    return -1;
}

// Reads "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994" into time, with sscanf; the names are checked after it.
std::optional<std::tm> ParseFields(const std::string& text) {
    std::tm time{};
    char day[16] = {};
    char month[4] = {};
    char zone[4] = {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", day, &time.tm_mday, month,
                    &time.tm_year, &time.tm_hour, &time.tm_min, &time.tm_sec, zone,
                    &consumed) == 8 &&
        strlen(day) == 3) {
        time.tm_year -= 1900;
    } else if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", day,
                           &time.tm_mday, month, &time.tm_year, &time.tm_hour, &time.tm_min,
                           &time.tm_sec, zone, &consumed) == 8) {
        // Two-digit years: those that look more than 50 years ahead are of the last century.
        time.tm_year += time.tm_year < 70 ? 100 : 0;
    } else if (std::sscanf(text.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d%n", day, month, &time.tm_mday,
                           &time.tm_hour, &time.tm_min, &time.tm_sec, &time.tm_year,
                           &consumed) == 7) {
        time.tm_year -= 1900;
        std::strcpy(zone, "GMT");
    } else {
        return std::nullopt;
    }
    if (static_cast<size_t>(consumed) != text.size() || std::strcmp(zone, "GMT") != 0) {
        return std::nullopt;
    }
    const std::string_view dayName(day);
    const bool dayKnown = IndexOf(dayName.substr(0, 3), kDays, 7) >= 0;
    time.tm_mon = IndexOf(month, kMonths, 12);
    if (!dayKnown || time.tm_mon < 0 || time.tm_mday < 1 || time.tm_mday > 31 ||
        time.tm_hour > 23 || time.tm_min > 59 || time.tm_sec > 60) {
        return std::nullopt;
    }
    return time;
}

}  // namespace

std::string EntityTag(std::string_view content) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (size_t i = 0; i < kTagBytes && i < length; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 0xf];
    }
    tag += '"';
    return tag;
}

std::string HttpDate(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    constexpr size_t kLongest = 64;
    if (text.size() > kLongest || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::tm> fields = ParseFields(std::string(text));
    if (!fields) {
        return std::nullopt;
    }
    return timegm(&*fields);
}

bool NotModified(const Request& request, std::string_view tag, std::time_t modified) {
    if (request.find(http::field::if_none_match) != request.end()) {
        return ListNames(JoinedField(request, http::field::if_none_match), tag);
    }
    const auto since = request.find(http::field::if_modified_since);
    if (since == request.end()) {
        return false;
    }
    const std::optional<std::time_t> given = ParseHttpDate(since->value());
    return given && *given == modified;
}

}  // namespace http_server
