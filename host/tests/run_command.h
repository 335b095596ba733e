// Runs the tools that a test drives the host with (curl, openssl, ip) and keeps what they said.
#pragma once

#include <string>
#include <vector>

struct Ran {
    int status = -1;     // exit status, -1 when it could not run
    std::string output;  // standard output and standard error
};

// Runs argv with standard input from /dev/null.
Ran RunCommand(std::vector<std::string> argv);

std::vector<std::string> Joined(std::vector<std::string> first,
                                const std::vector<std::string>& then);

// The header of an answer that curl -i printed, in lower case.
std::string HeaderOf(const std::string& output);

// curl -i to url (under wrapper) with extra arguments.
Ran Curl(const std::vector<std::string>& wrapper, const std::string& url,
         const std::vector<std::string>& extra = {});
