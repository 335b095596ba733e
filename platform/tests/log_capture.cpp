#include "log_capture.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

LogCapture::LogCapture()
    : path_("/tmp/vexa-log-" + std::to_string(getpid()) + ".txt"), savedError_(dup(STDERR_FILENO)) {
    const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
