/*
 * Chooses between plain HTTP, which leaves setup.context empty, and one TLS context shared by all
 * listeners. For TLS, a pair from the operator's files or the self-signed folder fills both the
 * context and a ServedCertificate. That object must load the pair before it is attached, and is
 * attached before it checks the machine's names. RereadTlsCertificate later works on the same
 * object, so setup has to be kept while serving.
 */
#include "tls/setup.h"

#include <algorithm>

#include "tls/certificate_names.h"
#include "tls/context.h"
#include "tls/self_signed.h"

namespace {

// The fingerprint comes from the pair passed in, so a renewal must be copied into pair before this
// is called.
std::string FingerprintNote(const std::string& where, const TlsPair& pair) {
    return "TLS certificate " + where + ", SHA-256 fingerprint " +
           Sha256Fingerprint(pair.certificatePem);
}

// One certificate serves every listener: the names of each, each name once.
CertificateNames NamesForAll(const std::vector<std::string>& listenNames) {
    CertificateNames all;
    for (const std::string& listenName : listenNames) {
        const CertificateNames names = NamesFor(listenName);
        // Pointers let one loop fill both lists of all. Each list drops its own repeats: required
        // {a, b} and then {b, c} give {a, b, c}, in that order.
        for (auto [from, to] :
             {std::pair{&names.required, &all.required}, std::pair{&names.extra, &all.extra}}) {
            for (const std::string& name : *from) {
                if (std::find(to->begin(), to->end(), name) == to->end()) {
                    to->push_back(name);
                }
            }
        }
    }
    return all;
}

}  // namespace

bool SetUpTls(const TlsOptions& options, const std::vector<std::string>& listenNames, bool loopback,
              const std::string& root, TlsSetup& setup, std::string& error,
              std::shared_ptr<MachineNames> machine) {
    // Here own means the operator's files, not the host's self-signed pair. One option is enough
    // to set it, so the next check can catch the missing other.
    const bool own = !options.certificateFile.empty() || !options.keyFile.empty();
    if (own && (options.certificateFile.empty() || options.keyFile.empty())) {
        error = "--tls-cert and --tls-key are given together";
        return false;
    }
    if (own && options.insecureHttp) {
        error = "--insecure-http and --tls-cert exclude each other";
        return false;
    }
    // Tested before loopback, so the warning is noted there too.
    if (options.insecureHttp) {
        setup.notes.push_back(
            "warning: --insecure-http: TLS is off, so the token, the tunnel password and every "
            "answer cross the network in clear");
        return true;
    }
    if (!own && loopback) {
        return true;  // plain HTTP, which never leaves the machine
    }
    TlsPair pair;
    std::string where;
    if (own) {
        where = options.certificateFile;
        if (!ReadTlsFiles(options.certificateFile, options.keyFile, pair, error)) {
            return false;
        }
        setup.certificate =
            std::make_shared<ServedCertificate>(options.certificateFile, options.keyFile);
    } else {
        // Both "/srv" and "/srv/" give "/srv/etc/vexa/webapi-host-tls"; an empty root gives the
        // path from "/".
        const std::string folder =
            (root.empty() || root.back() != '/' ? root + "/" : root) + kSelfSignedFolder;
        CertificateNames names = NamesForAll(listenNames);
        if (machine) {
            // A wildcard listener: the certificate names what its Host headers may name.
            for (const std::string& name : CertificateForm(*machine->Current())) {
                if (std::find(names.required.begin(), names.required.end(), name) ==
                    names.required.end()) {
                    names.extra.push_back(name);
                }
            }
        }
        std::string note;
        if (!KeepSelfSigned(folder, names, pair, note, error)) {
            return false;
        }
        setup.notes.push_back(note);
        where = folder + "/cert.pem";
        setup.certificate = std::make_shared<ServedCertificate>(folder, machine);
    }
    setup.context = MakeServerContext(pair, where, error);
    if (!setup.context || !setup.certificate->Use(pair, where, error)) {
        return false;
    }
    // Use has succeeded by now, so handshakes on this context find a loaded pair.
    setup.certificate->Attach(*setup.context);
    if (machine) {
        // A kept certificate that lacks a name of the machine's now is renewed at once.
        std::string note;
        if (!setup.certificate->Reread(note, error)) {
            return false;
        }
        // Reread may have replaced the certificate; without this copy the note would show the old
        // fingerprint.
        pair.certificatePem = setup.certificate->CertificatePem();
    }
    setup.notes.push_back(FingerprintNote(where, pair));
    return true;
}

bool RereadTlsCertificate(TlsSetup& setup, std::string& note, std::string& error) {
    note.clear();
    return !setup.certificate || setup.certificate->Reread(note, error);
}
