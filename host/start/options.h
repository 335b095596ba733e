// The host's command line.
#pragma once

#include <string>
#include <vector>

#include "http/limits.h"
#include "tls/setup.h"

struct Options {
    std::vector<std::string> modules;
    std::vector<std::string> listen;
    std::string tokenFile;
    std::vector<std::string> allowHosts;
    http_server::Limits limits;
    double shutdownGrace = 0;  // seconds
    double hangLimit = 0;      // seconds
    std::string user;
    bool serial = false;
    bool noPinning = false;  // I/O threads and lane readers left to the scheduler
    TlsOptions tls;
    std::string www;
    std::string root;
};

// Reads argv into options, with the defaults for what it doesn't give. False when the host is
// to exit at once with exitCode (after --help, --version or an error, which CLI11 has printed).
bool ParseOptions(int argc, char** argv, Options& options, int& exitCode);
