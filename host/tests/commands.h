// Commands that the host's process tests run as a user or operator would (curl, openssl, ip, a
// network namespace of the test's own), and a free loopback port.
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

// curl -sS -i to url (under wrapper), with extra arguments.
Ran Curl(const std::vector<std::string>& wrapper, const std::string& url,
         const std::vector<std::string>& extra = {});

// A loopback port that was free a moment ago, for a program that takes no port 0.
int FreePort();

// Empty, or why this test can't make network namespaces here (not root, no ip).
std::string WhyNoNamespaces();

// A network namespace of the test's own, with loopback up and address on a virtual Ethernet
// end: an address off loopback that nothing outside the namespace can reach.
class OwnNamespace {
public:
    explicit OwnNamespace(const std::string& address);
    ~OwnNamespace();
    OwnNamespace(const OwnNamespace&) = delete;
    OwnNamespace& operator=(const OwnNamespace&) = delete;
    // Runs a command inside.
    std::vector<std::string> Wrapper() const { return {"ip", "netns", "exec", name_}; }
    bool ready = false;

private:
    std::string name_;
};
