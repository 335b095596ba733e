// Service control: refused names, simulated services, service scripts, and what is refused at a
// script's path.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vexa/service.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "log_capture.h"
#include "temp_root.h"

namespace {

class ServiceTest : public TempRootTest {};

TEST_F(ServiceTest, RefusesNamesThatAreNotPlain) {
    // A dot inside a name is accepted, as plain-name_1.0 shows below, but a leading dot is
    // refused.
    for (const char* name : {"", ".", "..", "../x", "a/b", "/abs", "a b", "x;true", "tun$", "\n",
                             ".hidden", ".svc.lock"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(VLIBServiceStart(name, 0), -1);
        EXPECT_EQ(VLIBServiceStop(name, 0), -1);
    }
    EXPECT_EQ(VLIBServiceStart(nullptr, 0), -1);
    // Appended to the state folder /run/vexa/services, "../x" would lead to /run/vexa/x, so a file
    // there would show that a refused name had still reached the disk.
    EXPECT_FALSE(Exists("/x"));
    EXPECT_FALSE(Exists("/run/vexa/x"));
}

TEST_F(ServiceTest, SimulatesAServiceWithoutAScript) {
    EXPECT_EQ(VLIBServiceStop("plain-name_1.0", 0), 0);  // stopping a stopped service succeeds
    EXPECT_EQ(ReadFile("/run/vexa/services/plain-name_1.0"), "stopped\n");
    EXPECT_EQ(VLIBServiceStart("plain-name_1.0", 0), 0);
    EXPECT_EQ(ReadFile("/run/vexa/services/plain-name_1.0"), "started\n");
    EXPECT_EQ(VLIBServiceStop("plain-name_1.0", 0), 0);
    EXPECT_EQ(ReadFile("/run/vexa/services/plain-name_1.0"), "stopped\n");
}

TEST_F(ServiceTest, RunsTheServiceScriptWithOneArgumentAndGoesByItsExitStatus) {
    // The script logs its argument count and first argument to calls, then exits with the number
    // in the status file, so each step picks the outcome by rewriting status alone.
    ServiceScript("svc",
                  "echo \"$# $1\" >> \"$VEXA_ROOT/calls\"; exit \"$(cat \"$VEXA_ROOT/status\")\"");
    struct Case {
        const char* status;
        int start;
        const char* state;
    };
    // The order matters: status 0 leaves the state at started, so the case with 1 shows that a
    // failed start turns started into stopped.
    for (const Case& c :
         {Case{"0", 0, "started\n"}, Case{"1", -1, "stopped\n"}, Case{"77", -1, "stopped\n"}}) {
        SCOPED_TRACE(c.status);
        WriteFile("/status", c.status);
        EXPECT_EQ(VLIBServiceStart("svc", 0), c.start);
        EXPECT_EQ(ReadFile("/run/vexa/services/svc"), c.state);
    }
    WriteFile("/status", "0");
    EXPECT_EQ(VLIBServiceStart("svc", 0), 0);
    WriteFile("/status", "2");
    EXPECT_EQ(VLIBServiceStop("svc", 0), -1);
    EXPECT_EQ(ReadFile("/run/vexa/services/svc"), "started\n");  // a failed stop changes nothing
    WriteFile("/status", "0");
    EXPECT_EQ(VLIBServiceStop("svc", 0), 0);
    EXPECT_EQ(ReadFile("/calls"), "1 start\n1 start\n1 start\n1 start\n1 stop\n1 stop\n");
}

TEST_F(ServiceTest, AHangingScriptIsKilledAtTheTimeLimit) {
    // The shell stays in wait while its background sleep would outlast the 30 s bound below; if
    // only the shell were killed, the pid in child would still be running.
    ServiceScript("slow", "sleep 300 & echo $! > \"$VEXA_ROOT/child\"; wait");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(VLIBServiceStart("slow", 0), -1);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_GE(took, std::chrono::seconds(4));
    // The script's own children went with it: gone, or dead and waiting to be reaped.
    const std::string child = ReadFile("/child");
    ASSERT_FALSE(child.empty());
    auto alive = [&] {
        // The first three fields are the pid, the command in parentheses and the state; splitting
        // at spaces works because "sleep" has none. Once the process is gone, the extraction fails
        // and the result is false.
        std::ifstream stat("/proc/" + std::to_string(std::stoi(child)) + "/stat");
        std::string pid, command, state;
        return static_cast<bool>(stat >> pid >> command >> state) && state != "Z";
    };
    // Allows up to 200 waits of 10 ms, about 2 s, for the kill to take effect.
    for (int i = 0; i < 200 && alive(); ++i) {
        usleep(10000);
    }
    EXPECT_FALSE(alive());
}

TEST_F(ServiceTest, AnythingButAnExecutableFileAtTheScriptPathFailsTheStartAndStop) {
    const std::string script = "/etc/vexa/services/svc";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    // Each plant fails on one point only: the first is a working script without the mode, the FIFO
    // has its execute bits, and the link leads to a script that would exit 0.
    const Case cases[] = {
        {"a file without an execute bit", [&] { WriteFile(script, "#!/bin/sh\nexit 0\n", 0644); }},
        {"a folder", [&] { std::filesystem::create_directories(At(script)); }},
        {"a FIFO",
         [&] {
             std::filesystem::create_directories(At("/etc/vexa/services"));
             ASSERT_EQ(mkfifo(At(script).c_str(), 0755), 0);
         }},
        {"a link to an executable",
         [&] {
             ServiceScript("real", "exit 0");
             ASSERT_EQ(symlink("real", At(script).c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root clears away what the last case planted. At() reads root_ when plant runs, so
        // the plant lands in the new root.
        TearDown();
        SetUp();
        ASSERT_EQ(VLIBServiceStart("svc", 0), 0);  // simulated while there is no script
        c.plant();
        LogCapture log;
        EXPECT_EQ(VLIBServiceStop("svc", 0), -1);
        EXPECT_EQ(VLIBServiceStart("svc", 0), -1);
        // Unlike a script that runs and fails its start, a refused path leaves the state as it
        // was.
        EXPECT_EQ(ReadFile("/run/vexa/services/svc"), "started\n");
        EXPECT_NE(log.Text().find(At(script) + " is not an executable file"), std::string::npos)
            << log.Text();
    }
}

}  // namespace
