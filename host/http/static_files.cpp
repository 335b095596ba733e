#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "http/percent.h"

namespace http = http_server::http;

namespace {

constexpr char kIndex[] = "index.html";
constexpr off_t kMaxFileBytes = 16 * 1024 * 1024;

struct Type {
    const char* extension;
    const char* type;
    bool text;  // may have a gzip copy
};
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8", true},
    {".js", "text/javascript; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", true},
    {".json", "application/json", true},
    {".txt", "text/plain; charset=utf-8", true},
    {".png", "image/png", false},
    {".svg", "image/svg+xml", true},
    {".ico", "image/x-icon", false},
};
constexpr Type kUnknownType = {"", "application/octet-stream", false};
constexpr char kGzipSuffix[] = ".gz";
constexpr char kGzip[] = "gzip";
// A gzip stream: its magic bytes and method (deflate), and the size of its header and trailer.
constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b, 0x08};
constexpr off_t kGzipFraming = 18;
constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

const Type& TypeOf(const std::string& name) {
    for (const Type& type : kTypes) {
        const size_t length = strlen(type.extension);
        if (name.size() > length &&
            name.compare(name.size() - length, length, type.extension) == 0) {
            return type;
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

StaticFiles::File Failure(http::status status, const char* why) {
    StaticFiles::File file;
    file.status = status;
    file.content = why;
    return file;
}

StaticFiles::File Missing() {
    return Failure(http::status::not_found, "no such page");
}

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int given = -1) : fd(given) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A regular file of the folder, and the folder that holds it.
struct Found {
    Descriptor folder;
    Descriptor file;
    std::string name;
    struct stat info {};
};

// Opens each segment from the one before it, never following a symbolic link; a folder stands
// for its index.html. Nothing when the path leads to no regular file.
std::optional<Found> Resolve(int top, const std::vector<std::string>& segments, bool asFolder) {
    Found found;
    found.file = Descriptor(dup(top));
    for (const std::string& segment : segments) {
        found.folder = std::move(found.file);
        found.file = Descriptor(openat(found.folder.fd, segment.c_str(), kFlags));
        found.name = segment;
        if (found.file.fd < 0) {
            return std::nullopt;
        }
    }
    if (fstat(found.file.fd, &found.info) != 0) {
        return std::nullopt;
    }
    // "name/" names a folder, never a file.
    if (asFolder && !S_ISDIR(found.info.st_mode)) {
        return std::nullopt;
    }
    if (S_ISDIR(found.info.st_mode)) {
        found.folder = std::move(found.file);
        found.file = Descriptor(openat(found.folder.fd, kIndex, kFlags));
        found.name = kIndex;
        if (found.file.fd < 0 || fstat(found.file.fd, &found.info) != 0) {
            return std::nullopt;
        }
    }
    if (!S_ISREG(found.info.st_mode)) {
        return std::nullopt;
    }
    return found;
}

// Up to size bytes of fd from its start.
std::string ReadAll(int fd, size_t size) {
    std::string content(size, '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n =
            pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    content.resize(got);
    return content;
}

bool NotOlder(const struct stat& copy, const struct stat& original) {
    return copy.st_mtim.tv_sec > original.st_mtim.tv_sec ||
           (copy.st_mtim.tv_sec == original.st_mtim.tv_sec &&
            copy.st_mtim.tv_nsec >= original.st_mtim.tv_nsec);
}

// The gzip copy of found beside it, when it is one of found as it is now: a regular file, not
// older, a gzip stream whose trailer records found's size (modulo 2^32, as gzip keeps it).
std::optional<Found> GzipCopy(const Found& found) {
    Found copy;
    copy.name = found.name + kGzipSuffix;
    copy.file = Descriptor(openat(found.folder.fd, copy.name.c_str(), kFlags));
    if (copy.file.fd < 0 || fstat(copy.file.fd, &copy.info) != 0 || !S_ISREG(copy.info.st_mode) ||
        copy.info.st_size < kGzipFraming || copy.info.st_size > kMaxFileBytes ||
        !NotOlder(copy.info, found.info)) {
        return std::nullopt;
    }
    unsigned char head[sizeof(kGzipMagic)];
    unsigned char tail[4];
    if (pread(copy.file.fd, head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
        memcmp(head, kGzipMagic, sizeof(head)) != 0 ||
        pread(copy.file.fd, tail, sizeof(tail), copy.info.st_size - 4) !=
            static_cast<ssize_t>(sizeof(tail))) {
        return std::nullopt;
    }
    const uint32_t recorded = static_cast<uint32_t>(tail[0]) | static_cast<uint32_t>(tail[1]) << 8 |
                              static_cast<uint32_t>(tail[2]) << 16 |
                              static_cast<uint32_t>(tail[3]) << 24;
    if (recorded != static_cast<uint32_t>(found.info.st_size)) {
        return std::nullopt;
    }
    return copy;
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

StaticFiles::File StaticFiles::Read(std::string_view path, bool gzip) const {
    const std::optional<std::vector<std::string>> segments = Segments(path);
    if (folder_ < 0 || !segments) {
        return Missing();
    }
    std::optional<Found> found = Resolve(folder_, *segments, path.back() == '/');
    if (!found) {
        return Missing();
    }
    const Type& type = TypeOf(found->name);
    File file;
    file.type = type.type;
    file.text = type.text;
    if (type.text && gzip) {
        if (std::optional<Found> copy = GzipCopy(*found)) {
            found = std::move(copy);
            file.encoding = kGzip;
        }
    }
    if (found->info.st_size > kMaxFileBytes) {
        return Failure(http::status::internal_server_error, "the file is too large to serve");
    }
    file.content = ReadAll(found->file.fd, static_cast<size_t>(found->info.st_size));
    file.modified = found->info.st_mtim.tv_sec;
    return file;
}
