// The certificate and key that new TLS handshakes get. They can change while serving: read
// again from the operator's files (SIGHUP), or, for the host's own certificate on a wildcard
// listener, renewed with the same key when the machine's names grew. The context object stays:
// OpenSSL's certificate callback gives each new handshake the newest pair, under a lock.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "tls/context.h"
#include "tls/machine_names.h"

class ServedCertificate {
public:
    struct Loaded;  // the parsed certificate, its chain and key

    // The operator's pair, read again from these files on Reread().
    ServedCertificate(std::string certificateFile, std::string keyFile);
    // The host's own pair, kept in folder. machine: the names it must follow (wildcard
    // listener), or none, when it names the listener's fixed names only.
    ServedCertificate(std::string folder, std::shared_ptr<MachineNames> machine);
    ~ServedCertificate();
    ServedCertificate(const ServedCertificate&) = delete;
    ServedCertificate& operator=(const ServedCertificate&) = delete;

    // Serves pair from now on; false with error when it doesn't load (the old one stays).
    bool Use(const TlsPair& pair, const std::string& where, std::string& error);
    // Every handshake on context from now on takes the newest pair; context must not outlive
    // this object.
    void Attach(boost::asio::ssl::context& context);
    // The operator's files read again, or the own certificate renewed when the names grew.
    // note says what happened; false with error when the files don't do, and the pair
    // served until now stays.
    bool Reread(std::string& note, std::string& error);
    // The PEM of the certificate served now.
    std::string CertificatePem() const;

private:
    static int OnHandshake(SSL* ssl, void* self);
    std::shared_ptr<const Loaded> ForHandshake();
    // The own certificate renewed when the machine's names grew; with mutex_ held.
    bool Follow(std::string& error);
    // The own certificate signed again, with the same key, for names; with mutex_ held.
    bool Renew(const std::set<std::string>& names, std::string& error);

    const std::string certificateFile_;  // the operator's, or "" for the own pair
    const std::string keyFile_;
    const std::string folder_;  // the own pair's
    const std::shared_ptr<MachineNames> machine_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Loaded> loaded_;
    std::shared_ptr<const MachineNames::Set> followed_;  // the machine's names last looked at
};
