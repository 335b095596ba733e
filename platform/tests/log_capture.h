// The syslog lines logged while a LogCapture lives: each line is also copied to standard error
// (LOG_PERROR), which goes to a file meanwhile.
#pragma once

#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string Text() const;

private:
    std::string path_;
    int savedError_;
};
