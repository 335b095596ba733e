// The names that the host's self-signed certificate is made for.
#pragma once

#include <string>

#include "tls/self_signed.h"

// For a listener on host (an address or a name): the machine's host name and host itself are
// required; for a wildcard address (0.0.0.0, ::) the addresses of the interfaces that are up,
// as they are now, instead of host, and not required of a kept certificate, since they change.
CertificateNames NamesFor(const std::string& host);
