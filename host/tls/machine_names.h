// The names by which clients on the LAN reach this machine, for a wildcard listener (0.0.0.0,
// ::): the loopback names, the host name, NAME.local, the fully qualified name when there is
// one, every address of the interfaces, and the names the operator adds (--allow-host).
//
// The set follows address changes. A netlink socket subscribed to the kernel's address events
// is drained, without blocking, whenever the set is asked for; the interfaces are read again
// only when it held an event. That costs one system call per look and needs no thread of its
// own. Without netlink (a kernel or sandbox that refuses the socket) the interfaces are read
// again at most once a second instead.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class MachineNames {
public:
    // Lower case; IPv6 addresses in brackets, as a Host header gives them.
    using Set = std::set<std::string>;

    // added: further names from the operator. The fully qualified name is looked up here, once
    // (a look-up can wait on DNS, which the serving threads must not).
    explicit MachineNames(const std::vector<std::string>& added);
    ~MachineNames();
    MachineNames(const MachineNames&) = delete;
    MachineNames& operator=(const MachineNames&) = delete;

    // The set, read again first when the addresses changed. From any thread.
    std::shared_ptr<const Set> Current();
    // The set as last read, without looking for changes.
    std::shared_ptr<const Set> Last() const;

private:
    bool Changed();  // with mutex_ held
    std::shared_ptr<const Set> Read() const;

    std::vector<std::string> added_;
    std::string qualified_;
    int netlink_ = -1;
    mutable std::mutex mutex_;
    std::shared_ptr<const Set> set_;
    std::chrono::steady_clock::time_point readAt_;
};

// name as a Host header's name part compares: lower case, an IPv6 literal in brackets in its
// canonical form (without a zone), an IPv4-mapped IPv6 address as IPv4, no final dot. "" when
// it is no name a Host may give (an IPv6 address without brackets, a bad literal).
std::string CanonicalHostName(const std::string& name);

// The entries of set that a certificate can name: DNS names, and addresses without brackets.
std::vector<std::string> CertificateForm(const MachineNames::Set& set);
