/*
 * Set and Matches reduce a token to its digest before they take the lock, so no hashing happens
 * under it; the mutex guards needed_ and digest_, which change together.
 */
#include "api/access_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

AccessToken::Digest AccessToken::DigestOf(std::string_view text) {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

void AccessToken::Set(std::string_view token) {
    const Digest digest = DigestOf(token);
    std::lock_guard<std::mutex> lock(mutex_);
    needed_ = !token.empty();
    digest_ = digest;
}

bool AccessToken::Needed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return needed_;
}

bool AccessToken::Matches(std::string_view given) const {
    const Digest digest = DigestOf(given);
    Digest expected{};
    {
        // Flag and digest are read under one lock, so a Set in between cannot pair the old flag
        // with the new digest.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!needed_) {
            return false;
        }
        expected = digest_;
    }
    return CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
}
