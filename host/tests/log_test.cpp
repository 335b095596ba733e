// The host's log lines as the journal and a terminal see them: standard error is sent to a file,
// and JOURNAL_STREAM names that file, another one, or nothing.
#include "service/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Checks the bytes that the log calls leave on standard error, by pointing descriptor 2 at a
// temporary file and reading that file back. A CapturedError has to exist before the call under
// test, since its constructor sets both the descriptor and JOURNAL_STREAM. Text() then ends the
// capture and returns what was written. Descriptor and environment belong to the whole process, so
// two captures must not overlap.
enum class Stream { Journal, OtherFile, Unset };

// Standard error goes to a file of its own while the object lives; JOURNAL_STREAM is set as asked.
class CapturedError {
public:
    explicit CapturedError(Stream stream) {
        char path[] = "/tmp/log_test.XXXXXX";
        const int fd = mkstemp(path);
        path_ = path;
        // Text still buffered from before goes to the old standard error, not into the capture.
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 keeps the file open from here on.
        close(fd);
        struct stat file {};
        fstat(STDERR_FILENO, &file);
        if (stream == Stream::Journal) {
            setenv("JOURNAL_STREAM", Named(file.st_dev, file.st_ino).c_str(), 1);
        } else if (stream == Stream::OtherFile) {
            // Same device, another inode: if the file is 2049:77, the variable says 2049:78, so it
            // is set and well formed but doesn't match standard error.
            setenv("JOURNAL_STREAM", Named(file.st_dev, file.st_ino + 1).c_str(), 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
    }
    ~CapturedError() {
        Restore();
        unlink(path_.c_str());
        unsetenv("JOURNAL_STREAM");
    }
    std::string Text() {
        Restore();
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // The form systemd gives JOURNAL_STREAM: device and inode in decimal, with a colon between.
    static std::string Named(dev_t device, ino_t inode) {
        return std::to_string(device) + ":" + std::to_string(inode);
    }
    void Restore() {
        // Text() and the destructor both come here; saved_ at -1 makes the second time do nothing.
        if (saved_ >= 0) {
            // Flushed while descriptor 2 is still the file, or buffered text would miss the
            // capture.
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }
    std::string path_;
    int saved_ = -1;
};

struct Case {
    const char* name;
    void (*log)(const char*, ...);
    Stream stream;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and names the case in its messages with it.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class HostLogLine : public testing::TestWithParam<Case> {};

TEST_P(HostLogLine, IsWrittenOnceWithItsPriorityUnderTheJournalAndPlainElsewhere) {
    const Case& c = GetParam();
    CapturedError error(c.stream);
    c.log("listening on %s (%d)", "127.0.0.1:8460", 3);
    EXPECT_EQ(error.Text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Log, HostLogLine,
                         testing::Values(Case{"InfoUnderJournal", LogInfo, Stream::Journal,
                                              "<6>webapi-host: listening on 127.0.0.1:8460 (3)\n"},
                                         Case{"WarningUnderJournal", LogWarning, Stream::Journal,
                                              "<4>webapi-host: listening on 127.0.0.1:8460 (3)\n"},
                                         Case{"ErrorUnderJournal", LogError, Stream::Journal,
                                              "<3>webapi-host: listening on 127.0.0.1:8460 (3)\n"},
                                         Case{"ErrorOnAnotherStream", LogError, Stream::OtherFile,
                                              "webapi-host: listening on 127.0.0.1:8460 (3)\n"},
                                         Case{"WarningWithoutJournal", LogWarning, Stream::Unset,
                                              "webapi-host: listening on 127.0.0.1:8460 (3)\n"}),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Becomes part of the test's name, so each must be unique and hold no
                             // spaces or punctuation.
                             return std::string(info.param.name);
                         });

// The platform's and the modules' lines go through syslog: copied to standard error off the
// journal, and not under it, where the journal has them from syslog already.
TEST(ModuleLog, CopiesSyslogLinesToStandardErrorOnlyOffTheJournal) {
    {
        // The block ends this capture before the next one begins.
        CapturedError error(Stream::Unset);
        OpenModuleLog();
        syslog(LOG_INFO, "log test: a line off the journal");
        closelog();
        // Searched for, not compared whole, as syslog puts a prefix before the message.
        EXPECT_NE(error.Text().find("log test: a line off the journal"), std::string::npos);
    }
    {
        CapturedError error(Stream::Journal);
        OpenModuleLog();
        syslog(LOG_INFO, "log test: a line under the journal");
        closelog();
        EXPECT_EQ(error.Text(), "");
    }
}

}  // namespace
