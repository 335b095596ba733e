// The settings page: files of one folder, served for GET and HEAD. Nothing outside the folder
// is reached: no path with NUL or "..", no symbolic link on the way, only regular files, and
// folders are never listed (a folder's index.html is served for it).
#pragma once

#include <string>

#include "http/server.h"

class StaticFiles {
public:
    StaticFiles() = default;
    ~StaticFiles();
    StaticFiles(const StaticFiles&) = delete;
    StaticFiles& operator=(const StaticFiles&) = delete;

    // Opens the folder once, for all requests. False with error when it isn't one.
    bool Open(const std::string& folder, std::string& error);

    struct File {
        http_server::http::status status = http_server::http::status::ok;
        std::string content;  // the file, or why it isn't served
        std::string type;     // of the file that is sent, from its own name
    };
    // path: the request target without its query, still percent-encoded.
    File Read(std::string_view path) const;

private:
    int folder_ = -1;
};
