// The key-file writer: one key set, the other lines kept, refused input, links, concurrency.
#include <sys/wait.h>
#include <unistd.h>
#include <vexa/service.h>

#include <thread>
#include <vector>

#include "temp_root.h"

namespace {

// An appliance path: the calls take it as it stands, and At() turns it into the real path below
// the test's root.
constexpr char kKeyFile[] = "/tmp/ipv6tunnel_info";

class KeyFileTest : public TempRootTest {};

TEST_F(KeyFileTest, SetsOneKeyAndKeepsEveryOtherLine) {
    // No key file exists yet, so the first call has to create it.
    EXPECT_EQ(VLIBCFileSetKeyValue(kKeyFile, "is_default_gateway", "yes", 0), 0);
    EXPECT_EQ(ReadFile(kKeyFile), "is_default_gateway=yes\n");

    // The key to change sits in the middle, so its place in the file is checked too. The comment
    // line has no "=" and the last line has two, and both must come back unchanged.
    WriteFile(kKeyFile, "# kept\nother=1\nis_default_gateway=yes\nlast=a=b\n");
    EXPECT_EQ(VLIBCFileSetKeyValue(kKeyFile, "is_default_gateway", "no", 0), 0);
    EXPECT_EQ(ReadFile(kKeyFile), "# kept\nother=1\nis_default_gateway=no\nlast=a=b\n");
    // An empty value is valid and gives "new="; a key not found yet goes at the end.
    EXPECT_EQ(VLIBCFileSetKeyValue(kKeyFile, "new", "", 0), 0);
    EXPECT_EQ(ReadFile(kKeyFile), "# kept\nother=1\nis_default_gateway=no\nlast=a=b\nnew=\n");
    // A key is matched whole: "other" is not a prefix match of "oth".
    EXPECT_EQ(VLIBCFileSetKeyValue(kKeyFile, "oth", "2", 0), 0);
    EXPECT_EQ(ReadFile(kKeyFile),
              "# kept\nother=1\nis_default_gateway=no\nlast=a=b\nnew=\noth=2\n");
}

TEST_F(KeyFileTest, RefusesWhatItCannotWriteFaithfully) {
    WriteFile(kKeyFile, "a=1\n");
    struct Case {
        const char* path;
        const char* key;
        const char* value;
    };
    // Each refused text would change the file's meaning: key "k=v" with value "x" would give
    // "k=v=x", which reads back as key "k", and "two\nlines" would add a second line.
    for (const Case& c :
         {Case{kKeyFile, "", "x"}, Case{kKeyFile, "k=v", "x"}, Case{kKeyFile, "k\n", "x"},
          Case{kKeyFile, "k", "two\nlines"}, Case{kKeyFile, "k", "cr\r"},
          Case{kKeyFile, nullptr, "x"}, Case{kKeyFile, "k", nullptr},
          Case{"relative/file", "k", "x"}, Case{"/tmp/../escape", "k", "x"},
          Case{"/tmp/", "k", "x"}, Case{nullptr, "k", "x"},
          // The names of the platform's own lock and temporary files.
          Case{"/tmp/.ipv6tunnel_info.lock", "k", "x"},
          Case{"/tmp/.ipv6tunnel_info.tmp", "k", "x"}}) {
        // Building a std::string from a null pointer is undefined, so null gets a name of its own.
        SCOPED_TRACE(std::string(c.path ? c.path : "null") + " " + (c.key ? c.key : "null"));
        EXPECT_LT(VLIBCFileSetKeyValue(c.path, c.key, c.value, 0), 0);
    }
    EXPECT_EQ(ReadFile(kKeyFile), "a=1\n");
    // This is where "/tmp/../escape" would lead.
    EXPECT_FALSE(Exists("/escape"));
}

TEST_F(KeyFileTest, ALinkPlantedAtThePathDoesNotRedirectTheWrite) {
    WriteFile("/etc/shadow", "root:secret\n");
    // symlink() makes no parent folders, and only /etc exists so far.
    std::filesystem::create_directories(At("/tmp"));
    ASSERT_EQ(symlink(At("/etc/shadow").c_str(), At(kKeyFile).c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(kKeyFile, "is_default_gateway", "yes", 0), 0);
    EXPECT_EQ(ReadFile("/etc/shadow"), "root:secret\n");
    // The writer puts a regular file in the link's place.
    EXPECT_FALSE(std::filesystem::is_symlink(At(kKeyFile)));
    EXPECT_EQ(ReadFile(kKeyFile), "is_default_gateway=yes\n");  // nothing read through the link
}

TEST_F(KeyFileTest, ConcurrentWritersOfDifferentKeysAreAllKept) {
    // Twelve writers with 25 rounds each make 300 read-change-write cycles on one file.
    constexpr int kThreads = 8;
    constexpr int kProcesses = 4;
    constexpr int kRounds = 25;
    // Each writer keeps to one key, so its last value can vanish only if another writer puts back
    // content read earlier.
    auto writer = [](const std::string& key) {
        for (int round = 0; round < kRounds; ++round) {
            if (VLIBCFileSetKeyValue(kKeyFile, key.c_str(), std::to_string(round).c_str(), 0) !=
                0) {
                return false;
            }
        }
        return true;
    };
    std::vector<pid_t> children;
    // The forks come before the threads: a child gets only the forking thread, and a lock held by
    // another thread would stay locked in it.
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // _exit keeps the child from going on with the test run and its cleanup; the exit
            // status carries the result.
            _exit(writer("process" + std::to_string(p)) ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    // char and not bool: vector<bool> packs its elements into shared bytes, so threads writing
    // neighbouring ones would race.
    std::vector<char> ok(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { ok[t] = writer("thread" + std::to_string(t)); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string content = ReadFile(kKeyFile);
    // The last round writes 24, so the search is for "thread3=24\n", for example.
    const std::string last = "=" + std::to_string(kRounds - 1) + "\n";
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(ok[t]);
        EXPECT_NE(content.find("thread" + std::to_string(t) + last), std::string::npos) << content;
    }
    for (int p = 0; p < kProcesses; ++p) {
        EXPECT_NE(content.find("process" + std::to_string(p) + last), std::string::npos) << content;
    }
    // Twelve lines in all: more would mean a key written twice, fewer a key lost.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kThreads + kProcesses);
}

}  // namespace
