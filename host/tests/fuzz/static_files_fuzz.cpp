// libFuzzer target: the settings page's path resolution. Whatever the path, nothing outside the
// page's folder is served: not through "..", an escape, or a symbolic link; a gzip copy only for
// its own file. The same bytes go through the Accept-Encoding and HTTP-date parsers, whose
// dates must read back as they are written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "http/content_coding.h"
#include "http/static_files.h"
#include "http/validators.h"

namespace {

constexpr char kSecret[] = "outside the page folder";

void Require(bool holds) {
    if (!holds) {
        abort();
    }
}

void Write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
}

// A page folder with files, a subfolder, and links that lead out of it, made once per process.
struct Site {
    Site() {
        char base[] = "/tmp/static-files-fuzz-XXXXXX";
        Require(mkdtemp(base) != nullptr);
        const std::string top = base;
        const std::string www = top + "/www";
        Require(mkdir(www.c_str(), 0700) == 0 && mkdir((www + "/sub").c_str(), 0700) == 0);
        Write(top + "/secret", kSecret);
        Write(www + "/index.html", "index");
        Write(www + "/app.js", "app");
        // app.js's gzip copy, as gzip -9n writes it, and one beside index.html of another file.
        const std::string copy(
            "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x2c\x28\x00\x00"
            "\xcf\x70\x6e\xc9\x03\x00\x00\x00",
            23);
        Write(www + "/app.js.gz", copy);
        Write(www + "/index.html.gz", copy);
        Require(symlink("../secret", (www + "/sub/index.html.gz").c_str()) == 0);
        Write(www + "/sub/index.html", "sub index");
        Require(symlink("../secret", (www + "/link").c_str()) == 0);
        Require(symlink("..", (www + "/up").c_str()) == 0);
        served = {"index", "app", "sub index", copy};
        gzipCopy = copy;
        std::string error;
        Require(files.Open(www, error));
    }
    StaticFiles files;
    std::set<std::string> served;
    std::string gzipCopy;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Site site;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const bool gzip = size > 0 && (data[0] & 1) != 0;
    const StaticFiles::File file = site.files.Read(path, gzip);
    if (file.status == http_server::http::status::ok) {
        Require(site.served.count(file.content) == 1);
        // Only app.js has a copy of its own; index.html's is of another file.
        Require((file.encoding == "gzip") ==
                (file.content == site.gzipCopy && gzip && file.type != "application/octet-stream"));
    } else {
        Require(file.content != kSecret);
    }
    http_server::PrefersGzip(path);
    if (const std::optional<std::time_t> time = http_server::ParseHttpDate(path)) {
        Require(http_server::ParseHttpDate(http_server::HttpDate(*time)) == time);
    }
    return 0;
}
