#include "log_capture.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

LogCapture::LogCapture() : savedError_(dup(STDERR_FILENO)) {
    // A name of its own: processes in PID namespaces of their own may share a process ID.
    char pattern[] = "/tmp/vexa-log-XXXXXX";
    const int file = mkostemp(pattern, O_CLOEXEC);
    path_ = pattern;
    dup2(file, STDERR_FILENO);
    close(file);
    openlog(nullptr, LOG_PERROR, LOG_USER);
}

LogCapture::~LogCapture() {
    closelog();
    openlog(nullptr, 0, LOG_USER);  // closelog keeps the options; take LOG_PERROR off again
    dup2(savedError_, STDERR_FILENO);
    close(savedError_);
    unlink(path_.c_str());
}

std::string LogCapture::Text() const {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}
