// The confinement of the process that serves the network, in a child of the test's own: what it
// may read and write after Confine(), and what the kernel refuses it.
#include "service/confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// What an open in the confined child gave: 0, or its errno.
struct Opened {
    const char* what;
    std::string path;
    int flags;
    // Compared exactly with errno, so a path that is merely missing (ENOENT) fails a case that
    // expects EACCES.
    int expected;  // 0, or the errno expected
};

class ConfinementTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vexa-confine-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why the template is a writable
        // array, copied to base_ only afterwards.
        ASSERT_NE(mkdtemp(folder), nullptr);
        base_ = folder;
        // Three alike folders: the test grants page for reading and certificate for writing, and
        // never mentions root to Confine(), so a difference in the results comes from the grant
        // alone.
        for (const char* name : {"page", "certificate", "root"}) {
            std::filesystem::create_directory(base_ + "/" + name);
            std::ofstream(base_ + "/" + name + "/file") << "text\n";
        }
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    std::string base_;
};

TEST_F(ConfinementTest, ReadsOnlyWhatItIsGivenAndWritesOnlyWhereItIsGiven) {
    if (VEXA_EMULATED) {
        GTEST_SKIP() << "user-mode emulation has no Landlock";
    }
    const Opened cases[] = {
        {"a file of a readable folder", base_ + "/page/file", O_RDONLY, 0},
        {"a readable folder's file, for writing", base_ + "/page/file", O_WRONLY, EACCES},
        {"a new file in a readable folder", base_ + "/page/new", O_WRONLY | O_CREAT, EACCES},
        {"a file of the writable folder", base_ + "/certificate/file", O_RDWR, 0},
        {"a new file in the writable folder", base_ + "/certificate/new", O_WRONLY | O_CREAT, 0},
        {"a file of the root", base_ + "/root/file", O_RDONLY, EACCES},
        {"a new file in the root", base_ + "/root/new", O_WRONLY | O_CREAT, EACCES},
        {"a file elsewhere", "/etc/passwd", O_RDONLY, EACCES},
    };
    // Landlock rules can't be lifted from a process once applied, so a child takes them and the
    // parent stays free to run TearDown and further tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        if (!Confine({{base_ + "/page"}, {base_ + "/certificate"}}, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            _exit(100);
        }
        int wrong = 0;
        for (const Opened& c : cases) {
            const int fd = open(c.path.c_str(), c.flags | O_CLOEXEC, 0600);
            // errno is taken before any other call can change it; 0 stands for an open that
            // succeeded.
            const int got = fd >= 0 ? 0 : errno;
            if (got != c.expected) {
                fprintf(stderr, "%s: %s, errno %d, not %d\n", c.what, c.path.c_str(), got,
                        c.expected);
                ++wrong;
            }
        }
        // The exit status is the child's only report to the parent: 0 all as expected, 1 an open
        // went otherwise, 2 the opens were right but no_new_privs is off, 100 Confine() failed.
        // _exit skips the exit handlers and buffers inherited from the test runner.
        _exit(wrong != 0 ? 1 : prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 100) << "the kernel could not confine it";
    EXPECT_NE(WEXITSTATUS(status), 2) << "no_new_privs is not set";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an open went otherwise (its line above)";
}

}  // namespace
