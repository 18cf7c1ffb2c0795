// The built ScribotInit without any pad: its command line, the daemon and its clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Sockets.h"
#include "Sandbox.h"

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// A fixed copy of the expected usage text, so the built binary's output is checked against it word
// for word.
std::string usageText() {
    return "Usage:\n"
           "  ScribotInit [OPTIONS] default\n"
           "  ScribotInit [OPTIONS] usb BUS DEVICE\n"
           "  ScribotInit [OPTIONS] usb usbdevBUS.DEVICE\n"
           "  ScribotInit [OPTIONS] daemon SOCKET_PATH [PID_PATH]\n"
           "  ScribotInit [OPTIONS] stop SOCKET_PATH [PID_PATH]\n"
           "  ScribotInit [OPTIONS] send SOCKET_PATH COMMAND...\n"
           "Options:\n"
           "  -g GROUP Set group\n"
           "  -t N     Set number of tries (default: 3)\n"
           "  -b       Run in background, use syslog\n"
           "  -c       Clear display\n"
           "  -d       Delay in ms (default: 0)\n"
           "  -s       Use syslog\n";
}

// Truncates any earlier content; an empty text leaves an empty file.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// lstat does not follow links, so a symlink, socket or FIFO counts as present by itself.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Counts overlapping matches, because each search starts one character past the last hit:
// count("aaa", "aa") is 2.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Cli : public testing::Test {
protected:
    // A daemon in the foreground (one try: its first search gives up after a second).
    Sandbox::Started startDaemon(std::vector<std::string> options, bool pidFile) {
        // Options go in front of the mode words, as the grammar requires.
        options.insert(options.end(), {"-t", "1", "daemon", socketPath});
        if (pidFile)
            options.push_back(pidPath);
        Sandbox::Started d = box.startScribot(options);
        // The socket appears only once the daemon has set it up, so the predicate ignores the
        // content and checks existence, since a socket has no text to read. On failure the
        // daemon's stderr is printed.
        EXPECT_TRUE(waitForFile(socketPath + "", [&](const std::string&) { return exists(socketPath); }))
            << d.err();
        return d;
    }

    Sandbox box;
    // box is declared first, so it exists when these paths are built from it; members are
    // initialised in declaration order.
    const std::string socketPath = box.path("sock");
    const std::string pidPath = box.path("pid");
};

struct UsageCase {
    std::vector<std::string> args;
    int status;
    std::string out;     // "%U": the usage text
    std::string syslog;  // the captured lines, "%P" for the program's path
};

// Each word is followed by a space, and an empty word is shown as ''.
void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const std::string& a : c.args)
        *os << (a.empty() ? "''" : a) << ' ';
}

class CliUsage : public Cli, public testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsage, ReportsTheErrorAndEnds) {
    const UsageCase& c = GetParam();
    const Outcome o = box.runScribot(c.args);
    EXPECT_EQ(o.status, c.status);
    // "%U" in a case means the full usage text.
    EXPECT_EQ(o.out, c.out == "%U" ? usageText() : c.out);
    EXPECT_EQ(o.err, "");
    std::string expected = c.syslog;
    // Each %P becomes the binary's full path, because the logged command line starts with argv[0];
    // the search restarts from the beginning after each replacement.
    for (std::size_t at = expected.find("%P"); at != std::string::npos; at = expected.find("%P"))
        expected.replace(at, 2, Sandbox::scribotInit());
    // The whole captured log is compared, so cases without -s or -b before the error must leave it
    // completely empty.
    EXPECT_EQ(box.syslog(), expected);
}

// The in-process cases again, through the binary. "openlog ScribotInit 0 8" is the line the
// capture writes when the log is opened. An error met before -s, or a group failure without -s,
// logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    testing::Values(
        UsageCase{{}, 1, "%U", ""}, UsageCase{{"-t", "0", "default"}, 1, "%U", ""},
        UsageCase{{"-d", "-1", "default"}, 1, "%U", ""}, UsageCase{{"-bc", "default"}, 1, "%U", ""},
        UsageCase{{"default", "x"}, 1, "%U", ""}, UsageCase{{"usb", "usbdev1.256"}, 1, "%U", ""},
        UsageCase{{"send", ""}, 1, "%U", ""},
        UsageCase{{"-x", "-s", "default"}, 1, "%U", ""},
        UsageCase{{"-s", "-x", "default"}, 1, "",
                  "openlog ScribotInit 0 8\n3 Invalid command line: %P -s -x default\n"},
        UsageCase{{"-b", "stop", "/tmp/s"}, 1, "", "openlog ScribotInit 0 8\n3 Invalid command line: %P -b stop /tmp/s\n"},
        UsageCase{{"-g", "nosuchgroup-qj", "default"}, 1, "group \"nosuchgroup-qj\" does not exist\n", ""},
        UsageCase{{"-g", "4294967296", "default"}, 1, "group \"4294967296\" does not exist\n", ""},
        UsageCase{{"-s", "-g", "nosuchgroup-qj", "usb", "1", "2"}, 1, "",
                  "openlog ScribotInit 0 8\n3 group \"nosuchgroup-qj\" does not exist\n"}));

// The first search runs before serving and reports on stdout; received commands are reported on
// stderr.
TEST_F(Cli, ADaemonWithoutPidFileServesUntilStop) {
    Sandbox::Started d = startDaemon({}, false);
    ASSERT_TRUE(waitForText(d.outPath, "Giving up.\n"));
    EXPECT_EQ(d.out(), "Trying to find Scribot (1/1)...not found.\nGiving up.\n");

    // A successful send prints nothing at all.
    Outcome sent = box.runScribot({"send", socketPath, "nop"});
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.out + sent.err, "");
    ASSERT_TRUE(waitForText(d.errPath, "received command: nop\n"));

    Outcome stopped = box.runScribot({"stop", socketPath});
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(d.process.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(d.err(), "received command: nop\nreceived command: stop\n");
    // A clean stop leaves the socket file in place.
    EXPECT_TRUE(exists(socketPath));
}

TEST_F(Cli, APidFileHoldsTheDaemonsIdUntilItEnds) {
    Sandbox::Started d = startDaemon({}, true);
    // The PID file may exist before it is written, so the wait is for content.
    ASSERT_TRUE(waitForFile(pidPath, [](const std::string& s) { return !s.empty(); }));
    EXPECT_EQ(readFile(pidPath), std::to_string(d.process.pid()) + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    // The socket is created with mode 0700, so only its owner may send to it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(box.runScribot({"stop", socketPath, pidPath}).status, 0);
    EXPECT_EQ(d.process.wait(std::chrono::seconds(30)), 0);
    // A clean stop removes the PID file it was given.
    EXPECT_FALSE(exists(pidPath));
}

// -b: the starting process returns at once; its child, in a session of its own, serves.
TEST_F(Cli, InTheBackgroundTheParentReturnsAndTheDaemonServes) {
    // The parent gets a process group of its own.
    Sandbox::Started parent = box.startScribot({"-b", "-t", "1", "daemon", socketPath, pidPath}, true);
    EXPECT_EQ(parent.process.wait(std::chrono::seconds(30)), 0);
    // The number is parsed only once the trailing newline shows it is complete.
    ASSERT_TRUE(waitForFile(pidPath, [](const std::string& s) { return !s.empty() && s.back() == '\n'; }));
    const pid_t daemonPid = static_cast<pid_t>(std::stol(readFile(pidPath)));
    // The serving process is a different one from the process that was started.
    EXPECT_NE(daemonPid, parent.process.pid());
    // The daemon is not the test's own child; it can be reaped here because Sandbox made the test
    // a child subreaper.
    Process daemon = Process::adopt(daemonPid);
    // A session id equal to the pid means the daemon leads a session of its own.
    EXPECT_EQ(getsid(daemonPid), daemonPid) << "the daemon kept its caller's session";

    ASSERT_TRUE(waitForText(box.syslogPath(), "3 Scribot not found\n"));
    EXPECT_EQ(box.runScribot({"send", socketPath, "nop"}).status, 0);
    ASSERT_TRUE(waitForText(box.syslogPath(), "6 received command: nop\n"));
    EXPECT_EQ(box.runScribot({"stop", socketPath, pidPath}).status, 0);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(30)), 0);
    EXPECT_FALSE(exists(pidPath));
    // With -b every message goes to the system log, at priority 6 for progress and 3 for failure,
    // and none to the files.
    EXPECT_THAT(lines(box.syslog()),
                ElementsAre("openlog ScribotInit 0 8", "6 Trying to find Scribot (1/1)", "3 Scribot not found",
                            "6 received command: nop", "6 received command: stop"));
    // The parent only starts the daemon and ends; it prints nothing.
    EXPECT_EQ(parent.out() + parent.err(), "");
}

TEST_F(Cli, ASecondDaemonOnTheSameSocketEndsAndTheFirstGoesOn) {
    Sandbox::Started first = startDaemon({}, true);
    // A second start with its own PID file, on the socket of a running daemon.
    const Outcome second = box.runScribot({"-t", "1", "daemon", socketPath, box.path("pid2")});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err, "already running\n");
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(exists(box.path("pid2")));
    // The refused start probes the running daemon with a nop, which the first daemon logs; the
    // first daemon is left running.
    ASSERT_TRUE(waitForText(first.errPath, "received command: nop\n"));
    EXPECT_TRUE(first.process.running());
    EXPECT_EQ(box.runScribot({"stop", socketPath, pidPath}).status, 0);
    EXPECT_EQ(first.process.wait(std::chrono::seconds(30)), 0);
}

// Two starts at the same moment, held at a common line until both are ready: one serves, the
// other says so and ends, and stop ends the one that serves.
TEST_F(Cli, DaemonsStartedTogetherLeaveExactlyOneServing) {
    // Several rounds make a real race between the two starts more likely.
    constexpr int Rounds = 8;
    const std::string go = box.path("go");
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The go file is removed, so that the shells of this round wait again.
        std::remove(go.c_str());
        std::vector<Sandbox::Started> starts;
        for (int i = 0; i < 2; ++i) {
            const std::string ready = box.path("ready." + std::to_string(round) + "." + std::to_string(i));
            // The shell creates its ready file and spins until go exists, then execs the binary
            // with the same words ($0 is the binary, set after the script); spinning rather than
            // sleeping lets both resume at almost the same moment.
            const std::string script = ": > '" + ready + "'; while [ ! -e '" + go + "' ]; do :; done; exec \"$0\" \"$@\"";
            starts.push_back(box.start(
                {"/bin/sh", "-c", script, Sandbox::scribotInit(), "-t", "1", "daemon", socketPath, pidPath}));
            // Each shell must be waiting before the next one starts, so that both are held when go
            // appears.
            ASSERT_TRUE(waitForFile(ready, [&](const std::string&) { return exists(ready); }));
        }
        // Creating go releases both starts together.
        writeFile(go, "");

        // The one that ends first is the one that found the other.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls until one of them ends, or 30 s have passed.
        while (starts[0].process.running() && starts[1].process.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If starts[0] is still running, the one that ended is 1. If both are still running at the
        // deadline, 0 is picked, and the zero-wait check below fails with "both still run".
        const int loser = starts[0].process.running() ? 1 : 0;
        Sandbox::Started& refused = starts[loser];
        Sandbox::Started& serving = starts[1 - loser];
        // A wait with a zero time-out gives the status of a process that has already ended, or -1
        // if it is still running.
        ASSERT_EQ(refused.process.wait(std::chrono::seconds(0)), 2) << "both still run";
        EXPECT_EQ(refused.err(), "already running\n");
        EXPECT_EQ(refused.out(), "");
        ASSERT_TRUE(serving.process.running());
        // The PID file must name the process that serves, so the refused start did not write its
        // own number there.
        ASSERT_TRUE(waitForFile(pidPath, [&](const std::string& s) {
            return s == std::to_string(serving.process.pid()) + "\n";
        }));

        EXPECT_EQ(box.runScribot({"stop", socketPath, pidPath}).status, 0);
        EXPECT_EQ(serving.process.wait(std::chrono::seconds(30)), 0);
        EXPECT_THAT(serving.err(), HasSubstr("received command: stop\n"));
        EXPECT_FALSE(exists(pidPath));
    }
}

// A start that cannot take its turn (another holds the lock beside the socket past its wait)
// touches neither the socket nor the PID file.
TEST_F(Cli, AStartThatCannotTakeItsTurnLeavesTheSocketAlone) {
    // The test itself holds an exclusive flock on the lock file beside the socket for the whole
    // run, so the start cannot get its turn.
    const int lock = open((socketPath + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const Outcome o = box.runScribot({"-t", "1", "daemon", socketPath, pidPath});
    // The lock is released only after the run has ended.
    close(lock);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "already running\n");
    // Giving up on the lock happens before the socket or PID file is created.
    EXPECT_FALSE(exists(socketPath));
    EXPECT_FALSE(exists(pidPath));
}

// Where the socket's folder is open to everybody, anybody may put something where the start
// lock goes. Only a regular file of the user that nobody else may write is taken; anything
// else fails the start at once (a FIFO would hold it in open() for ever), before the probe,
// touching neither the socket nor the PID file.
TEST_F(Cli, AStartLockThatIsNotTheUsersAloneFailsTheStartAtOnce) {
    const std::string lockPath = socketPath + ".lock";
    const std::string target = box.path("target");
    // file(mode, owner) returns a maker that writes an empty lock file, sets the mode, and changes
    // the owner only when it differs from the effective user. The inner lambda copies mode and
    // owner because file() has returned by the time the maker runs.
    const auto file = [&](mode_t mode, uid_t owner) {
        return [&, mode, owner] {
            writeFile(lockPath, "");
            return chmod(lockPath.c_str(), mode) == 0 && (owner == geteuid() || chown(lockPath.c_str(), owner, -1) == 0);
        };
    };
    const std::string notRegular = "already exists and is not a regular file";
    const std::string othersWrite = "may be written by other users";
    // Each case names the kind of leftover, how to make it, the expected message, and whether only
    // root can make it.
    const struct {
        const char* what;
        std::function<bool()> make;
        std::string err;
        bool needsRoot;
    } cases[] = {
        {"a FIFO", [&] { return mkfifo(lockPath.c_str(), 0666) == 0; }, notRegular, false},
        {"a link to a file of the user",
         [&] {
             writeFile(target, "");
             return chmod(target.c_str(), 0600) == 0 && symlink(target.c_str(), lockPath.c_str()) == 0;
         },
         notRegular, false},
        {"a directory", [&] { return mkdir(lockPath.c_str(), 0700) == 0; }, notRegular, false},
        {"a file everybody may write", file(0606, geteuid()), othersWrite, false},
        {"a file the group may write", file(0660, geteuid()), othersWrite, false},
        {"a file of another user", file(0600, 65534), "belongs to another user", true},
    };
    // Each case runs on its own, after the previous leftover has been removed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can hand a file to another uid, so for other users the case is reported and
        // skipped.
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped \"%s\": only root can give a file away\n", c.what);
            continue;
        }
        // std::remove also removes the empty directory of the directory case.
        std::remove(lockPath.c_str());
        ASSERT_TRUE(c.make()) << std::strerror(errno);
        // A 10 s time-out turns a start that hangs, for example in open() on a FIFO, into status
        // -1 instead of stalling the test.
        const Outcome o = box.run({Sandbox::scribotInit(), "-t", "1", "daemon", socketPath, pidPath},
                                  std::chrono::seconds(10));
        EXPECT_EQ(o.status, 2) << "-1: it was still starting after 10 s";
        EXPECT_EQ(o.err, "\"" + lockPath + "\" " + c.err + "\n");
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(exists(socketPath));
        EXPECT_FALSE(exists(pidPath));
    }
    // Others may read it: taken.
    std::remove(lockPath.c_str());
    // Mode 0644: others may read it but not write it, so the start takes it.
    ASSERT_TRUE(file(0644, geteuid())());
    Sandbox::Started d = startDaemon({}, true);
    EXPECT_EQ(box.runScribot({"stop", socketPath, pidPath}).status, 0);
    EXPECT_EQ(d.process.wait(std::chrono::seconds(30)), 0);
    // The lock file is left behind after a stop.
    EXPECT_TRUE(exists(lockPath));
}

TEST_F(Cli, LeftoversOfTheWrongKindStopTheStart) {
    // A regular file where the socket should be is refused with status 2 and is not replaced.
    writeFile(socketPath, "not a socket");
    Outcome o = box.runScribot({"daemon", socketPath});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "\"" + socketPath + "\" already exists and is not a socket\n");

    std::remove(socketPath.c_str());
    // A directory where the PID file should be.
    mkdir(pidPath.c_str(), 0755);
    o = box.runScribot({"daemon", socketPath, pidPath});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "\"" + pidPath + "\" already exists and is not a regular file\n");
    EXPECT_EQ(o.out, "");  // no search was made
}

TEST_F(Cli, AKilledDaemonsLeftoversAreRemovedByTheNextStart) {
    {
        // SIGKILL gives the daemon no chance to clean up, so its socket file and its PID file
        // remain.
        Sandbox::Started killed = startDaemon({}, true);
        ASSERT_TRUE(waitForFile(pidPath, [](const std::string& s) { return !s.empty(); }));
        killed.process.signal(SIGKILL);
        killed.process.wait();
    }
    ASSERT_TRUE(exists(socketPath));
    ASSERT_TRUE(exists(pidPath));
    // The next start replaces both leftovers, and the PID file then names the new daemon.
    Sandbox::Started d = startDaemon({}, true);
    ASSERT_TRUE(waitForFile(pidPath, [&](const std::string& s) { return s == std::to_string(d.process.pid()) + "\n"; }));
    // Stop through the socket needs no PID file.
    EXPECT_EQ(box.runScribot({"stop", socketPath}).status, 0);
    EXPECT_EQ(d.process.wait(std::chrono::seconds(30)), 0);
}

// Each command form through the binary, told apart by what it logs.
TEST_F(Cli, EveryCommandFormIsServedAsItsGrammarSays) {
    // With -s each command the daemon handles becomes one log line, so the order of those lines
    // can be compared exactly.
    Sandbox::Started d = startDaemon({"-s"}, false);
    ASSERT_TRUE(waitForText(box.syslogPath(), "3 Scribot not found\n"));
    // 11 characters of command plus 116 spaces make 127 bytes, which are still served; one more
    // space, 128 bytes, is logged as "message too big".
    const std::string padded127 = "add usb 3 7" + std::string(116, ' ');
    struct Form {
        std::string text;
        std::vector<std::string> logged;
    };
    // An invalid command is logged twice: once as received, then as invalid.
    auto invalid = [](const std::string& t) {
        return std::vector<std::string>{"6 received command: " + t, "3 invalid command: " + t};
    };
    // An accepted add logs its search: bus 3 and device 7 become dev_bus_003_007, with one try
    // because the daemon was started with -t 1.
    auto searched = [](const std::string& t, const std::string& path) {
        return std::vector<std::string>{"6 received command: " + t, "6 Trying to find Scribot at " + path + " (1/1)",
                                        "3 Scribot not found at " + path};
    };
    // Extra spaces between the words of add, and after them, are accepted. Bus 0, device 256, a
    // fourth number, "usb3" run together, the empty datagram and "stop " with a trailing space are
    // all invalid.
    const std::vector<Form> forms = {
        {"nop", {"6 received command: nop"}},
        {"add usb 3 7", searched("add usb 3 7", "dev_bus_003_007")},
        {"add  usb 3 7 ", searched("add  usb 3 7 ", "dev_bus_003_007")},
        {"add   usb   3   7", searched("add   usb   3   7", "dev_bus_003_007")},
        {padded127, searched(padded127, "dev_bus_003_007")},
        {padded127 + " ", {"3 message too big"}},
        {std::string(200, 'a'), {"3 message too big"}},
        {"", invalid("")},
        {"add usb 0 7", invalid("add usb 0 7")},
        {"add usb 3 256", invalid("add usb 3 256")},
        {"add usb 3 7 8", invalid("add usb 3 7 8")},
        {"add usb3 7", invalid("add usb3 7")},
        {"add usb 3", invalid("add usb 3")},
        {"add", invalid("add")},
        {"addusb 3 7", invalid("addusb 3 7")},
        {"stop ", invalid("stop ")},
        {"hello", invalid("hello")},
    };
    // Starts from what is already logged: the openlog line and the first search.
    std::vector<std::string> expected = lines(box.syslog());
    for (const Form& f : forms) {
        // sendRaw sends the bytes exactly as given, without joining words; each datagram is sent
        // only after the previous one has been handed over, so they arrive in this order.
        ASSERT_TRUE(sendRaw(socketPath, f.text)) << f.text;
        expected.insert(expected.end(), f.logged.begin(), f.logged.end());
    }
    EXPECT_EQ(box.runScribot({"send", socketPath, "stop"}).status, 0);
    expected.push_back("6 received command: stop");
    EXPECT_EQ(d.process.wait(std::chrono::seconds(60)), 0);
    // The whole log must match in order, with no line missing or added.
    EXPECT_THAT(lines(box.syslog()), ElementsAreArray(expected));
    // With -s the daemon writes nothing to stdout or stderr.
    EXPECT_EQ(d.out() + d.err(), "");
}

// Only a lower bound: the search must not begin before the delay has passed.
TEST_F(Cli, TheSearchDelayHoldsBackTheAddSearch) {
    // A delay of 1500 ms before each add search.
    Sandbox::Started d = startDaemon({"-s", "-d", "1500"}, false);
    ASSERT_TRUE(waitForText(box.syslogPath(), "3 Scribot not found\n"));
    // The clock starts before the send, so the measured gap can only overstate the delay.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendRaw(socketPath, "add usb 1 2"));
    ASSERT_TRUE(waitForText(box.syslogPath(), "Trying to find Scribot at dev_bus_001_002 (1/1)\n"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
    EXPECT_EQ(box.runScribot({"stop", socketPath}).status, 0);
    EXPECT_EQ(d.process.wait(std::chrono::seconds(30)), 0);
}

// The daemon's socket file is replaced by one that nobody serves: stop falls back to the PID
// file, also when an update has replaced the program under the running daemon (its command
// line still names it).
TEST_F(Cli, StopThroughAStaleSocketFallsBackToThePidFile) {
    // A copy of the binary that can be deleted while its daemon runs.
    const std::string copy = box.path("ScribotInit");
    {
        std::ifstream from(Sandbox::scribotInit(), std::ios::binary);
        std::ofstream(copy, std::ios::binary) << from.rdbuf();
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    const struct {
        const char* what;
        std::string program;
        bool replaced;
    } cases[] = {
        {"the program that stops it", Sandbox::scribotInit(), false},
        {"a program replaced since", copy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Started with the case's program path, so its command line names that file.
        Sandbox::Started d = box.start({c.program, "-t", "1", "daemon", socketPath, pidPath});
        ASSERT_TRUE(waitForFile(pidPath, [&](const std::string& s) {
            return s == std::to_string(d.process.pid()) + "\n";
        })) << d.err();
        // The executable is deleted while the daemon still runs from it.
        if (c.replaced)
            std::remove(c.program.c_str());
        std::remove(socketPath.c_str());
        // A socket bound and then closed: the file exists, but sendto to it gets ECONNREFUSED.
        makeStaleSocket(socketPath);
        const Outcome o = box.runScribot({"stop", socketPath, pidPath});
        EXPECT_EQ(o.status, 0);
        // stop reports the failed send, then ends the daemon through the PID file and still exits
        // 0.
        EXPECT_EQ(o.err, "sendto(\"" + socketPath + "\"): Connection refused\n");
        // 128 + SIGINT: the daemon died of the SIGINT that stop sent.
        EXPECT_EQ(d.process.wait(std::chrono::seconds(30)), 128 + SIGINT);
        EXPECT_TRUE(exists(pidPath));  // no handler: a signalled daemon leaves its files
    }
}

// The daemon crashed and its number went to another program: stop leaves that one alone and
// says that no daemon runs.
TEST_F(Cli, StopLeavesAProcessThatIsNotTheDaemonAlone) {
    const struct {
        const char* what;
        bool staleSocket;
        std::string err;
    } cases[] = {
        {"socket left behind", true, "sendto(\"" + socketPath + "\"): Connection refused\nkill(): No such process\n"},
        {"no socket", false, "kill(): No such process\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(socketPath.c_str());
        if (c.staleSocket)
            makeStaleSocket(socketPath);
        // An unrelated process whose pid the PID file will name.
        Sandbox::Started standIn = box.start({"/bin/sleep", "600"});
        writeFile(pidPath, std::to_string(standIn.process.pid()) + "\n");
        const Outcome o = box.runScribot({"stop", socketPath, pidPath});
        EXPECT_EQ(o.status, 0);
        // stop reports that no such process exists instead of signalling it, and still exits 0.
        EXPECT_EQ(o.err, c.err);
        // A SIGINT sent by stop would be pending before this one and end it first.
        ASSERT_TRUE(standIn.process.signal(SIGTERM));
        EXPECT_EQ(standIn.process.wait(std::chrono::seconds(30)), 128 + SIGTERM);
    }
}

// The PID file outlived its daemon and names a process of the program that is not the daemon
// of the socket stop was given: the daemon of another socket, or a pad search. stop leaves
// both alone, and the other daemon serves on. The daemon of this socket, started with a
// relative path in its folder, is ended by the same fallback.
TEST_F(Cli, StopSignalsOnlyTheDaemonOfItsOwnSocket) {
    const std::string otherSocket = box.path("other.sock");
    const std::string otherPid = box.path("other.pid");
    // A daemon on another socket, with its own PID file.
    Sandbox::Started other = box.startScribot({"-t", "1", "daemon", otherSocket, otherPid});
    ASSERT_TRUE(waitForFile(otherPid, [&](const std::string& s) {
        return s == std::to_string(other.process.pid()) + "\n";
    })) << other.err();
    // With 1000 tries this search keeps running throughout, as a process of the same program that
    // is not a daemon.
    Sandbox::Started searching = box.startScribot({"-t", "1000", "default"});
    for (const Sandbox::Started* holder : {&other, &searching}) {
        writeFile(pidPath, std::to_string(holder->process.pid()) + "\n");
        const Outcome o = box.runScribot({"stop", socketPath, pidPath});
        EXPECT_EQ(o.status, 0);
        // Neither holder of the number is signalled; a missing socket adds no message of its own.
        EXPECT_EQ(o.err, "kill(): No such process\n");
    }
    ASSERT_TRUE(sendRaw(otherSocket, "nop"));
    EXPECT_TRUE(waitForText(other.errPath, "received command: nop\n"));
    EXPECT_TRUE(other.process.running());
    EXPECT_EQ(box.runScribot({"stop", otherSocket, otherPid}).status, 0);
    EXPECT_EQ(other.process.wait(std::chrono::seconds(30)), 0);
    // A SIGINT sent by stop would be pending before this one and end it first.
    ASSERT_TRUE(searching.process.signal(SIGTERM));
    EXPECT_EQ(searching.process.wait(std::chrono::seconds(30)), 128 + SIGTERM);

    // $0 is the binary and $1 the test directory; the daemon is started there with the relative
    // names sock and pid, which are the same files as socketPath and pidPath.
    Sandbox::Started relative = box.start({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" -t 1 daemon sock pid",
                                           Sandbox::scribotInit(), box.dir.path()});
    ASSERT_TRUE(waitForFile(pidPath, [&](const std::string& s) {
        return s == std::to_string(relative.process.pid()) + "\n";
    })) << relative.err();
    // Without a socket, stop has to use the PID file.
    std::remove(socketPath.c_str());
    const Outcome o = box.runScribot({"stop", socketPath, pidPath});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    // The relative paths in its command line still mark it as the daemon of this socket, so it is
    // ended by SIGINT.
    EXPECT_EQ(relative.process.wait(std::chrono::seconds(30)), 128 + SIGINT);
}

// A daemon started in the background of a script inherits SIGINT ignored, and a starter may
// leave it blocked as well; the SIGINT of stop's fallback (its socket gone) still ends it.
TEST_F(Cli, TheFallbackSigintEndsADaemonStartedWithSigintIgnored) {
    const struct {
        const char* what;
        std::string script;
        std::vector<int> blocked;
        bool background;
    } cases[] = {
        {"started with & in a script", "\"$0\" \"$@\" &", {}, true},
        {"ignored and blocked by its starter", "trap '' INT; exec \"$0\" \"$@\"", {SIGINT}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(pidPath.c_str());
        Sandbox::Started started = box.start(
            {"/bin/sh", "-c", c.script, Sandbox::scribotInit(), "-t", "1", "daemon", socketPath, pidPath}, false,
            c.blocked);
        std::string pidText;
        // The text is kept, so the background case can read the pid from it afterwards.
        ASSERT_TRUE(waitForFile(pidPath, [&](const std::string& s) {
            pidText = s;
            return !s.empty() && s.back() == '\n';
        })) << started.err();
        std::optional<Process> adopted;
        if (c.background) {
            // The shell ends as soon as it has started the job; the daemon is adopted by the pid
            // from its file.
            ASSERT_EQ(started.process.wait(std::chrono::seconds(30)), 0);
            adopted.emplace(Process::adopt(static_cast<pid_t>(std::stol(pidText))));
        } else {
            // exec keeps the pid, so the shell's process is the daemon itself.
            ASSERT_EQ(pidText, std::to_string(started.process.pid()) + "\n");
        }
        Process& daemon = c.background ? *adopted : started.process;

        std::remove(socketPath.c_str());
        const Outcome o = box.runScribot({"stop", socketPath, pidPath});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        // Death by SIGINT shows that neither the inherited ignored disposition nor the blocked
        // mask kept the fallback's signal out.
        EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), 128 + SIGINT) << "still running 10 s after stop";
    }
}

TEST_F(Cli, StopRefusesPidFilesItCannotTrust) {
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"123", "malformed PID in \"" + pidPath + "\"\n"},
        {"12a\n", "malformed PID in \"" + pidPath + "\"\n"},
        {"-1\n", "malformed PID in \"" + pidPath + "\"\n"},
        {"", "read(\"" + pidPath + "\"): EOF\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(pidPath, c.text);
        const Outcome o = box.runScribot({"stop", socketPath, pidPath});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, c.err);
    }
    // No socket and no PID file: nothing runs, and stop exits 0 silently.
    std::remove(pidPath.c_str());
    const Outcome nothing = box.runScribot({"stop", socketPath, pidPath});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out + nothing.err, "");
}

TEST_F(Cli, SendWithoutADaemonFails) {
    const Outcome o = box.runScribot({"send", socketPath, "add", "usb", "1", "2"});
    EXPECT_EQ(o.status, 2);
    // No socket file at all gives ENOENT from sendto, and status 2.
    EXPECT_EQ(o.err, "sendto(\"" + socketPath + "\"): No such file or directory\n");
}

// Several senders at once, thousands of datagrams: nothing lost, the daemon stays up and
// keeps its socket, and "stop" still ends it.
TEST_F(Cli, ABurstFromConcurrentSendersIsServedWhole) {
    Sandbox::Started d = startDaemon({}, false);
    ASSERT_TRUE(waitForText(d.outPath, "Giving up.\n"));
    // 8 senders times 5000 gives 40000 datagrams, 10000 of each kind.
    constexpr int Senders = 8;
    constexpr int PerSender = 5000;
    std::atomic<int> failures{0};
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < Senders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < PerSender; ++i) {
                std::string text;
                // i % 4 picks the kind: nop, an unknown word, 200 bytes over the size limit, or
                // add with the invalid bus 0.
                switch (i % 4) {
                case 0: text = "nop"; break;
                case 1: text = "sender " + std::to_string(s) + " " + std::to_string(i); break;
                case 2: text = std::string(200, 'x'); break;
                default: text = "add usb 0 " + std::to_string(i); break;
                }
                // Each sendRaw uses a fresh socket; failures are counted atomically because all
                // threads add to the same counter.
                if (!sendRaw(socketPath, text))
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : senders)
        t.join();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(failures.load(), 0);
    // stop is sent only after every sender has finished, so it is queued behind all the other
    // datagrams.
    ASSERT_EQ(box.runScribot({"send", socketPath, "stop"}).status, 0);
    ASSERT_EQ(d.process.wait(std::chrono::seconds(120)), 0);
    const auto served = std::chrono::steady_clock::now();

    const std::string err = d.err();
    constexpr int Total = Senders * PerSender;
    // Each kind must be served exactly 40000 / 4 = 10000 times, so none were lost or served twice.
    EXPECT_EQ(count(err, "received command: nop\n"), static_cast<std::size_t>(Total / 4));
    EXPECT_EQ(count(err, "invalid command: sender "), static_cast<std::size_t>(Total / 4));
    EXPECT_EQ(count(err, "message too big\n"), static_cast<std::size_t>(Total / 4));
    EXPECT_EQ(count(err, "invalid command: add usb 0 "), static_cast<std::size_t>(Total / 4));
    EXPECT_EQ(count(err, "received command: stop\n"), 1u);
    // The load leaves the socket file in place.
    EXPECT_TRUE(exists(socketPath));

    // The timings are only printed and recorded, never checked.
    const double sendSeconds = std::chrono::duration<double>(sent - begin).count();
    const double allSeconds = std::chrono::duration<double>(served - begin).count();
    std::printf("load: %d datagrams from %d senders sent in %.3f s, served and stopped after %.3f s (%.0f/s)\n",
                Total, Senders, sendSeconds, allSeconds, Total / allSeconds);
    // RecordProperty adds these values to gtest's XML report.
    RecordProperty("datagrams", Total);
    RecordProperty("served_per_second", static_cast<int>(Total / allSeconds));
}

}  // namespace
