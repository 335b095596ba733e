/*
 * Chooses between plain HTTP, which leaves setup.context empty, and one TLS context that all
 * listeners share. The option checks come first, then the cases without TLS, and only then are
 * certificate files touched. Both sources of a pair meet in MakeServerContext, and the fingerprint
 * is noted once the context exists.
 */
#include "tls_setup.h"

#include <algorithm>

#include "certificate_names.h"
#include "self_signed.h"
#include "tls_context.h"

namespace {

std::string FingerprintNote(const std::string& where, const TlsPair& pair) {
    return "TLS certificate " + where + ", SHA-256 fingerprint " +
           Sha256Fingerprint(pair.certificatePem);
}

// One certificate serves every listener: the names of each, each name once.
CertificateNames NamesForAll(const std::vector<std::string>& listenNames) {
    CertificateNames all;
    for (const std::string& listenName : listenNames) {
        const CertificateNames names = NamesFor(listenName);
        // Required and extra names are merged separately, through pointers so that the additions
        // land in all. Listeners with extra {x} and {x, y} leave extra {x, y}.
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

bool SetUpTls(const TlsOptions& options, const std::string& listenName, bool loopback,
              const std::string& root, TlsSetup& setup, std::string& error) {
    // The explicit vector selects the overload for several listeners; the braces make it a list of
    // one name.
    return SetUpTls(options, std::vector<std::string>{listenName}, loopback, root, setup, error);
}

bool SetUpTls(const TlsOptions& options, const std::vector<std::string>& listenNames, bool loopback,
              const std::string& root, TlsSetup& setup, std::string& error) {
    // True when either operator's file is named, so that half a pair is refused below instead of
    // falling back to the self-signed one.
    const bool own = !options.certificateFile.empty() || !options.keyFile.empty();
    if (own && (options.certificateFile.empty() || options.keyFile.empty())) {
        error = "--tls-cert and --tls-key are given together";
        return false;
    }
    if (own && options.insecureHttp) {
        error = "--insecure-http and --tls-cert exclude each other";
        return false;
    }
    if (options.insecureHttp) {
        setup.notes.push_back(
            "warning: --insecure-http: TLS is off, so the token, the tunnel password and every "
            "answer cross the network in clear");
        return true;
    }
    // Operator's files given on loopback skip this return and still get TLS.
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
    } else {
        // A slash is added only where root lacks one: "/srv" and "/srv/" lead to the same folder,
        // and an empty root to "/etc/vexa/webapi-host-tls".
        const std::string folder =
            (root.empty() || root.back() != '/' ? root + "/" : root) + kSelfSignedFolder;
        std::string note;
        if (!KeepSelfSigned(folder, NamesForAll(listenNames), pair, note, error)) {
            return false;
        }
        setup.notes.push_back(note);
        where = folder + "/cert.pem";
    }
    setup.context = MakeServerContext(pair, where, error);
    // MakeServerContext reports failure by an empty context, which must not pass for plain HTTP:
    // hence false here.
    if (!setup.context) {
        return false;
    }
    setup.notes.push_back(FingerprintNote(where, pair));
    return true;
}
