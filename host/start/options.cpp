/*
 * Turns the command line into Options with CLI11. Defaults come first, since some depend on which
 * files exist beside the program; then each option is bound to its field, the arguments are
 * parsed, and lists left empty get their default entry.
 */
#include "start/options.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <initializer_list>

namespace {

constexpr char kDefaultListen[] = "127.0.0.1:8460";
constexpr size_t kDefaultMaxConnections = 512;
constexpr double kDefaultShutdownGrace = 10;  // seconds
constexpr double kMaxShutdownGrace = 86400;   // a day
// A call unanswered this long has outlived every wait that time-limits.json allows it: the
// wait for its module, and the longest "set" (its service scripts, with their margin).
constexpr double kDefaultHangLimit = VEXA_CALL_HANG_SECONDS;
// Above zero, so --hang-limit 0 is refused rather than read as "no limit".
constexpr double kMinHangLimit = 0.1;

// A path relative to the folder of this program.
std::string BesideProgram(const std::string& relative) {
    std::error_code failed;
    // The link gives the program's real path, whatever the working directory or argv[0]. From
    // /usr/bin/host, "../lib/m.so" becomes /usr/lib/m.so. When the link can't be read, the path
    // stays relative to the working directory.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? relative : (program.parent_path() / relative).lexically_normal().string();
}

// The first of the paths that exists, or the first one.
std::string FirstExisting(std::initializer_list<std::string> paths) {
    for (const std::string& path : paths) {
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    // With none on disk a path still comes back, so the result need not exist. The list must hold
    // at least one entry.
    return *paths.begin();
}

}  // namespace

// exitCode is set only when this returns false, and the caller should then end with it.
bool ParseOptions(int argc, char** argv, Options& options, int& exitCode) {
    CLI::App app{"Serves web API modules over HTTP or HTTPS, with a settings page."};
    app.set_version_flag("--version", "webapi-host " WEBAPI_HOST_VERSION);
    // Defaults: the installed module and page beside this program, else those of the build.
    const std::string defaultModule =
        FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_MODULE), WEBAPI_HOST_BUILD_MODULE});
    options.www = FirstExisting({BesideProgram(WEBAPI_HOST_INSTALLED_WWW), WEBAPI_HOST_BUILD_WWW});
    // These fields are set before their options are added: capture_default_str copies the value of
    // that moment into the help text, and an option that isn't given leaves its field as it is
    // here.
    options.shutdownGrace = kDefaultShutdownGrace;
    options.hangLimit = kDefaultHangLimit;
    options.limits.maxConnections = kDefaultMaxConnections;
    // default_str changes only what --help shows. The list itself stays empty until after parsing,
    // where the default is put in.
    app.add_option("--module", options.modules,
                   "Web API module to serve (repeatable), each in a process of its own")
        ->default_str(defaultModule);
    app.add_option("--listen", options.listen,
                   "Name or address and port to listen on, HOST:PORT (port 0: any; repeatable: "
                   "each listener speaks HTTP on loopback, HTTPS elsewhere)")
        ->default_str(kDefaultListen);
    app.add_option("--token-file", options.tokenFile,
                   "File holding the access token that every API request must bear");
    app.add_option("--allow-host", options.allowHosts,
                   "Another name by which clients reach this host (repeatable)");
    app.add_option("--max-connections", options.limits.maxConnections,
                   "Connections open at once; past it, a new one takes the place of the one that "
                   "has waited longest for its request, else of the one idle the longest, else of "
                   "the one slowest to read its answer, and is closed when all are busy")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-connections-per-client", options.limits.maxConnectionsPerClient,
                   "Connections open at once from one client address; past it, its new ones are "
                   "closed at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // The range includes its ends, so 0 is accepted: no grace at all.
    app.add_option("--shutdown-grace", options.shutdownGrace,
                   "Seconds that calls in flight have to finish and answer on SIGTERM or SIGINT")
        ->capture_default_str()
        ->check(CLI::Range(0.0, kMaxShutdownGrace));
    // The upper end is the shutdown grace's, so changing kMaxShutdownGrace moves this limit too.
    // The check applies to a value given on the command line, not to the default.
    app.add_option("--hang-limit", options.hangLimit,
                   "Seconds that a call may go unanswered, waiting and running, before its "
                   "module's process counts as hung: it is ended and started again, and its "
                   "calls in flight are answered 503")
        ->capture_default_str()
        ->check(CLI::Range(kMinHangLimit, kMaxShutdownGrace));
    app.add_option("--user", options.user,
                   "Started as root: become this user once the listeners and files are open");
    app.add_flag(
        "--serial", options.serial,
        "Run every call of a module alone, \"get\" too (by default they run side by side)");
    app.add_flag("--no-pinning", options.noPinning,
                 "Leave the I/O threads and the modules' readers to the scheduler, rather than "
                 "each I/O thread and the readers of its calls on a core of their own (for a "
                 "machine whose other work keeps some cores busy)");
    app.add_option("--tls-cert", options.tls.certificateFile,
                   "PEM file of the certificate (and its chain) to serve HTTPS with");
    app.add_option("--tls-key", options.tls.keyFile,
                   "PEM file of the certificate's key, which only its owner may read");
    app.add_flag("--insecure-http", options.tls.insecureHttp,
                 "Plain HTTP off loopback too: tokens and passwords then cross the network in "
                 "clear");
    app.add_option("--www", options.www, "Folder of the settings page")->capture_default_str();
    app.add_option("--root", options.root,
                   "Appliance root folder of the stand-in platform (sets VEXA_ROOT)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here too, as exceptions that CLI11 derives from ParseError.
        // exit prints the help, the version or the error, and returns 0 for the first two and
        // another status for a bad argument.
        exitCode = app.exit(e);
        return false;
    }
    // Filled only when no --module was given, so a named module replaces the default instead of
    // joining it.
    if (options.modules.empty()) {
        options.modules.push_back(defaultModule);
    }
    if (options.listen.empty()) {
        options.listen.push_back(kDefaultListen);
    }
    return true;
}
