/*
 * Tests the initialiser's daemon and stop modes through the real socket and file calls, with a
 * FakeHost that records the error output and the requested sleeps. The daemon fixture runs
 * runDaemon on a test thread, sends command datagrams to its socket with sendRaw, and records each
 * search the daemon makes; start() returns only once the first search, made as the daemon starts
 * serving, has happened. Start failures run through a parameterised table that checks the exit
 * status and the exact message. The stop tests fork children, some of which re-execute this
 * program with a chosen command line, and check which of them stopDaemon signals and what it logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeHost.h"
#include "Process.h"
#include "Sockets.h"
#include "TempDir.h"
#include "initialiser/Daemon.h"

using scribotinit::Context;
using scribotinit::Daemon;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

using Search = std::pair<std::string, int>;

// Writes the text in binary mode, replacing any earlier file.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, so a symbolic link counts even when its target is missing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A daemon serving on a thread of the test, with a search that only records.
class DaemonTest : public testing::Test {
protected:
    // A test that did not stop the daemon gets it stopped here, because destroying a joinable
    // std::thread ends the program.
    ~DaemonTest() override {
        if (thread_.joinable()) {
            sendRaw(socketPath, "stop");
            thread_.join();
        }
    }

    // Returns once the daemon's first search was recorded, which shows that it is serving; after
    // ten seconds it fails and prints the host's error output.
    void start(const char* pidPath = nullptr) {
        // The lambda captures the parameter pidPath, not the member of the same name; with nullptr
        // the daemon writes no PID file.
        thread_ = std::thread([this, pidPath] { status_ = daemon.runDaemon(false, socketPath.c_str(), pidPath); });
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !searches_.empty(); }))
            << host.err();
    }

    // Returns the status runDaemon ended with, which the join makes safe to read.
    int stopAndJoin() {
        EXPECT_TRUE(sendRaw(socketPath, "stop"));
        thread_.join();
        return status_;
    }

    std::vector<Search> searches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return searches_;
    }

    TempDir dir;
    const std::string socketPath = dir / "sock";
    const std::string pidPath = dir / "pid";
    FakeHost host;
    Context context{host};
    // Runs before the search is recorded, so it sees the state just before each search.
    std::function<void(const char*)> onSearch;  // runs inside the search
    // The search records the path and port it was called with, wakes start(), and reports that it
    // found nothing.
    Daemon daemon{context, [this](const char* path, int port) {
                      if (onSearch)
                          onSearch(path);
                      {
                          std::lock_guard<std::mutex> lock(mutex_);
                          searches_.emplace_back(path, port);
                      }
                      changed_.notify_all();
                      return false;
                  }};

private:
    // Guards searches_, which the daemon thread appends to and the test reads; changed_ is
    // notified after each append.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Search> searches_;
    std::thread thread_;
    int status_ = -1;
};

// Valid logs the command and searches, Invalid logs it with an invalid-command line, TooBig logs
// only "message too big", and Silent logs it without a search.
struct CommandCase {
    std::string text;
    enum { Valid, Invalid, TooBig, Silent } outcome;
    const char* path;  // a valid add's device path
};

TEST_F(DaemonTest, EveryCommandFormIsServedAsItsGrammarSays) {
    // "add usb 3 7" is 11 bytes, and 116 spaces make 127: valid. One more space makes 128, which
    // is too big.
    const std::string padded127 = "add usb 3 7" + std::string(127 - 11, ' ');
    // The device path is the bus and device numbers read as decimal and written as three hex
    // digits: 255 becomes 0ff, and "011" is eleven, 00b. Numbers 0 and 256 are refused.
    const std::vector<CommandCase> cases = {
        {"nop", CommandCase::Silent, nullptr},
        {"add usb 3 7", CommandCase::Valid, "dev_bus_003_007"},
        {"add  usb 3 7 ", CommandCase::Valid, "dev_bus_003_007"},
        {"add   usb   3   7", CommandCase::Valid, "dev_bus_003_007"},
        {"add usb 255 1", CommandCase::Valid, "dev_bus_0ff_001"},
        {"add usb 001 011", CommandCase::Valid, "dev_bus_001_00b"},  // as a hot-plug rule's numbers come
        {padded127, CommandCase::Valid, "dev_bus_003_007"},
        {padded127 + " ", CommandCase::TooBig, nullptr},
        {std::string(200, 'x'), CommandCase::TooBig, nullptr},
        {"", CommandCase::Invalid, nullptr},
        {"add usb 0 7", CommandCase::Invalid, nullptr},
        {"add usb 3 256", CommandCase::Invalid, nullptr},
        {"add usb 3 7 8", CommandCase::Invalid, nullptr},
        {"add usb3 7", CommandCase::Invalid, nullptr},
        {"add usb 3", CommandCase::Invalid, nullptr},
        {"add usb 3 ", CommandCase::Invalid, nullptr},
        {"add usb", CommandCase::Invalid, nullptr},
        {"add", CommandCase::Invalid, nullptr},
        {"addusb 3 7", CommandCase::Invalid, nullptr},
        {"add usb 3 7\n", CommandCase::Invalid, nullptr},
        {"add usb x 7", CommandCase::Invalid, nullptr},
        {"add usb 3x 7", CommandCase::Invalid, nullptr},
        {"add usb 99999999999999999999 7", CommandCase::Invalid, nullptr},
        {"add serial 3 7", CommandCase::Invalid, nullptr},
        {"ADD usb 3 7", CommandCase::Invalid, nullptr},
        {"stop ", CommandCase::Invalid, nullptr},
        {" stop", CommandCase::Invalid, nullptr},
        {"nop ", CommandCase::Invalid, nullptr},
        {std::string("stop\0now", 8), CommandCase::Invalid, nullptr},
    };
    start();
    std::string expectedErr;
    // The search made when the daemon starts has an empty path and port -1; each valid add
    // searches with port 0.
    std::vector<Search> expectedSearches = {{"", -1}};
    for (const CommandCase& c : cases) {
        ASSERT_TRUE(sendRaw(socketPath, c.text));
        // The log shows the text only up to the first NUL, yet "stop\0now" is still refused, so
        // the whole datagram is compared.
        const std::string shown = c.text.substr(0, c.text.find('\0'));
        if (c.outcome == CommandCase::TooBig) {
            expectedErr += "message too big\n";
            continue;
        }
        expectedErr += "received command: " + shown + "\n";
        if (c.outcome == CommandCase::Invalid)
            expectedErr += "invalid command: " + shown + "\n";
        if (c.outcome == CommandCase::Valid)
            expectedSearches.emplace_back(c.path, 0);
    }
    EXPECT_EQ(stopAndJoin(), 0);
    // The stop sent by stopAndJoin is logged last.
    expectedErr += "received command: stop\n";
    EXPECT_EQ(host.err(), expectedErr);
    EXPECT_THAT(searches(), ElementsAreArray(expectedSearches));
    // With the default settings no sleep is requested.
    EXPECT_THAT(host.sleeps(), IsEmpty());
}

// A search delay of 1500 ms is slept once, before the add's search, and neither before the
// start-up search nor for the invalid "add usb 1".
TEST_F(DaemonTest, TheSearchDelayPrecedesOnlyTheAddSearch) {
    context.settings().searchDelayMs = 1500;
    std::vector<std::size_t> sleepsBeforeSearch;
    // Records how many sleeps had happened when each search ran: 0 for the start-up search and 1
    // for the add.
    onSearch = [&](const char*) { sleepsBeforeSearch.push_back(host.sleeps().size()); };
    start();
    ASSERT_TRUE(sendRaw(socketPath, "add usb 1 2"));
    ASSERT_TRUE(sendRaw(socketPath, "add usb 1"));
    EXPECT_EQ(stopAndJoin(), 0);
    EXPECT_THAT(host.sleeps(), ElementsAre(1500u));
    EXPECT_THAT(sleepsBeforeSearch, ElementsAre(0u, 1u));
}

// umask can be read only by setting it, so it is set to 0 and put back at once.
mode_t currentMask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The PID file holds this process's id and a newline, because the daemon runs in a thread of the
// test. The socket has mode 0700 and the umask is back as before.
TEST_F(DaemonTest, APidFileLivesWhileTheDaemonServesAndTheSocketOnlyTheOwnerMayUse) {
    const mode_t maskBefore = currentMask();
    start(pidPath.c_str());
    EXPECT_EQ(readFile(pidPath), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(currentMask(), maskBefore) << "the daemon left its mask behind";

    // After the stop, the PID file is gone, while the socket stays.
    EXPECT_EQ(stopAndJoin(), 0);
    EXPECT_FALSE(exists(pidPath));
    EXPECT_TRUE(exists(socketPath));  // left for the next start to remove
}

// A second daemon on a live socket ends with status 2 and "already running"; the nop the first
// daemon logs is the second one's check that it is live.
TEST_F(DaemonTest, ASecondDaemonOnTheSameSocketRefusesToStart) {
    start();
    FakeHost otherHost;
    Context other(otherHost);
    Daemon second(other, [](const char*, int) { return false; });
    EXPECT_EQ(second.runDaemon(false, socketPath.c_str(), nullptr), 2);
    EXPECT_EQ(otherHost.err(), "already running\n");
    EXPECT_TRUE(host.waitForErr("received command: nop\n"));
    EXPECT_EQ(stopAndJoin(), 0);
}

// A socket file with no daemon behind it and a PID file naming 4242 are both replaced, and the new
// PID file holds this process's id.
TEST_F(DaemonTest, StaleFilesOfTheRightKindAreRemoved) {
    makeStaleSocket(socketPath);
    writeFile(pidPath, "4242\n");
    start(pidPath.c_str());
    EXPECT_EQ(readFile(pidPath), std::to_string(getpid()) + "\n");
    EXPECT_EQ(stopAndJoin(), 0);
}

// Only searches with a path throw, so the start-up search succeeds and start() returns; the
// exception is logged, and the next command is still served.
TEST_F(DaemonTest, ASearchThatThrowsDoesNotEndTheService) {
    onSearch = [](const char* path) {
        if (*path)
            throw std::logic_error("bad search");
    };
    start();
    ASSERT_TRUE(sendRaw(socketPath, "add usb 1 2"));
    ASSERT_TRUE(sendRaw(socketPath, "nop"));
    EXPECT_TRUE(host.waitForErr("received command: nop\n"));
    EXPECT_THAT(host.err(), HasSubstr("Exception: bad search\n"));
    EXPECT_EQ(stopAndJoin(), 0);
}

// A start that must fail: prepare sets up the directory, and the message is compared exactly after
// %D is replaced.
struct StartFailure {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string socketName;
    std::string pidName;  // empty: no PID file
    std::string message;  // with %D standing for the directory
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

class DaemonStartFailureTest : public testing::TestWithParam<StartFailure> {};

// Every failure ends with status 2, the given message, and no search, so the daemon searches only
// once setting up has succeeded.
TEST_P(DaemonStartFailureTest, EndsWithStatusTwoAndSaysWhy) {
    const StartFailure& f = GetParam();
    TempDir dir;
    if (f.prepare)
        f.prepare(dir);
    FakeHost host;
    Context context(host);
    bool searched = false;
    Daemon daemon(context, [&](const char*, int) { return searched = true; });
    const std::string socketPath = dir / f.socketName;
    const std::string pidPath = f.pidName.empty() ? "" : dir / f.pidName;
    EXPECT_EQ(daemon.runDaemon(false, socketPath.c_str(), f.pidName.empty() ? nullptr : pidPath.c_str()), 2);
    std::string message = f.message;
    // Replaces every %D, not only the first.
    for (std::size_t at = message.find("%D"); at != std::string::npos; at = message.find("%D"))
        message.replace(at, 2, dir.path());
    EXPECT_EQ(host.err(), message);
    EXPECT_FALSE(searched);
}

// A symbolic link at the socket path is refused even though its target is missing, because lstat
// does not follow it. A 200-byte name does not fit in sun_path, so bind fails with EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonStartFailureTest,
    testing::Values(
        StartFailure{"RegularFileAtSocket", [](const TempDir& d) { writeFile(d / "sock", "x"); }, "sock", "",
                     "\"%D/sock\" already exists and is not a socket\n"},
        StartFailure{"DirectoryAtPidPath", [](const TempDir& d) { mkdir((d / "pid").c_str(), 0755); }, "sock",
                     "pid", "\"%D/pid\" already exists and is not a regular file\n"},
        StartFailure{"SocketAtPidPath", [](const TempDir& d) { makeStaleSocket(d / "pid"); }, "sock", "pid",
                     "\"%D/pid\" already exists and is not a regular file\n"},
        StartFailure{"SymlinkAtSocket", [](const TempDir& d) { symlink("/nonexistent", (d / "sock").c_str()); },
                     "sock", "", "\"%D/sock\" already exists and is not a socket\n"},
        StartFailure{"PathThroughAFile", [](const TempDir& d) { writeFile(d / "f", "x"); }, "f/sock", "",
                     "lstat(\"%D/f/sock\"): Not a directory\n"},
        StartFailure{"MissingDirectory", nullptr, "missing/sock", "", "bind(\"%D/missing/sock\"): No such file or directory\n"},
        StartFailure{"PathTooLong", nullptr, std::string(200, 's'), "",
                     "bind(\"%D/" + std::string(200, 's') + "\"): Invalid argument\n"},
        StartFailure{"PidFileUnwritable", nullptr, "sock", "missing/pid",
                     "open(\"%D/missing/pid\"): No such file or directory\n"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return info.param.name; });

// --- The stop mode -------------------------------------------------------------------------

// A child that waits to be signalled.
Process sleeper() {
    // The child waits in pause() until a signal ends it; the return is never reached but gives the
    // lambda its type.
    return Process::fork([] {
        for (;;)
            pause();
        return 0;
    });
}

// This test program re-executed as a stand-in for a process of the program with a command
// line of the test's choosing: it waits for a signal before any test runs.
constexpr const char* StandInVariable = "SCRIBOTINIT_TEST_STAND_IN";
// Initialised before main, so a re-executed copy with the variable set pauses before any test runs
// and keeps the command line it was started with until a signal ends it.
const bool isStandIn = [] {
    if (std::getenv(StandInVariable) == nullptr)
        return false;
    for (;;)
        pause();
}();

// The stand-in with the command line `args`, started in `folder`; returned once the command
// line shows in /proc, which is what stop reads.
Process standIn(const std::vector<std::string>& args, const std::string& folder) {
    // The marker goes in front of a copy of the whole environment.
    std::vector<std::string> env = {std::string(StandInVariable) + "=1"};
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve needs char pointers it may write to, so the const arguments are copied first.
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Exit statuses 126 and 127 tell a failed chdir apart from a failed exec.
    Process p = Process::fork([&] {
        if (chdir(folder.c_str()) != 0)
            return 126;
        execve("/proc/self/exe", argv.data(), envp.data());
        return 127;
    });
    // /proc/<pid>/cmdline lists each argument followed by a NUL. Waiting for it to match means the
    // exec has happened, since before that the file shows the forked copy of the test.
    std::string cmdline;
    for (const std::string& a : args)
        cmdline += a + '\0';
    EXPECT_TRUE(waitForFile("/proc/" + std::to_string(p.pid()) + "/cmdline",
                            [&](const std::string& s) { return s == cmdline; }));
    return p;
}

class StopTest : public testing::Test {
protected:
    // Stops through the fixture's socket and the given PID file, logging through the fixture's
    // host.
    int stop(const char* pid) { return scribotinit::stopDaemon(context, socketPath.c_str(), pid); }

    TempDir dir;
    const std::string socketPath = dir / "sock";
    const std::string pidPath = dir / "pid";
    FakeHost host;
    Context context{host};
};

// With neither a socket nor a PID file, stop returns 0 and logs nothing.
TEST_F(StopTest, WithoutSocketAndPidFileNothingHappens) {
    EXPECT_EQ(stop(nullptr), 0);
    EXPECT_EQ(stop(pidPath.c_str()), 0);  // a missing PID file is no error
    EXPECT_EQ(host.err(), "");
}

// The PID must be digits ending with a newline and fit in an int: "123" without a newline, "12 \n"
// and 2147483648 are refused; an empty file fails at the read.
TEST_F(StopTest, UnreadableOrMalformedPidFilesEndWithStatusTwo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"123", "malformed PID in \"%P\"\n"},
        {"abc\n", "malformed PID in \"%P\"\n"},
        {"\n", "malformed PID in \"%P\"\n"},
        {"-5\n", "malformed PID in \"%P\"\n"},
        {"12 \n", "malformed PID in \"%P\"\n"},
        {"2147483648\n", "malformed PID in \"%P\"\n"},
        {"99999999999999999999\n", "malformed PID in \"%P\"\n"},
        {"", "read(\"%P\"): EOF\n"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // A fresh host per case, so each message is compared on its own.
        FakeHost fresh;
        Context local(fresh);
        writeFile(pidPath, text);
        EXPECT_EQ(scribotinit::stopDaemon(local, socketPath.c_str(), pidPath.c_str()), 2);
        std::string expected = message;
        expected.replace(expected.find("%P"), 2, pidPath);
        EXPECT_EQ(fresh.err(), expected);
    }
    // A directory opens, but reading it fails.
    const std::string directory = dir / "d";
    // The directory opens but cannot be read, and stop reports the read.
    mkdir(directory.c_str(), 0755);
    EXPECT_EQ(stop(directory.c_str()), 2);
    EXPECT_EQ(host.err(), "read(\"" + directory + "\"): Is a directory\n");
}

// Run where a wrong signal does no harm: 0 would reach only the child's own process group,
// and 1 is out of an unprivileged child's reach, so that trying would leave a message.
TEST_F(StopTest, AcceptedPidsBelowTwoAreNeverSignalled) {
    // The child may run under another user id and still has to reach the PID file.
    chmod(dir.path().c_str(), 0755);  // the unprivileged child reads the PID file
    for (const char* text : {"0\n", "1\n"}) {
        SCOPED_TRACE(text);
        writeFile(pidPath, text);
        Process child = Process::fork([&] {
            // In a group of its own, a signal to 0 could reach only the child itself.
            setpgid(0, 0);
            // Run as root, the child drops to an unprivileged group and user id first; if that
            // fails it exits with 3.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                return 3;
            FakeHost local;
            Context context(local);
            const int status = scribotinit::stopDaemon(context, socketPath.c_str(), pidPath.c_str());
            // Exits with 0 only when stop returned 0 and logged nothing; a failed attempt to
            // signal 1 would have logged, and a signal to 0 would have ended the child.
            return status == 0 && local.err().empty() ? 0 : 1;
        });
        EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
    }
}

// With no socket, stop signals the process of the PID file. Process::wait reports a death by
// signal as 128 plus its number.
TEST_F(StopTest, WithoutASocketTheDaemonOfThePidFileGetsSigint) {
    Process daemon = standIn({"ScribotInit", "daemon", socketPath, pidPath}, "/");
    writeFile(pidPath, std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(stop(pidPath.c_str()), 0);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), 128 + SIGINT);
    EXPECT_EQ(host.err(), "");
}

// The stale socket refuses the datagram, stop logs that, and then signals the PID file's process.
TEST_F(StopTest, AStaleSocketFallsBackToTheSignal) {
    makeStaleSocket(socketPath);
    Process daemon = standIn({"ScribotInit", "daemon", socketPath, pidPath}, "/");
    writeFile(pidPath, std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(stop(pidPath.c_str()), 0);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), 128 + SIGINT);
    EXPECT_EQ(host.err(), "sendto(\"" + socketPath + "\"): Connection refused\n");
}

// The PID file's process is signalled only when its command line is this program's daemon
// mode with this socket: the options scanned as the program scans them, and the socket word
// the same name in the same folder, a relative one from the daemon's own working folder.
TEST_F(StopTest, OnlyTheDaemonOfThisSocketIsSignalled) {
    // The last part of the directory's path, used to spell the same socket through ".." and ".".
    const std::string folderName = dir.path().substr(dir.path().rfind('/') + 1);
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string folder;
        bool signalled;
    } cases[] = {
        {"options before the mode", {"ScribotInit", "-s", "-c", "-t", "3", "-g", "0", "-d", "10", "daemon", socketPath}, "/", true},
        {"a relative path from its folder", {"ScribotInit", "daemon", "sock", "pid"}, dir.path(), true},
        {"another spelling of the folder", {"ScribotInit", "daemon", dir.path() + "/../" + folderName + "/./sock"}, "/", true},
        {"the same relative path from another folder", {"ScribotInit", "daemon", "sock"}, "/tmp", false},
        {"another socket in the folder", {"ScribotInit", "daemon", dir / "sock2"}, "/", false},
        {"the mode send", {"ScribotInit", "send", socketPath, "nop"}, "/", false},
        {"the mode default", {"ScribotInit", "-t", "1000", "default"}, "/", false},
        {"the word daemon as the group", {"ScribotInit", "-g", "daemon", socketPath}, "/", false},
        {"an unknown option", {"ScribotInit", "-x", "daemon", socketPath}, "/", false},
        {"no socket word", {"ScribotInit", "daemon"}, "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost fresh;
        Context local(fresh);
        Process holder = standIn(c.args, c.folder);
        writeFile(pidPath, std::to_string(holder.pid()) + "\n");
        // Stop returns 0 whether or not it signals; a refused process only adds a log line.
        EXPECT_EQ(scribotinit::stopDaemon(local, socketPath.c_str(), pidPath.c_str()), 0);
        if (c.signalled) {
            EXPECT_EQ(holder.wait(std::chrono::seconds(10)), 128 + SIGINT);
            EXPECT_EQ(fresh.err(), "");
        } else {
            // A SIGINT sent by stop would be pending before this one and end it first.
            ASSERT_TRUE(holder.signal(SIGTERM));
            EXPECT_EQ(holder.wait(std::chrono::seconds(10)), 128 + SIGTERM);
            EXPECT_EQ(fresh.err(), "kill(): No such process\n");
        }
    }
}

// The child is killed and reaped, so its id names no process: stop returns 0 and logs nothing.
TEST_F(StopTest, AProcessThatIsGoneIsNoError) {
    Process child = sleeper();
    const pid_t pid = child.pid();
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait(std::chrono::seconds(10)));
    writeFile(pidPath, std::to_string(pid) + "\n");
    EXPECT_EQ(stop(pidPath.c_str()), 0);
    EXPECT_EQ(host.err(), "");
}

TEST_F(DaemonTest, StopThroughTheSocketSignalsNobody) {
    start();
    Process bystander = standIn({"ScribotInit", "daemon", socketPath}, "/");
    writeFile(pidPath, std::to_string(bystander.pid()) + "\n");
    FakeHost stopHost;
    Context stopContext(stopHost);
    EXPECT_EQ(scribotinit::stopDaemon(stopContext, socketPath.c_str(), pidPath.c_str()), 0);
    EXPECT_TRUE(host.waitForErr("received command: stop\n"));
    EXPECT_TRUE(bystander.running());
    EXPECT_EQ(stopHost.err(), "");
}

// With nothing at the socket path, sendCommand returns false and logs why sendto failed.
TEST(SendCommand, ReportsWhyTheDatagramDidNotGo) {
    TempDir dir;
    FakeHost host;
    Context context(host);
    const std::string path = dir / "nobody";
    EXPECT_FALSE(scribotinit::sendCommand(context, path.c_str(), "nop"));
    EXPECT_EQ(host.err(), "sendto(\"" + path + "\"): No such file or directory\n");
}

}  // namespace
