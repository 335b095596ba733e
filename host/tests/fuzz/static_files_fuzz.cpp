// libFuzzer target: the settings page's path resolution. Whatever the path, nothing outside the
// page's folder is served: not through "..", an escape, or a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "http/static_files.h"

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
        Write(www + "/sub/index.html", "sub index");
        Require(symlink("../secret", (www + "/link").c_str()) == 0);
        Require(symlink("..", (www + "/up").c_str()) == 0);
        served = {"index", "app", "sub index"};
        std::string error;
        Require(files.Open(www, error));
    }
    StaticFiles files;
    std::set<std::string> served;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Site site;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const StaticFiles::File file = site.files.Read(path);
    if (file.status == http_server::http::status::ok) {
        Require(site.served.count(file.content) == 1);
    } else {
        Require(file.content != kSecret);
    }
    return 0;
}
