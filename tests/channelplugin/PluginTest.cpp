// The plug-in as the client meets it: loaded with dlopen, driven through Load and
// its procedure table, with a real qxvchelper stand-in forked behind real pipes.
#include "FakeIcaClient.h"
#include "HarnessEnv.h"
#include "../channelaccess/SyslogCapture.h"
#include "../support/TestFiles.h"
#include "../support/ThreadList.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace harness;
using namespace std::chrono_literals;

using testsupport::readFile;

// getline drops a trailing empty field, so one is added back: "a|" gives {"a", ""}, while "" gives
// no items at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, separator)) {
        out.push_back(item);
    }
    if (!text.empty() && text.back() == separator) {
        out.push_back("");
    }
    return out;
}

// The fake helper's first packet: "hello pid=P args=a|b|c fds=0,1,2".
struct Hello {
    pid_t pid = -1;
    std::vector<std::string> args;
    std::vector<int> fds;
};

// For "hello pid=42 args=a|b fds=0,1" this yields pid 42, args {a, b} and fds {0, 1}; without the
// "hello " prefix or any of the three markers, pid stays -1.
Hello parseHello(const Bytes& packet) {
    const std::string text = textOf(packet);
    Hello h;
    const std::size_t pid = text.find("pid=");
    const std::size_t args = text.find(" args=");
    // Searched from the end, so an argument that itself contains " fds=" still ends at the last
    // marker.
    const std::size_t fds = text.rfind(" fds=");
    if (text.rfind("hello ", 0) != 0 || pid == std::string::npos || args == std::string::npos ||
        fds == std::string::npos) {
        return h;
    }
    h.pid = std::stoi(text.substr(pid + 4, args - pid - 4));
    h.args = split(text.substr(args + 6, fds - args - 6), '|');
    for (const std::string& fd : split(text.substr(fds + 5), ',')) {
        h.fds.push_back(std::stoi(fd));
    }
    return h;
}

std::size_t openFdCount() {
    // The iterator's own descriptor is counted too, but only differences between two calls are
    // compared, so it cancels.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Children of this thread that are not reaped yet (zombies included).
std::string unreapedChildren() {
    const long tid = syscall(SYS_gettid);
    // Children are listed per task, so this thread's list is read; it names forked processes until
    // they are reaped, zombies included.
    return readFile("/proc/self/task/" + std::to_string(tid) + "/children");
}

// Signal 0 only checks existence; a zombie still exists, so true also means the process was
// reaped.
bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// The messages of a trace file; a line without the time stamp fails.
std::vector<std::string> traceMessages(const std::string& text) {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6} )");
    std::vector<std::string> out;
    for (const std::string& line : split(text, '\n')) {
        if (line.empty()) {
            continue;
        }
        std::smatch m;
        // A line without the stamp fails the calling test but is still kept whole, so later
        // comparisons show what it held.
        EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
        out.push_back(m.empty() ? line : line.substr(static_cast<std::size_t>(m.length(0))));
    }
    return out;
}

// TearDown resets plugin explicitly, so the LoadedPlugin destructor (close if loaded, dlclose,
// clear g_client) runs before the temporary folder is removed.
class Plugin : public ::testing::Test {
protected:
    void SetUp() override { plugin = std::make_unique<LoadedPlugin>(QP_PLUGIN_PATH); }
    void TearDown() override { plugin.reset(); }

    // Binds the stand-in at the helper's path; false skips the test.
    bool withFakeHelper() {
        if (!useHelper(QP_FAKE_HELPER_PATH)) {
            return false;
        }
        std::ofstream(fakeHelperLog(), std::ios::trunc);
        return true;
    }
    // Loads, opens and takes the helper's first packet.
    Hello openWithHelper() {
        // EXPECT rather than ASSERT so a value can still be returned; a failure yields Hello{}
        // with pid -1, which callers check.
        EXPECT_EQ(plugin->load(), 0);
        std::uint16_t sizeWord = 0;
        EXPECT_EQ(plugin->open(&sizeWord), 0);
        EXPECT_EQ(sizeWord, 48);
        // The helper's hello reaches the client only through polls.
        EXPECT_TRUE(plugin->pollUntilAccepted(1));
        return plugin->client.accepted.empty() ? Hello{} : parseHello(plugin->client.accepted[0]);
    }

    // Traces every line into that file and runs a first session, which opens what
    // stays open (the trace file, at its first line).
    bool traceEverythingInto(const std::string& trace) {
        client().intSettings["TraceLevel"] = 5;
        client().stringSettings["TraceFile"] = trace;
        // Close is done even when the open failed, so no helper outlives this first session.
        const bool opened = openWithHelper().pid > 0;
        return plugin->close() == 0 && opened;
    }

    testsupport::TempDir dir{"qp-plugin."};
    std::unique_ptr<LoadedPlugin> plugin;
    FakeClient& client() { return plugin->client; }
};

// GTEST_SKIP returns from the enclosing function, so this must be used in the test body itself;
// do/while makes it one statement.
#define REQUIRE_HELPER()                                                                      \
    do {                                                                                      \
        if (!withFakeHelper()) {                                                              \
            GTEST_SKIP() << "no helper place: " << helperMountProblem();                      \
        }                                                                                     \
    } while (0)

TEST_F(Plugin, LoadHandsOverEightProceduresAndUnloadTakesThemBack) {
    int marker = 0;
    // Load is given a non-null libMgrCallTable and must still fill eight procedures; Unload must
    // clear the count, the table and the driver data.
    plugin->link.libMgrCallTable = &marker;
    ASSERT_EQ(plugin->load(), 0);
    EXPECT_EQ(plugin->link.procedureCount, 8);
    ASSERT_NE(plugin->link.procedures, nullptr);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(plugin->link.procedures[i], nullptr) << i;
    }
    EXPECT_NE(plugin->link.driverData, nullptr);
    ASSERT_EQ(plugin->unload(), 0);
    EXPECT_EQ(plugin->link.procedureCount, 0);
    EXPECT_EQ(plugin->link.procedures, nullptr);
    EXPECT_EQ(plugin->link.driverData, nullptr);
}

TEST_F(Plugin, DriverInfoNeedsFiftyTwoBytes) {
    ASSERT_EQ(plugin->load(), 0);
    std::uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    // 51 bytes is one short: the plug-in answers 1004, puts the 52 it needs into length and writes
    // nothing, which the 0xEE fill checks.
    IcaModuleInfoRequest request{buffer, 51};
    std::uint16_t sizeWord = 0;
    EXPECT_EQ(plugin->call(kIcaInfo, &request, &sizeWord), 1004);
    EXPECT_EQ(request.length, 52);
    EXPECT_EQ(sizeWord, 16);
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](std::uint8_t b) { return b == 0xEE; }));

    // With room, only bytes 0 to 51 change: 0 and 1 hold the length 52 low byte first, byte 2
    // stays the client's, and "ICA" with its terminator sits at 19.
    request.length = sizeof buffer;
    EXPECT_EQ(plugin->call(kIcaInfo, &request, &sizeWord), 0);
    EXPECT_EQ(request.length, 52);
    EXPECT_EQ(buffer[0], 52);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 0xEE);  // not the plug-in's to write
    EXPECT_EQ(buffer[3], 3);
    EXPECT_EQ(buffer[4], 1);
    EXPECT_EQ(buffer[5], 1);
    EXPECT_EQ(std::memcmp(buffer + 19, "ICA", 4), 0);
    EXPECT_EQ(buffer[40], 0);
    EXPECT_EQ(buffer[41], 0);
    EXPECT_EQ(buffer[52], 0xEE);  // nothing beyond the record
}

TEST_F(Plugin, InformationProceduresAnswerAsExpected) {
    ASSERT_EQ(plugin->load(), 0);
    std::uint16_t sizeWord = 0;
    // Both information entries accept a null parameter; the query one reports 24 in the size word.
    EXPECT_EQ(plugin->call(kIcaQueryInformationEntry, nullptr, &sizeWord), 0);
    EXPECT_EQ(sizeWord, 24);
    EXPECT_EQ(plugin->call(kIcaSetInformationEntry, nullptr, &sizeWord), 0);
    EXPECT_EQ(plugin->poll(), 21);  // nothing queued
    EXPECT_TRUE(client().offered.empty());
}

TEST_F(Plugin, ARefusedOpenOrHookReturnsTheClientsCode) {
    ASSERT_EQ(plugin->load(), 0);
    client().openAnswer = 5;
    // A refused open returns before the hook is registered, as hookCalls shows.
    EXPECT_EQ(plugin->open(), 5);
    EXPECT_EQ(client().hookCalls, 0);
    client().openAnswer = 0;
    client().hookAnswer = 7;
    EXPECT_EQ(plugin->open(), 7);
    // A refused hook must leave no unreaped child behind.
    EXPECT_TRUE(unreapedChildren().empty());
}

TEST_F(Plugin, OpenReadsTheSettingsAndStartsTheHelper) {
    REQUIRE_HELPER();
    const std::string pattern = dir.file("inkchannel-%Y.log");
    client().intSettings["TraceLevel"] = 5;
    client().stringSettings["TraceFile"] = pattern;
    std::vector<int> inherited;  // fds of ours that any child would inherit
    // Entries of /proc/self/fd are descriptor numbers, so the file name parses as the fd.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            inherited.push_back(fd);
        }
    }

    const Hello hello = openWithHelper();
    ASSERT_GT(hello.pid, 0);
    // Exactly these two keys, in this order, in section QXVC, the only section the fake answers
    // from.
    EXPECT_EQ(client().settingsAsked, (std::vector<std::string>{"QXVC/TraceLevel", "QXVC/TraceFile"}));
    EXPECT_EQ(client().openedName, "QXRvc1");
    // Pins the buffer sizes the plug-in passes: 16 for the open buffer, 80 for the hook buffer, 24
    // in the query size word.
    EXPECT_EQ(client().openBufferLength, 16);
    EXPECT_EQ(client().requestSizeWord, 24);
    EXPECT_EQ(client().hookBufferLength, 80);
    EXPECT_EQ(client().hookDriverData, plugin->link.driverData);
    // Bit n stands for channel n: channel 3 gives 1 << 3 = 8, written both into the open record
    // and the driver's data.
    EXPECT_EQ(plugin->openRecord.channelMask, 8u);  // channel 3
    EXPECT_EQ(plugin->link.driverData->channelMask, 8u);

    // Five arguments: program path, the helper's two pipe ends, the trace level and the trace
    // file.
    ASSERT_EQ(hello.args.size(), 5u);
    EXPECT_EQ(hello.args[0], "/usr/lib/qxvchelper");
    EXPECT_EQ(hello.args[3], "5");
    EXPECT_EQ(hello.args[4], pattern);
    // The helper holds its two pipe ends and what it was born with, nothing of ours.
    std::vector<int> expected = {0, 1, 2, std::stoi(hello.args[1]), std::stoi(hello.args[2])};
    expected.insert(expected.end(), inherited.begin(), inherited.end());
    for (int fd : hello.fds) {
        EXPECT_NE(std::find(expected.begin(), expected.end(), fd), expected.end()) << "leaked fd " << fd;
    }

    // The mask sits at offset 36 and the maximum data size at 48; 999 is checked against the
    // client's maximumWriteSize of 1000.
    std::uint8_t info[52] = {};
    IcaModuleInfoRequest request{info, sizeof info};
    ASSERT_EQ(plugin->call(kIcaInfo, &request), 0);
    std::uint32_t mask = 0;
    std::uint32_t maxData = 0;
    std::memcpy(&mask, info + 36, 4);
    std::memcpy(&maxData, info + 48, 4);
    EXPECT_EQ(mask, 8u);
    EXPECT_EQ(maxData, 999u);

    ASSERT_EQ(plugin->hostWrites(bytesOf("trace me")), 0);
    ASSERT_TRUE(plugin->pollUntilAccepted(2));
    // The only file in the test's own folder: every line in it is this test's.
    std::vector<std::string> files;
    // The file name made from the pattern is not checked; being the only file in the folder
    // identifies it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        files.push_back(e.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    const std::vector<std::string> trace = traceMessages(readFile(files[0]));
    // Exactly one hook line with channel 3, a hex driver-data pointer and rc=0.
    const std::regex hookLine(R"(writehook channel number=3, vdwh\.pVdData=0x[0-9a-f]+, rc=0)");
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [&](const std::string& m) { return std::regex_match(m, hookLine); }),
              1)
        << ::testing::PrintToString(trace);
    // The received bytes are traced as hex, then a length line with Len=8 and the thread id, each
    // once.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "receivedData: 74 72 61 63 65 20 6d 65"), 1);
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& m) { return m.rfind("receivedData, Len=8, tid=0x", 0) == 0; }),
              1);
}

TEST_F(Plugin, TraceFileSettingIsPassedOnAsRead) {
    REQUIRE_HELPER();
    struct Case {
        std::string setting;
        std::string word;
    };
    // The empty setting must arrive as an empty argument; the 300-character one, whose buffer the
    // fake fills without a terminator, arrives as its first 255 characters.
    const Case cases[] = {
        {"", ""},
        // A client that fills the whole buffer: the text still ends inside it.
        {dir.file(std::string(300, 'x')), dir.file(std::string(300, 'x')).substr(0, 255)},
    };
    for (const Case& c : cases) {
        // Cleared so this session's hello is at index 0 for openWithHelper.
        client().accepted.clear();
        client().intSettings["TraceLevel"] = 2;
        client().stringSettings["TraceFile"] = c.setting;
        const Hello hello = openWithHelper();
        ASSERT_EQ(hello.args.size(), 5u);
        EXPECT_EQ(hello.args[3], "2");
        EXPECT_EQ(hello.args[4], c.word);
        // Each case closes, so the next open starts a new helper.
        EXPECT_EQ(plugin->close(), 0);
    }
}

TEST_F(Plugin, RelaysBothWaysWholeAndInOrder) {
    REQUIRE_HELPER();
    openWithHelper();
    Bytes chunk(300);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<std::uint8_t>(i);
    }
    // Besides the echoed chunks, "big:1000000" is answered by one 1,000,000-byte packet whose byte
    // i is i*7+1 mod 256, and "burst:5" by five packets "packet 0" to "packet 4": 1 hello + 3 + 5
    // = 9.
    const Bytes largest(65535, 0x5a);  // the largest chunk the hook can carry
    ASSERT_EQ(plugin->hostWrites(chunk), 0);
    ASSERT_EQ(plugin->hostWrites(largest), 0);
    ASSERT_EQ(plugin->hostWrites(bytesOf("big:1000000")), 0);
    ASSERT_EQ(plugin->hostWrites(bytesOf("burst:5")), 0);
    ASSERT_TRUE(plugin->pollUntilAccepted(1 + 3 + 5));

    const std::vector<Bytes>& got = client().accepted;
    EXPECT_EQ(got[1], chunk);
    EXPECT_EQ(got[2], largest);
    ASSERT_EQ(got[3].size(), 1000000u);
    for (std::size_t i = 0; i < got[3].size(); ++i) {
        if (got[3][i] != static_cast<std::uint8_t>(i * 7 + 1)) {
            // FAIL is fatal and returns, so only the first wrong byte is reported.
            FAIL() << "byte " << i;
        }
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(textOf(got[4 + i]), "packet " + std::to_string(i));
    }
    EXPECT_FALSE(client().badWriteArguments);
    EXPECT_EQ(plugin->poll(), 21);
}

TEST_F(Plugin, ARefusedPacketStaysFirstForTheNextPoll) {
    REQUIRE_HELPER();
    openWithHelper();
    // "packet 1" is refused once with 1016 and "packet 2" once with 77; each refused packet must
    // be offered again before anything behind it.
    std::map<std::string, int> refuseOnce = {{"packet 1", 1016}, {"packet 2", 77}};
    client().answer = [&](const Bytes& packet) {
        const auto it = refuseOnce.find(textOf(packet));
        if (it == refuseOnce.end()) {
            return 0;
        }
        const int rc = it->second;
        refuseOnce.erase(it);
        return rc;
    };
    ASSERT_EQ(plugin->hostWrites(bytesOf("burst:4")), 0);
    std::vector<int> refusals;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (client().accepted.size() < 5 && std::chrono::steady_clock::now() < end) {
        const int rc = plugin->poll();
        // Only codes other than 21 are kept, so the expected list shows that a poll that delivers
        // answers 21 as well, and only refusals differ.
        if (rc != 21) {
            refusals.push_back(rc);
        }
    }
    ASSERT_EQ(client().accepted.size(), 5u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(textOf(client().accepted[1 + i]), "packet " + std::to_string(i));
    }
    EXPECT_EQ(refusals, (std::vector<int>{30, 77}));  // 1016 is reported as 30
    std::vector<std::string> offered;
    // Index 0 is the hello; each refused packet appears twice, once refused and once accepted.
    for (std::size_t i = 1; i < client().offered.size(); ++i) {
        offered.push_back(textOf(client().offered[i]));
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"packet 0", "packet 1", "packet 1", "packet 2", "packet 2",
                                                 "packet 3"}));
}

TEST_F(Plugin, EmptyPacketsPassAndPingsDoNot) {
    REQUIRE_HELPER();
    openWithHelper();
    ASSERT_EQ(plugin->hostWrites(bytesOf("empty")), 0);
    ASSERT_EQ(plugin->hostWrites(bytesOf("ping")), 0);
    ASSERT_TRUE(plugin->pollUntilAccepted(3));
    EXPECT_TRUE(client().accepted[1].empty());
    EXPECT_EQ(textOf(client().accepted[2]), "after ping");
    EXPECT_EQ(plugin->poll(), 21);
    EXPECT_EQ(client().accepted.size(), 3u);
}

TEST_F(Plugin, CloseSendsTheStopFrameAndReapsTheHelper) {
    REQUIRE_HELPER();
    // Counted before load, so every fd of the session must be closed again after close.
    const std::size_t fdsBefore = openFdCount();
    const Hello hello = openWithHelper();
    ASSERT_GT(hello.pid, 0);
    EXPECT_EQ(plugin->close(), 0);
    EXPECT_EQ(readFile(fakeHelperLog()), "frame 42 0\n");  // 0x2a, length 0
    EXPECT_TRUE(gone(hello.pid));
    // Close must both end the helper and reap it, leaving no zombie.
    EXPECT_TRUE(unreapedChildren().empty());
    EXPECT_EQ(openFdCount(), fdsBefore);
    EXPECT_EQ(plugin->close(), 0);  // a second close has nothing to do
}

TEST_F(Plugin, AHelperThatDiesLeavesNothingHanging) {
    REQUIRE_HELPER();
    struct sigaction previous{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // At the default action a write to a pipe with no reader ends the process, so the 1001 below
    // shows the plug-in's writes do not raise SIGPIPE.
    sigaction(SIGPIPE, &dfl, &previous);  // the client's own disposition stays as it is
    const std::size_t fdsBefore = openFdCount();
    const Hello hello = openWithHelper();
    ASSERT_EQ(plugin->hostWrites(bytesOf("die")), 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Waits for state Z: the helper has exited but is not reaped, so its pid still exists.
    while (readFile("/proc/" + std::to_string(hello.pid) + "/stat").find(") Z ") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the helper did not die";
        std::this_thread::yield();
    }
    // Writing to the dead helper fails instead of ending this process.
    EXPECT_EQ(plugin->hostWrites(bytesOf("anyone there?")), 1001);
    EXPECT_EQ(plugin->poll(), 21);
    // Close reaps the zombie and closes the session's fds, as the two checks below show.
    EXPECT_EQ(plugin->close(), 0);
    EXPECT_TRUE(gone(hello.pid));
    EXPECT_EQ(openFdCount(), fdsBefore);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(Plugin, UnloadingWithoutCloseStopsTheHelper) {
    REQUIRE_HELPER();
    // For each way out the helper must be gone and reaped and the stop frame logged.
    for (const bool unload : {true, false}) {
        SCOPED_TRACE(unload ? "Unload" : "dlclose only");
        std::ofstream(fakeHelperLog(), std::ios::trunc);
        const Hello hello = openWithHelper();
        if (unload) {
            ASSERT_EQ(plugin->unload(), 0);
        } else {
            plugin.reset();  // dlclose without DriverClose or Unload
        }
        EXPECT_TRUE(gone(hello.pid));
        EXPECT_TRUE(unreapedChildren().empty());
        EXPECT_EQ(readFile(fakeHelperLog()), "frame 42 0\n");
        // Reset before the new plug-in is made: the old destructor clears g_client, which would
        // otherwise undo the new constructor's setting of it.
        plugin.reset();
        plugin = std::make_unique<LoadedPlugin>(QP_PLUGIN_PATH);
    }
}

TEST_F(Plugin, ASecondOpenEndsTheFirstHelper) {
    REQUIRE_HELPER();
    const Hello first = openWithHelper();
    // Cleared so the second helper's hello lands at index 0.
    client().accepted.clear();
    std::uint16_t sizeWord = 0;
    ASSERT_EQ(plugin->open(&sizeWord), 0);
    // The first helper must already be reaped when the second open returns.
    EXPECT_TRUE(gone(first.pid));
    ASSERT_TRUE(plugin->pollUntilAccepted(1));
    EXPECT_NE(parseHello(client().accepted[0]).pid, first.pid);
}

struct TimedResult {
    int rc;
    std::chrono::milliseconds took;
};

// Runs one of the client's calls on a thread of its own and waits for it with a
// deadline; a call that hangs is cut short by killing the helper and fails the test.
template <class Call>
TimedResult timedCall(const char* what, pid_t helper, Call call) {
    const auto start = std::chrono::steady_clock::now();
    // The future from std::async blocks in its destructor, so on timeout the helper is killed to
    // free the hung call before waiting for it.
    auto calling = std::async(std::launch::async, call);
    if (calling.wait_for(20s) != std::future_status::ready) {
        kill(helper, SIGKILL);
        calling.wait();
        // Non-fatal, so the rc and the time are still returned.
        ADD_FAILURE() << what << " did not return";
    }
    const int rc = calling.get();
    return {rc, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

std::chrono::milliseconds timedClose(LoadedPlugin& plugin, pid_t helper) {
    const TimedResult closed = timedCall("DriverClose", helper, [&] { return plugin.close(); });
    EXPECT_EQ(closed.rc, 0);
    return closed.took;
}

// This process's write end of the pipe with that inode, or -1.
int pipeWriteEnd(const std::string& inode) {
    // A pipe end shows as the link "pipe:[inode]"; only the end opened write-only is taken, as
    // both ends share the inode.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Entries that vanish while listing, such as the iterator's own descriptor, give an error
        // and are skipped.
        const auto target = std::filesystem::read_symlink(e.path(), error);
        const int fd = std::stoi(e.path().filename().string());
        if (!error && target.string() == "pipe:[" + inode + "]" && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
            return fd;
        }
    }
    return -1;
}

TEST_F(Plugin, CloseReturnsInTimeWhateverTheHelperDoes) {
    REQUIRE_HELPER();
    struct Case {
        const char* what;
        bool stall;          // the helper stops reading its pipe
        bool fill;           // and the pipe is full, so the stop frame cannot go out
        const char* logged;  // what the helper saw of the stop
    };
    const Case cases[] = {
        {"reads but ignores the stop", false, false, "frame 42 0\n"},
        {"never reads", true, false, ""},
        {"never reads, pipe backed up", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(fakeHelperLog(), std::ios::trunc);
        client().accepted.clear();
        const Hello hello = openWithHelper();
        ASSERT_GT(hello.pid, 0);
        ASSERT_EQ(plugin->hostWrites(bytesOf(c.stall ? "stall" : "ignore-stop")), 0);
        ASSERT_TRUE(plugin->pollUntilAccepted(2));
        if (c.fill) {
            const std::string answer = textOf(client().accepted[1]);
            ASSERT_EQ(answer.rfind("stalled ", 0), 0u) << answer;
            // Filled behind the plug-in's back: its own send would wait for room too.
            const int fd = pipeWriteEnd(answer.substr(8));
            ASSERT_NE(fd, -1);
            const Bytes filler(4096, 0x33);
            // Writes until full; the loop ends only if the write end is non-blocking, which the
            // EAGAIN check then confirms.
            while (::write(fd, filler.data(), filler.size()) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN);
        }
        const auto took = timedClose(*plugin, hello.pid);
        // 10 s for the helper in all, stop frame included, and a margin for a busy machine.
        EXPECT_LT(took, 13s);
        EXPECT_TRUE(gone(hello.pid));
        EXPECT_TRUE(unreapedChildren().empty());
        // A stalled helper never reads the stop frame, so its log stays empty.
        EXPECT_EQ(readFile(fakeHelperLog()), c.logged);
    }
}

TEST_F(Plugin, NothingOfAClosedSessionIsDelivered) {
    REQUIRE_HELPER();
    // The old session's replies must reach neither a poll after the close nor the next session.
    for (const bool pollBetween : {true, false}) {
        SCOPED_TRACE(pollBetween ? "polled after the close" : "opened again at once");
        client().accepted.clear();
        client().offered.clear();
        const Hello first = openWithHelper();
        // Every offer is refused, so the burst stays queued in the plug-in.
        client().answer = [](const Bytes&) { return kIcaClientQueueFull; };  // the client is busy
        ASSERT_EQ(plugin->hostWrites(bytesOf("burst:3")), 0);
        const auto end = std::chrono::steady_clock::now() + 20s;
        // Polls until "packet 0" has been offered after the hello; 30 is the code a refused poll
        // returns.
        while (client().offered.size() < 2) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            const int rc = plugin->poll();
            ASSERT_TRUE(rc == 21 || rc == 30) << rc;
        }
        ASSERT_EQ(textOf(client().offered[1]), "packet 0");
        // Closed with packets still queued, which neither the following poll nor the next session
        // may deliver.
        ASSERT_EQ(plugin->close(), 0);
        client().answer = nullptr;
        client().accepted.clear();
        if (pollBetween) {
            EXPECT_EQ(plugin->poll(), 21);
            EXPECT_TRUE(client().accepted.empty());
        }
        const Hello second = openWithHelper();  // its first packet is its own hello
        EXPECT_GT(second.pid, 0);
        EXPECT_NE(second.pid, first.pid);
        ASSERT_EQ(plugin->hostWrites(bytesOf("new")), 0);
        ASSERT_TRUE(plugin->pollUntilAccepted(2));
        EXPECT_EQ(textOf(client().accepted[1]), "new");
        // 21 here means nothing of the old session is queued.
        EXPECT_EQ(plugin->poll(), 21);
        EXPECT_EQ(client().accepted.size(), 2u);
        ASSERT_EQ(plugin->close(), 0);
    }
}

TEST_F(Plugin, ANegativeTraceLevelIsTakenAsZero) {
    REQUIRE_HELPER();
    const std::string trace = dir.file("plugin.log");
    client().intSettings["TraceLevel"] = -2;
    client().stringSettings["TraceFile"] = trace;
    const Hello hello = openWithHelper();
    ASSERT_EQ(hello.args.size(), 5u);
    // The level passed to the helper is the clamped 0, and with it the warning is the trace file's
    // only line.
    EXPECT_EQ(hello.args[3], "0");
    EXPECT_EQ(traceMessages(readFile(trace)), (std::vector<std::string>{"TraceLevel -2 is negative; using 0"}));
}

TEST_F(Plugin, ChannelNumbersBeyondTheMaskHaveNoBit) {
    REQUIRE_HELPER();
    struct Case {
        std::uint16_t channel;
        std::uint32_t mask;
    };
    // Channel n sets bit n only for 0 to 31; 32 and beyond, up to 65535, give no bit.
    const Case cases[] = {{0, 1u}, {31, 0x80000000u}, {32, 0u}, {40, 0u}, {65535, 0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        client().channel = c.channel;
        client().accepted.clear();
        // Preset so the check sees the plug-in write 0, not an untouched field.
        plugin->openRecord.channelMask = 0xdeadbeef;
        ASSERT_GT(openWithHelper().pid, 0);  // relayed on that channel
        EXPECT_EQ(plugin->openRecord.channelMask, c.mask);
        EXPECT_EQ(plugin->link.driverData->channelMask, c.mask);
        std::uint8_t info[52] = {};
        IcaModuleInfoRequest request{info, sizeof info};
        ASSERT_EQ(plugin->call(kIcaInfo, &request), 0);
        std::uint32_t reported = 0;
        std::memcpy(&reported, info + 36, 4);
        EXPECT_EQ(reported, c.mask);
        // Relaying on a channel without a mask bit must still use the channel number itself.
        EXPECT_FALSE(client().badWriteArguments);
        EXPECT_EQ(plugin->close(), 0);
    }
}

// The fd numbers this process has open, the listing's own left out.
std::set<int> openFds() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
        // Skips "." and ".." and the DIR's own descriptor; a failed opendir gives an empty set.
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) {
            fds.insert(std::atoi(e->d_name));
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return fds;
}

TEST_F(Plugin, AnOpenThatCannotMakeItsPipesLeavesNothingBehind) {
    REQUIRE_HELPER();
    const std::string trace = dir.file("plugin.log");
    // The first session opens the trace file, so the failing opens below need no fd for it and
    // their errors are still traced.
    ASSERT_TRUE(traceEverythingInto(trace));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

    // Room for 1 fd: the first pipe fails; for 3: the second one, with the first made.
    for (const int room : {1, 3}) {
        SCOPED_TRACE(room);
        const std::set<int> before = openFds();
        rlimit tight = saved;
        tight.rlim_cur = 0;
        // Raises the soft limit until it admits room free numbers: with 0, 1, 2 and 5 open, room 1
        // stops at limit 4 (fd 3 free) and room 3 at limit 7 (fds 3, 4, 6).
        for (int free = 0; free < room; ++tight.rlim_cur) {
            free += before.count(static_cast<int>(tight.rlim_cur)) == 0 ? 1 : 0;
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        const int rc = plugin->open();
        // Restored at once, so the checks below can open files again.
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(rc, 1001);
        EXPECT_EQ(openFds(), before);
        EXPECT_TRUE(unreapedChildren().empty());
        EXPECT_EQ(plugin->poll(), 21);
    }
    const std::vector<std::string> messages = traceMessages(readFile(trace));
    // One such line per room case.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "pipe(): Too many open files"), 2);
    // Sound afterwards.
    client().accepted.clear();
    EXPECT_GT(openWithHelper().pid, 0);
}

// Unloading must leave nothing of the plug-in in the client: no thread, fd, child or
// signal setting of its own, and no pointer into the unmapped library held by the C
// library (the system log's ident). Run in a child whose system log is captured, since
// a dangling ident crashes the process at its next syslog().
TEST_F(Plugin, UnloadingLeavesTheClientsProcessSound) {
    REQUIRE_HELPER();
    std::set<pid_t> threadsBefore;
    // Thread count, fd set, unreaped children, SIGPIPE handler and whether SIGPIPE is blocked;
    // before and after must read the same.
    auto snapshot = [&] {
        struct sigaction pipeAction {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        std::ostringstream out;
        out << "new-threads=" << threadlist::newThreadsLeft(threadsBefore).size()
            << " fds=" << ::testing::PrintToString(openFds()) << " children=[" << unreapedChildren() << "]"
            << " sigpipe=" << reinterpret_cast<void*>(pipeAction.sa_handler)
            << " sigpipe-blocked=" << sigismember(&mask, SIGPIPE);
        return out.str();
    };
    std::vector<pipetest::SyslogMessage> messages;
    const pipetest::Capture capture = pipetest::captureSyslog(
        [&] {
            // A sanitizer runtime starts a thread of its own with the first thread: counted in both.
            std::thread([] {}).join();
            threadsBefore = threadlist::threadIds();
            const std::string before = snapshot();
            // Return codes are not checked here: this runs in a child and only its syslog messages
            // come back.
            plugin->load();
            plugin->open();
            plugin->pollUntilAccepted(1);
            plugin->hostWrites(bytesOf("trace me"));
            plugin->pollUntilAccepted(2);
            plugin->close();
            plugin->unload();
            plugin.reset();  // dlclose
            const std::string after = snapshot();
            // The plug-in's file name contains "inkchannel", so its absence in the maps means
            // dlclose unmapped it.
            const bool mapped = readFile("/proc/self/maps").find("inkchannel") != std::string::npos;
            // With the plug-in's ident still set, this call would read unmapped memory.
            syslog(LOG_INFO, "library %s", mapped ? "still mapped" : "unmapped");
            syslog(LOG_INFO, "before %s", before.c_str());
            syslog(LOG_INFO, "after %s", after.c_str());
        },
        messages);
    if (capture == pipetest::Capture::kUnavailable) {
        GTEST_SKIP() << "cannot capture the system log";
    }
    ASSERT_EQ(capture, pipetest::Capture::kDone) << "the client's process did not survive";
    // The plug-in's own "DriverOpen entered" under ident QXVC, then the three written here.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].ident, "QXVC");
    EXPECT_EQ(messages[0].text, "DriverOpen entered");
    EXPECT_EQ(messages[1].text, "library unmapped");
    EXPECT_NE(messages[1].ident, "QXVC");  // the client's own ident again
    // "before X".substr(6) is " X", so "after" + " X" must equal the after message.
    EXPECT_EQ(messages[3].text, "after" + messages[2].text.substr(6));
}

TEST_F(Plugin, AnOpenWhoseHelperCannotStartFailsAndSaysWhy) {
    REQUIRE_HELPER();
    const std::string trace = dir.file("plugin.log");
    ASSERT_TRUE(traceEverythingInto(trace));

    // A script without the execute bit gives EACCES; an empty file with it gives ENOEXEC.
    const std::string script = dir.file("not-executable");
    std::ofstream(script) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(script.c_str(), 0644), 0);
    const std::string empty = dir.file("empty");
    std::ofstream{empty};
    ASSERT_EQ(chmod(empty.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string program;  // bound at the helper's path; empty: nothing there
        const char* error;
    };
    const Case cases[] = {
        {"nothing installed", "", "No such file or directory"},
        {"not executable", script, "Permission denied"},
        {"not a program", empty, "Exec format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.program.empty() ? removeHelper() : useHelper(c.program));
        std::ofstream(trace, std::ios::trunc);
        const std::set<int> before = openFds();
        // Each failure returns 1001 and leaves no fd and no unreaped child.
        EXPECT_EQ(plugin->open(), 1001);
        EXPECT_EQ(openFds(), before);
        EXPECT_TRUE(unreapedChildren().empty());
        const std::vector<std::string> messages = traceMessages(readFile(trace));
        EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("execv(): /usr/lib/qxvchelper: ") + c.error),
                  1)
            << ::testing::PrintToString(messages);
        // Writes to a session without a helper fail at once with 1001.
        EXPECT_EQ(plugin->hostWrites(bytesOf("anyone there?")), 1001);
        EXPECT_EQ(plugin->poll(), 21);
    }
    // Sound again once the helper is there.
    ASSERT_TRUE(withFakeHelper());
    client().accepted.clear();
    EXPECT_GT(openWithHelper().pid, 0);
}

TEST_F(Plugin, TheHelperHoldsNoneOfTheClientsDescriptors) {
    REQUIRE_HELPER();
    // What a client holds without close-on-exec: a file, below the plug-in's pipes and
    // far above them, and a connection.
    struct ClientFds {
        // Closes the client's fds even when an ASSERT returns early.
        ~ClientFds() {
            for (int fd : {file, high, connection[0], connection[1]}) {
                if (fd != -1) {
                    ::close(fd);
                }
            }
        }
        int file = -1;
        int high = -1;
        int connection[2] = {-1, -1};
    } held;
    const int file = held.file = ::open(dir.file("client-file").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_NE(file, -1);
    // A duplicate at 900 or above, far past the pipes the plug-in makes.
    const int high = held.high = fcntl(file, F_DUPFD, 900);
    ASSERT_NE(high, -1);
    int* connection = held.connection;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);

    const Hello hello = openWithHelper();
    ASSERT_EQ(hello.args.size(), 5u);
    const std::set<int> helperFds(hello.fds.begin(), hello.fds.end());
    const int readFd = std::stoi(hello.args[1]);
    const int writeFd = std::stoi(hello.args[2]);
    EXPECT_EQ(helperFds.count(readFd), 1u);
    EXPECT_EQ(helperFds.count(writeFd), 1u);
    std::set<int> extra;
    for (int fd : helperFds) {
        // Anything beyond 0 to 2 and the two pipe ends is extra; unlike the settings test, fds the
        // client holds without close-on-exec are not allowed.
        if (fd > 2 && fd != readFd && fd != writeFd) {
            extra.insert(fd);
        }
    }
    EXPECT_TRUE(extra.empty()) << "the helper holds " << ::testing::PrintToString(extra) << "; the client's are "
                               << ::testing::PrintToString(std::set<int>{file, high, connection[0], connection[1]});
    // It still serves.
    ASSERT_EQ(plugin->hostWrites(bytesOf("still here")), 0);
    ASSERT_TRUE(plugin->pollUntilAccepted(2));
    EXPECT_EQ(textOf(client().accepted[1]), "still here");
}

TEST_F(Plugin, TheWriteHookGivesUpOnAHelperThatStopsReading) {
    REQUIRE_HELPER();
    const std::string trace = dir.file("plugin.log");
    client().intSettings["TraceLevel"] = 1;
    client().stringSettings["TraceFile"] = trace;
    // Two of the largest chunks: the first alone is more than the pipe holds, so it
    // waits for the helper to read.
    const Bytes chunk(65535, 0x5a);
    struct Case {
        const char* helper;
        int rc;                 // of each of the two writes
        std::size_t echoed;     // chunks that come back
        const char* traced;     // lines of the failure, in order
    };
    const Case cases[] = {
        // Busy for a while, as with a start of pad access: the writes wait and go through.
        {"pause:2000", 0, 2, ""},
        {"stall", 1001, 0,
         "CitrixPipe::send(): timed out|receivedData: could not write 65535 bytes, rc=1001|"
         "CitrixPipe::send(): a frame was cut short|receivedData: could not write 65535 bytes, rc=1001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        client().accepted.clear();
        const Hello hello = openWithHelper();
        ASSERT_GT(hello.pid, 0);
        ASSERT_EQ(plugin->hostWrites(bytesOf(c.helper)), 0);
        ASSERT_TRUE(plugin->pollUntilAccepted(2));  // it answered, and reads no more for now
        // Truncated after the hello, so only lines of the two writes are compared.
        std::ofstream(trace, std::ios::trunc);

        const TimedResult first = timedCall("the write hook", hello.pid, [&] { return plugin->hostWrites(chunk); });
        // Run one after the other, each with its own deadline, so the second's time shows it fails
        // at once.
        const TimedResult second = timedCall("the write hook", hello.pid, [&] { return plugin->hostWrites(chunk); });
        EXPECT_EQ(first.rc, c.rc);
        EXPECT_EQ(second.rc, c.rc);
        if (c.rc != 0) {
            // The hook's deadline of 10 s, and a margin for a busy machine; a frame cut
            // short fails the next write at once.
            EXPECT_GE(first.took, 10s);
            EXPECT_LT(first.took, 13s);
            EXPECT_LT(second.took, 3s);
        }
        // Echoed chunks follow the hello and the answer to the helper command.
        ASSERT_TRUE(plugin->pollUntilAccepted(2 + c.echoed));
        for (std::size_t i = 0; i < c.echoed; ++i) {
            EXPECT_EQ(client().accepted[2 + i], chunk);
        }
        std::vector<std::string> traced;
        for (const std::string& m : traceMessages(readFile(trace))) {
            if (m.find("send()") != std::string::npos || m.rfind("receivedData: could", 0) == 0) {
                traced.push_back(m);
            }
        }
        // split of "" gives no items, so the paused case expects no such lines.
        EXPECT_EQ(traced, split(c.traced, '|'));
        // Close must still return in time after a timed-out write.
        EXPECT_LT(timedClose(*plugin, hello.pid), 13s);
        EXPECT_TRUE(gone(hello.pid));
        EXPECT_TRUE(unreapedChildren().empty());
    }
}

#ifdef QP_REAL_HELPER_PATH
TEST_F(Plugin, TheRealHelperAnswersThroughTheRelay) {
    if (!useHelper(QP_REAL_HELPER_PATH)) {
        GTEST_SKIP() << "no helper place: " << helperMountProblem();
    }
    ASSERT_EQ(plugin->load(), 0);
    ASSERT_EQ(plugin->open(), 0);
    ASSERT_EQ(plugin->hostWrites(Bytes{0x00, 0x03}), 0);  // status
    ASSERT_TRUE(plugin->pollUntilAccepted(1));
    // The real helper answers the status request with this 17-byte record.
    const Bytes status = {0x00, 0x03, 0x00, 0x08, 0x00, '3', '.', '1', '.', '4', '1', '.', '0', 0x01, 0x01, 0x00, 0x00};
    EXPECT_EQ(client().accepted[0], status);
    // A packet in two chunks: the piece behind 0xff, then the last chunk with the type.
    ASSERT_EQ(plugin->hostWrites(Bytes{0xff}), 0);
    ASSERT_EQ(plugin->hostWrites(Bytes{0x00, 0x02}), 0);  // stop access
    ASSERT_TRUE(plugin->pollUntilAccepted(2));
    EXPECT_EQ(client().accepted[1], (Bytes{0x00, 0x02, 0x01}));
    EXPECT_EQ(plugin->close(), 0);
    EXPECT_TRUE(unreapedChildren().empty());
}

TEST_F(Plugin, TheRealHelperServesWithANegativeTraceLevel) {
    if (!useHelper(QP_REAL_HELPER_PATH)) {
        GTEST_SKIP() << "no helper place: " << helperMountProblem();
    }
    client().intSettings["TraceLevel"] = -1;
    ASSERT_EQ(plugin->load(), 0);
    ASSERT_EQ(plugin->open(), 0);
    ASSERT_EQ(plugin->hostWrites(Bytes{0x00, 0x03}), 0);  // status
    // A negative level must still give a working channel; the shorter deadline fails fast if it
    // does not.
    ASSERT_TRUE(plugin->pollUntilAccepted(1, 10s)) << "an open that succeeded left a dead channel";
    // 17 bytes, the size of the status answer above.
    EXPECT_EQ(client().accepted[0].size(), 17u);
    EXPECT_EQ(plugin->close(), 0);
}
#endif

}  // namespace
