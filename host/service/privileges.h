// --user: a host started as root does what needs root first (binding ports, reading files only
// root may read, loading modules), then becomes another user for good before it serves.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct ServiceUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the user up in the user database. False with error when there is none of that name,
// or when this process is not root and so could not become it.
bool LookUpUser(const std::string& name, ServiceUser& user, std::string& error);

// Becomes user: its supplementary groups, its group, then its user, each checked, and then
// checked that root can't be had back. False with error naming the step that failed.
bool BecomeUser(const ServiceUser& user, std::string& error);

// Runs inside as user (effective IDs only), then becomes root again: for the files that the
// host makes in a root that user owns, so that they are user's. False when inside is (it has
// set error then) or when the IDs can't be changed.
bool AsUser(const ServiceUser& user, const std::function<bool()>& inside, std::string& error);
