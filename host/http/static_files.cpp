/*
 * Maps a request path to a regular file below one folder and returns its content, type and status.
 * Open keeps a descriptor of the folder, and each Read walks from it, one openat per decoded
 * segment, so that no path is ever resolved as a whole. Open must succeed before Read can find
 * anything; Read changes no member. Whatever can't be reached gets the same 404, whatever the
 * cause.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "http/percent.h"

namespace http = http_server::http;

namespace {

constexpr char kIndex[] = "index.html";
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

struct Type {
    const char* extension;
    const char* type;
};
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
};
constexpr char kUnknownType[] = "application/octet-stream";

std::string TypeOf(const std::string& name) {
    for (const Type& type : kTypes) {
        const size_t length = strlen(type.extension);
        // The name must be longer than the extension, so a file called just ".html" gets the
        // unknown type. Case counts too: "A.HTML" isn't matched.
        if (name.size() > length &&
            name.compare(name.size() - length, length, type.extension) == 0) {
            return type.type;
        }
    }
    return kUnknownType;
}

// The path's segments, decoded; nothing when the path is malformed or could leave the folder.
std::optional<std::vector<std::string>> Segments(std::string_view path) {
    // Decoding comes before splitting, so that "%2e%2e" is seen as ".." and an encoded slash
    // separates segments like a plain one.
    const std::optional<std::string> decoded = PercentDecode(path, false);
    if (!decoded || decoded->empty() || (*decoded)[0] != '/' ||
        decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string> segments;
    size_t begin = 1;
    while (begin <= decoded->size()) {
        const size_t end = std::min(decoded->find('/', begin), decoded->size());
        std::string segment = decoded->substr(begin, end - begin);
        if (segment == "..") {
            return std::nullopt;
        }
        // Empty and "." segments are dropped: "/a//./b" gives "a" and "b", and "/" gives none,
        // which stands for the folder itself.
        if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        begin = end + 1;
    }
    return segments;
}

StaticFiles::File Missing() {
    return {http::status::not_found, "no such page", ""};
}

}  // namespace

StaticFiles::~StaticFiles() {
    if (folder_ >= 0) {
        close(folder_);
    }
}

bool StaticFiles::Open(const std::string& folder, std::string& error) {
    folder_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        error = "cannot open the page folder " + folder + ": " + strerror(errno);
        return false;
    }
    return true;
}

StaticFiles::File StaticFiles::Read(std::string_view path) const {
    const std::optional<std::vector<std::string>> segments = Segments(path);
    if (folder_ < 0 || !segments) {
        return Missing();
    }
    // O_NOFOLLOW guards only the last component of a path, hence one segment per openat.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before its kind is checked.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Each step is opened from the one before it, never following a symbolic link.
    int at = dup(folder_);
    std::string name;  // of what `at` is
    for (const std::string& segment : *segments) {
        const int next = openat(at, segment.c_str(), kFlags);
        // The first descriptor closed here is the dup, so folder_ stays open for other requests.
        close(at);
        at = next;
        name = segment;
        if (at < 0) {
            return Missing();
        }
    }
    struct stat info;
    bool found = fstat(at, &info) == 0;
    // "name/" names a folder, never a file.
    if (found && path.back() == '/' && !S_ISDIR(info.st_mode)) {
        found = false;
    }
    if (found && S_ISDIR(info.st_mode)) {
        // The same flags apply, so an index.html that is a symbolic link isn't served; a folder
        // without one is a 404.
        const int index = openat(at, kIndex, kFlags);
        close(at);
        at = index;
        name = kIndex;
        found = at >= 0 && fstat(at, &info) == 0;
    }
    // info is looked at only when fstat filled it. This also turns away devices, FIFOs and an
    // index.html that is itself a folder.
    if (!found || !S_ISREG(info.st_mode)) {
        if (at >= 0) {
            close(at);
        }
        return Missing();
    }
    if (info.st_size > kMaxFileBytes) {
        close(at);
        return {http::status::internal_server_error, "the file is too large to serve", ""};
    }
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n =
            pread(at, content.data() + got, content.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(at);
    // If the file shrank after fstat, pread returned 0 early, and the unread tail of NULs is cut
    // off.
    content.resize(got);
    return {http::status::ok, std::move(content), TypeOf(name)};
}
