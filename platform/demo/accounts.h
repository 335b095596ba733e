// The demo provider's accounts: one file per provider name under the root, in
// etc/vexa/tunnel-accounts/. Each line is "user:HASH", HASH a crypt(3) hash of the password, or
// "anonymous" alone, which lets anyone in without a user name; lines starting with '#' and
// empty lines are skipped. Passwords are never kept in the clear.
#pragma once

#include <vexa/tunnel.h>

#include <string>

namespace vexa_demo {

constexpr char kAccountsFolder[] = "/etc/vexa/tunnel-accounts";

enum class Verdict {
    Accepted,
    UnknownProvider,
    AnonymousRefused,
    WrongUser,
    WrongPassword,
    Failed
};

struct Check {
    Verdict verdict;
    std::string message;  // what was refused, or what failed; never the password
};

// Checks the stored account against its provider's file.
Check CheckAccount(const TunnelConfig& account);

}  // namespace vexa_demo
