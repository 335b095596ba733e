// The access token that API requests must bear, replaceable while requests are checked against
// it on other threads. Only its SHA-256 digest is kept, and a given token is compared by digest,
// so that the time a comparison takes tells nothing of where the two differ, nor of the
// token's length.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>

class AccessToken {
public:
    // Empty: no token is needed.
    explicit AccessToken(std::string_view token = {}) { Set(token); }

    // From any thread; checks that run meanwhile see the old token or the new one.
    void Set(std::string_view token);
    // A token is needed.
    bool Needed() const;
    // given is the token (false when none is needed, as no token matches then).
    bool Matches(std::string_view given) const;

private:
    using Digest = std::array<unsigned char, 32>;
    static Digest DigestOf(std::string_view text);

    mutable std::mutex mutex_;
    bool needed_ = false;
    Digest digest_{};
};
