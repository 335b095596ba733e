// OpenSSL objects owned by unique_ptr, each freed by its own free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    // unique_ptr skips this call for a null pointer, so Free gets only live objects.
    void operator()(T* p) const { Free(p); }
};

// Frees the entries together with the stack, so an entry pushed onto a Names must not be freed on
// its own.
inline void FreeGeneralNames(GENERAL_NAMES* names) {
    GENERAL_NAMES_free(names);
}

using Bio = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES, FreeGeneralNames>>;
