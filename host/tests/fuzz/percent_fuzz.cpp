// libFuzzer target: percent decoding of paths and query strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/percent.h"

namespace {

// Every byte as %XX: what decoding must give back exactly.
std::string EncodeAll(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
    }
    return encoded;
}

void Require(bool holds) {
    if (!holds) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool plusIsSpace = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // Any bytes survive being encoded and decoded.
    const std::optional<std::string> back = PercentDecode(EncodeAll(text), plusIsSpace);
    Require(back && *back == text);

    const std::optional<std::string> decoded = PercentDecode(text, plusIsSpace);
    if (!decoded) {
        Require(text.find('%') != std::string_view::npos);
        return 0;
    }
    // An escape takes three bytes for one; nothing else grows or shrinks.
    Require(decoded->size() <= text.size());
    if (text.find('%') == std::string_view::npos) {
        Require(decoded->size() == text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            Require((*decoded)[i] == (text[i] == '+' && plusIsSpace ? ' ' : text[i]));
        }
    }
    return 0;
}
