/*
 * Runs runScribotInit in-process against a FakeHost and a FakeOpener, then checks the exit status,
 * the printed and logged text, the places opened and the device nodes whose group changed.
 * ProgramTest::run puts the program name in front of the words and builds a null-terminated argv
 * over them. It also gives a fresh opener a script of attempts; pads() reads what that opener
 * recorded. Parameterised suites walk through usage errors, search targets and group texts. Status
 * 1 marks a usage or group error, 2 a failed search or send, and 0 success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "FakePad.h"
#include "Sockets.h"
#include "TempDir.h"
#include "initialiser/Program.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

class ProgramTest : public testing::Test {
protected:
    // args is taken by value because argv points into its strings through data(), so they must
    // live until runScribotInit returns. Each call replaces opener_, so pads() describes only the
    // latest run.
    int run(std::vector<std::string> args, std::vector<Attempt> script = {Attempt::answers()}) {
        opener_ = std::make_unique<FakeOpener>(std::move(script));
        // argv[0] is the program name, so the first word given becomes argv[1], and the argc
        // passed on counts it as well.
        args.insert(args.begin(), "ScribotInit");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // As in a real argv, argv[argc] is a null pointer; it is not counted in argc.
        argv.push_back(nullptr);
        return scribotinit::runScribotInit(static_cast<int>(args.size()), argv.data(), host, opener_->opener());
    }
    // Valid only after run, because opener_ is created there.
    PadLog& pads() { return *opener_->log; }

    FakeHost host;
    std::unique_ptr<FakeOpener> opener_;
};

TEST_F(ProgramTest, NoArgumentsPrintTheUsageText) {
    EXPECT_EQ(run({}), 1);
    const std::string usage = host.out();
    // The length and the line count pin the text on their own, so a change to UsageText is caught
    // here as well as by the comparison below.
    EXPECT_EQ(usage.size(), 479u);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 14);
    EXPECT_EQ(usage, scribotinit::UsageText);
    // Both ends are checked, so the first line and the last option keep their exact wording.
    EXPECT_THAT(usage, testing::StartsWith("Usage:\n  ScribotInit [OPTIONS] default\n"));
    EXPECT_THAT(usage, testing::EndsWith("  -d       Delay in ms (default: 0)\n  -s       Use syslog\n"));
    // Without -s nothing may reach the system log, not even an openlog.
    EXPECT_THAT(host.syslog(), IsEmpty());
}

TEST_F(ProgramTest, AnEmptyArgumentVectorIsAUsageError) {
    // argc 0 with only the terminating null: even with no program name the result is still status
    // 1 and the usage text.
    char* argv[] = {nullptr};
    FakeOpener opener({Attempt::answers()});
    EXPECT_EQ(scribotinit::runScribotInit(0, argv, host, opener.opener()), 1);
    EXPECT_EQ(host.out(), scribotinit::UsageText);
}

// Arguments as a test parameter, shown as the command line they make.
struct Args {
    std::vector<std::string> words;
};

// Joins the words with single spaces and shows an empty word as '', so {"daemon", ""} prints as
// daemon '' in the names of failing cases.
std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words)
        line += (line.empty() ? "" : " ") + (w.empty() ? std::string("''") : w);
    return line;
}

// gtest finds this by argument-dependent lookup and uses it to print the parameter when a case
// fails.
void PrintTo(const Args& a, std::ostream* os) { *os << joined(a.words); }

class UsageErrorTest : public ProgramTest, public testing::WithParamInterface<Args> {};

TEST_P(UsageErrorTest, PrintsTheUsageTextAndSearchesNothing) {
    EXPECT_EQ(run(GetParam().words), 1);
    EXPECT_EQ(host.out(), scribotinit::UsageText);
    // A usage error is found before any pad is opened.
    EXPECT_THAT(pads().opens, IsEmpty());
}

// Bounds taken from these cases and the search cases below: -t must be 1 to 1000 and -d 0 to
// 99000. An option missing its value, combined flags such as -bc, a lone '-', a mode word in the
// wrong case, and surplus or missing words are all refused. usb takes a bus and a device of 1 to
// 255, either as two numbers or as exactly usbdevBUS.DEVICE. daemon, stop and send need a
// non-empty socket path.
INSTANTIATE_TEST_SUITE_P(Words, UsageErrorTest,
                         testing::Values(Args{{"-t", "0", "default"}},
                                         Args{{"-t", "1001", "default"}},
                                         Args{{"-t", "x", "default"}},
                                         Args{{"-t"}},
                                         Args{{"-d", "-1", "default"}},
                                         Args{{"-d", "99001", "default"}},
                                         Args{{"-g"}},
                                         Args{{"-bc", "default"}},
                                         Args{{"-x", "default"}},
                                         Args{{"-", "default"}},
                                         Args{{"default", "extra"}},
                                         Args{{"Default"}},
                                         Args{{"usb"}},
                                         Args{{"usb", "1"}},
                                         Args{{"usb", "256", "1"}},
                                         Args{{"usb", "1", "0"}},
                                         Args{{"usb", "1", "2", "3"}},
                                         Args{{"usb", "usbdev1.2x"}},
                                         Args{{"usb", "usbdev0.2"}},
                                         Args{{"usb", "usbdev1.256"}},
                                         Args{{"usb", "usbdev1"}},
                                         Args{{"usb", "usbdev1."}},
                                         Args{{"usb", "usbdev.2"}},
                                         Args{{"usb", "usbdev1.2", "3"}},
                                         Args{{"daemon"}},
                                         Args{{"daemon", ""}},
                                         Args{{"daemon", "/tmp/s", ""}},
                                         Args{{"daemon", "/tmp/s", "/tmp/p", "x"}},
                                         Args{{"stop"}},
                                         Args{{"stop", ""}},
                                         Args{{"send"}},
                                         Args{{"send", ""}}));

// path and port are what the first open must receive, and tries is how many opens the run must
// make in total.
struct SearchCase {
    std::vector<std::string> args;
    std::string path;
    int port;
    int tries;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << joined(c.args); }

class SearchModeTest : public ProgramTest, public testing::WithParamInterface<SearchCase> {};

TEST_P(SearchModeTest, SearchesThePlaceTheWordsName) {
    const SearchCase& c = GetParam();
    // With the silent script no attempt finds a pad, so every try is used, the run gives up, and
    // the status is 2.
    EXPECT_EQ(run(c.args, {Attempt::silent()}), 2);
    ASSERT_EQ(pads().opens.size(), static_cast<std::size_t>(c.tries));
    EXPECT_EQ(pads().opens[0], std::make_pair(c.path, c.port));
    EXPECT_THAT(host.out(), testing::EndsWith("Giving up.\n"));
}

// -t given twice keeps the last value, so 2 then 1 makes one try, and default alone makes 3 tries.
// The default search opens "" with port -1; a usb target opens a dev_bus path with port 0. Bus and
// device are written as three hex digits: 18 becomes 012 and 255 becomes 0ff. -d 99000 is still
// accepted.
INSTANTIATE_TEST_SUITE_P(Modes, SearchModeTest,
                         testing::Values(SearchCase{{"-t", "1", "default"}, "", -1, 1},
                                         SearchCase{{"default"}, "", -1, 3},
                                         SearchCase{{"-t", "2", "-t", "1", "usb", "1", "2"}, "dev_bus_001_002", 0, 1},
                                         SearchCase{{"-t", "1", "usb", "usbdev1.2"}, "dev_bus_001_002", 0, 1},
                                         SearchCase{{"-t", "1", "usb", "255", "255"}, "dev_bus_0ff_0ff", 0, 1},
                                         SearchCase{{"-t", "1", "usb", "usbdev18.255"}, "dev_bus_012_0ff", 0, 1},
                                         SearchCase{{"-d", "99000", "-t", "1", "default"}, "", -1, 1}));

TEST_F(ProgramTest, AFoundPadEndsWithStatusZero) {
    // -t 1000 is the largest count accepted; the default script answers on the first try, and -c
    // sends clearLcd to the pad that was found.
    EXPECT_EQ(run({"-c", "-t", "1000", "default"}), 0);
    EXPECT_THAT(pads().calls, testing::Contains("clearLcd"));
    EXPECT_EQ(host.err(), "Scribot (model SCRIBOT STU-540) found\n");
    EXPECT_THAT(host.sleeps(), IsEmpty());  // -d plays no part outside the daemon
}

TEST_F(ProgramTest, AnUnknownOptionBeforeTheSystemLogFlagPrintsTheUsageText) {
    // Options are handled in order: -x is met before -s has chosen the system log, so the usage
    // text goes to stdout and the log stays untouched.
    EXPECT_EQ(run({"-x", "-s", "default"}), 1);
    EXPECT_EQ(host.out(), scribotinit::UsageText);
    EXPECT_THAT(host.syslog(), IsEmpty());
}

TEST_F(ProgramTest, AnUnknownOptionBehindTheSystemLogFlagLogsTheCommandLine) {
    // Once -s has been seen, the error goes to the system log instead: priority 3, the whole
    // command line including argv[0], and nothing printed.
    EXPECT_EQ(run({"-s", "-x", "default"}), 1);
    EXPECT_EQ(host.out(), "");
    EXPECT_THAT(host.syslog(), ElementsAre(SyslogLine{3, "Invalid command line: ScribotInit -s -x default\n"}));
    EXPECT_EQ(host.openlogCalls(), 1);
}

TEST_F(ProgramTest, BackgroundWithStopOrSendIsAUsageErrorInTheSystemLog) {
    // -b alone also switches to the system log, so this error is logged although no -s was given;
    // stop and send refuse -b.
    EXPECT_EQ(run({"-b", "stop", "/tmp/s"}), 1);
    EXPECT_EQ(run({"-s", "-b", "send", "/tmp/s", "nop"}), 1);
    EXPECT_EQ(host.out(), "");
    EXPECT_THAT(host.syslog(), ElementsAre(SyslogLine{3, "Invalid command line: ScribotInit -b stop /tmp/s\n"},
                                           SyslogLine{3, "Invalid command line: ScribotInit -s -b send /tmp/s nop\n"}));
    EXPECT_EQ(host.openlogCalls(), 3);  // every -b and -s opens the log again
}

struct GroupCase {
    std::vector<std::string> args;
    unsigned group;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << joined(c.args); }

class GroupTest : public ProgramTest, public testing::WithParamInterface<GroupCase> {};

// The script's pad lives at /dev/bus/usb/001/018, and only that node is chowned, to the group that
// was given.
TEST_P(GroupTest, TheFoundPadsNodeGetsTheGroup) {
    EXPECT_EQ(run(GetParam().args), 0);
    EXPECT_THAT(host.chowns(), ElementsAre(std::make_pair(std::string("/dev/bus/usb/001/018"), GetParam().group)));
}

// Cases: "" counts as group 0 and "007" as 7. 2147483647 is the largest number accepted, and a
// name is looked up. Only the last -g counts: the unknown name before root causes no error.
INSTANTIATE_TEST_SUITE_P(Texts, GroupTest,
                         testing::Values(GroupCase{{"-g", "0", "default"}, 0}, GroupCase{{"-g", "", "default"}, 0},
                                         GroupCase{{"-g", "007", "default"}, 7},
                                         GroupCase{{"-g", "2147483647", "default"}, 2147483647u},
                                         GroupCase{{"-g", "root", "default"}, 0},
                                         GroupCase{{"-g", "nosuchgroup-qj", "-g", "root", "default"}, 0}));

TEST_F(ProgramTest, WithoutGroupNoNodeChangesOwner) {
    EXPECT_EQ(run({"default"}), 0);
    EXPECT_THAT(host.chowns(), IsEmpty());
    // Without -g the pad is never even asked for its device path.
    EXPECT_THAT(pads().calls, testing::Not(testing::Contains("getDevicePath")));
}

TEST_F(ProgramTest, AGroupByNameComesFromTheGroupDatabase) {
    // Any group other than root that the database holds.
    setgrent();
    std::string name;
    unsigned gid = 0;
    while (const group* g = getgrent()) {
        if (g->gr_gid != 0) {
            name = g->gr_name;
            gid = g->gr_gid;
            break;
        }
    }
    endgrent();
    if (name.empty())
        GTEST_SKIP() << "the group database holds root alone";
    EXPECT_EQ(run({"-g", name, "default"}), 0);
    EXPECT_THAT(host.chowns(), ElementsAre(std::make_pair(std::string("/dev/bus/usb/001/018"), gid)));
}

TEST_F(ProgramTest, AnUnknownGroupEndsWithStatusOneBeforeAnySearch) {
    // Numbers just past 2147483647, past 32 bits and past 64 bits are all reported as unknown
    // groups, in the same message as an unknown name.
    for (const char* text : {"nosuchgroup-qj", "2147483648", "4294967296", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        // A fresh host for each text, so that out() holds only this run's output; the fixture's
        // host would gather output across the loop.
        FakeHost fresh;
        std::vector<std::string> args{"ScribotInit", "-g", text, "default"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        FakeOpener opener({Attempt::answers()});
        // argc 4 counts the program name and the three words.
        EXPECT_EQ(scribotinit::runScribotInit(4, argv.data(), fresh, opener.opener()), 1);
        EXPECT_EQ(fresh.out(), "group \"" + std::string(text) + "\" does not exist\n");
        EXPECT_THAT(opener.log->opens, IsEmpty());
    }
    // Even with no mode word the unknown group is what gets reported, and to the system log,
    // because -s came first.
    EXPECT_EQ(run({"-s", "-g", "nosuchgroup-qj"}), 1);
    EXPECT_THAT(host.syslog(), ElementsAre(SyslogLine{3, "group \"nosuchgroup-qj\" does not exist\n"}));
}

TEST_F(ProgramTest, SendJoinsItsWordsIntoOneDatagram) {
    TempDir dir;
    const std::string path = dir.path() + "/s";
    // A bound datagram socket stands at the path, so that send has a receiver.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_un address = localAddress(path);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // The words after the path are joined with single spaces into one datagram.
    EXPECT_EQ(run({"send", path, "add", "usb", "1", "12"}), 0);
    // With no command words the datagram is empty, and the status is still 0.
    EXPECT_EQ(run({"send", path}), 0);
    char buffer[256];
    // MSG_DONTWAIT makes a missing datagram fail the check instead of blocking the test.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "add usb 1 12");
    n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    EXPECT_EQ(n, 0);  // the empty datagram
    close(fd);

    // After close the socket file stays but nothing receives on it, so sendto fails with
    // ECONNREFUSED and the status is 2.
    EXPECT_EQ(run({"send", path, "nop"}), 2);
    EXPECT_EQ(host.err(), "sendto(\"" + path + "\"): Connection refused\n");
}

}  // namespace
