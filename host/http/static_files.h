// The settings page: files of one folder, served for GET and HEAD. Nothing outside the folder
// is reached: no path with NUL or "..", no symbolic link on the way, only regular files, and
// folders are never listed (a folder's index.html is served for it). A text file may have a
// gzip copy beside it, made at build time (app.js.gz): it is sent instead when the client takes
// gzip and the copy is one of this file (see Read).
#pragma once

#include <ctime>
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
        std::string content;   // the bytes to send, or why the file isn't served
        std::string type;      // of the file asked for, from its own name
        std::string encoding;  // "gzip" when content is the gzip copy, else ""
        bool text = false;     // of a type that may be sent as gzip: its answer varies with that
        std::time_t modified = 0;  // of what content was read from
    };
    // path: the request target without its query, still percent-encoded. gzip: the client takes
    // it. The gzip copy NAME.gz is sent for a text file NAME only when it is a regular file (no
    // link), a gzip stream, no older than NAME, and its recorded size is NAME's: a copy left over
    // from before NAME was changed is not sent.
    File Read(std::string_view path, bool gzip = false) const;

private:
    int folder_ = -1;
};
