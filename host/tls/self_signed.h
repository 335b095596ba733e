// The host's own certificate, for a listener off loopback that is given none: a new ECDSA P-256
// key and a self-signed certificate, kept in a folder of its own and reused on later starts.
#pragma once

#include <string>
#include <vector>

#include "tls/context.h"

constexpr int kSelfSignedDays = 730;

// Subject alternative names, each a DNS name or an IP address.
struct CertificateNames {
    std::vector<std::string> required;  // named by a new certificate, and by a kept one
    std::vector<std::string> extra;     // named by a new certificate only
};

// A new key, and a certificate for names signed by it, valid from now for days.
bool MakeSelfSigned(const CertificateNames& names, int days, TlsPair& pair, std::string& error);

// A certificate for names signed again with kept's key, valid from now for days, written to
// folder's cert.pem (the key stays as it is): clients that pinned the key keep trusting it.
bool RenewSelfSigned(const std::string& folder, const TlsPair& kept, const CertificateNames& names,
                     int days, TlsPair& renewed, std::string& error);

// The pair kept in folder (cert.pem, and key.pem with mode 0600; the folder 0700, made when
// missing). A new one replaces it when there is none, when it doesn't load, is not valid now
// or doesn't name every required name. note tells the operator which of these happened.
bool KeepSelfSigned(const std::string& folder, const CertificateNames& names, TlsPair& pair,
                    std::string& note, std::string& error);
