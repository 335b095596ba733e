/*
 * Decides whether a stored tunnel account may connect, and puts the reason in words. CheckAccount
 * turns the provider name into a file path, reads that file whole and scans all its lines before
 * it judges, so an "anonymous" line counts wherever it stands. Named users then go through the
 * hash helpers. Nothing is kept between calls, so an edited accounts file counts from the next
 * check.
 */
#include "accounts.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "files.h"
#include "service_state.h"

namespace vexa_demo {
namespace {

constexpr size_t kMaxAccountsFile = 1 << 20;
constexpr char kAnonymousLine[] = "anonymous";

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Equal in a time that doesn't depend on where the texts differ.
bool SameHash(const char* computed, const std::string& stored) {
    const size_t length = strlen(computed);
    // A length mismatch seeds the result with 1, and the loop only ORs bits in, so it can't return
    // to 0: "abc" against "abcd" stays unequal though the three shared bytes agree.
    unsigned char difference = length == stored.size() ? 0 : 1;
    for (size_t i = 0; i < length && i < stored.size(); ++i) {
        difference |= static_cast<unsigned char>(computed[i] ^ stored[i]);
    }
    return difference == 0;
}

bool PasswordMatches(const char* password, const std::string& hash) {
    // A hash that crypt can't use (a locked "*" or "!" entry, an unknown method) matches nothing.
    const auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: crypt_r takes method and salt from it. Failure shows
    // as null or as a text starting with '*', depending on the library, so both are ruled out
    // before the comparison.
    const char* computed = crypt_r(password, hash.c_str(), data.get());
    return computed != nullptr && computed[0] != '*' && SameHash(computed, hash);
}

}  // namespace

Check CheckAccount(const TunnelConfig& account) {
    const std::string provider = account.isp;
    const std::string username = account.username;
    // A provider name is a file name: letters, digits, '-', '_' and '.', never a path.
    if (!vexa_platform::IsServiceName(provider.c_str())) {
        return {Verdict::UnknownProvider, "unknown provider " + Quoted(provider)};
    }
    const std::string path = std::string(kAccountsFolder) + "/" + provider;
    std::string content;
    switch (vexa_platform::ReadFile(path, content, kMaxAccountsFile)) {
        case vexa_platform::FileRead::Ok:
            break;
        case vexa_platform::FileRead::Missing:
            return {Verdict::UnknownProvider, "unknown provider " + Quoted(provider)};
        default:
            return {Verdict::Failed, "cannot read the accounts of provider " + Quoted(provider) +
                                         " (" + path + " under the root)"};
    }

    bool anonymousAllowed = false;
    std::string hash;
    bool userFound = false;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line == kAnonymousLine) {
            anonymousAllowed = true;
            continue;
        }
        // crypt hashes hold no ':', so the last one ends the user name.
        const size_t colon = line.rfind(':');
        // The whole part before the colon must match: for user "al", the line "alice:HASH" is
        // passed over. A later line for the same user replaces the earlier hash.
        if (colon != std::string::npos && line.compare(0, colon, username) == 0) {
            hash = line.substr(colon + 1);
            userFound = true;
        }
    }

    // The flag decides first, so an anonymous account's stored user name and password are ignored.
    if (account.anonymous != 0) {
        if (!anonymousAllowed) {
            return {Verdict::AnonymousRefused,
                    "provider " + Quoted(provider) + " does not allow anonymous access"};
        }
        return {Verdict::Accepted, "anonymous access to provider " + Quoted(provider)};
    }
    if (!userFound) {
        return {Verdict::WrongUser, "wrong user name: provider " + Quoted(provider) +
                                        " has no user " + Quoted(username)};
    }
    if (!PasswordMatches(account.password, hash)) {
        return {Verdict::WrongPassword,
                "wrong password for user " + Quoted(username) + " of provider " + Quoted(provider)};
    }
    return {Verdict::Accepted, "user " + Quoted(username) + " of provider " + Quoted(provider)};
}

}  // namespace vexa_demo
