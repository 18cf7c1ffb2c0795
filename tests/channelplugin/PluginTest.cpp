// The plug-in as the client meets it: loaded with dlopen, driven through Load and
// its procedure table, with a real qxvchelper stand-in forked behind real pipes.
#include "FakeIcaClient.h"
#include "HarnessEnv.h"
#include "../support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace harness;
using namespace std::chrono_literals;

using testsupport::readFile;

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

Hello parseHello(const Bytes& packet) {
    const std::string text = textOf(packet);
    Hello h;
    const std::size_t pid = text.find("pid=");
    const std::size_t args = text.find(" args=");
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
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Children of this thread that are not reaped yet (zombies included).
std::string unreapedChildren() {
    const long tid = syscall(SYS_gettid);
    return readFile("/proc/self/task/" + std::to_string(tid) + "/children");
}

bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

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
        EXPECT_EQ(plugin->load(), 0);
        std::uint16_t sizeWord = 0;
        EXPECT_EQ(plugin->open(&sizeWord), 0);
        EXPECT_EQ(sizeWord, 48);
        EXPECT_TRUE(plugin->pollUntilAccepted(1));
        return plugin->client.accepted.empty() ? Hello{} : parseHello(plugin->client.accepted[0]);
    }

    std::unique_ptr<LoadedPlugin> plugin;
    FakeClient& client() { return plugin->client; }
};

#define REQUIRE_HELPER()                                                                      \
    do {                                                                                      \
        if (!withFakeHelper()) {                                                              \
            GTEST_SKIP() << "no helper place: " << helperMountProblem();                      \
        }                                                                                     \
    } while (0)

TEST_F(Plugin, LoadHandsOverEightProceduresAndUnloadTakesThemBack) {
    int marker = 0;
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
    IcaModuleInfoRequest request{buffer, 51};
    std::uint16_t sizeWord = 0;
    EXPECT_EQ(plugin->call(kIcaInfo, &request, &sizeWord), 1004);
    EXPECT_EQ(request.length, 52);
    EXPECT_EQ(sizeWord, 16);
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](std::uint8_t b) { return b == 0xEE; }));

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
    EXPECT_EQ(plugin->call(kIcaQueryInformationEntry, nullptr, &sizeWord), 0);
    EXPECT_EQ(sizeWord, 24);
    EXPECT_EQ(plugin->call(kIcaSetInformationEntry, nullptr, &sizeWord), 0);
    EXPECT_EQ(plugin->poll(), 21);  // nothing queued
    EXPECT_TRUE(client().offered.empty());
}

TEST_F(Plugin, ARefusedOpenOrHookReturnsTheClientsCode) {
    ASSERT_EQ(plugin->load(), 0);
    client().openAnswer = 5;
    EXPECT_EQ(plugin->open(), 5);
    EXPECT_EQ(client().hookCalls, 0);
    client().openAnswer = 0;
    client().hookAnswer = 7;
    EXPECT_EQ(plugin->open(), 7);
    EXPECT_TRUE(unreapedChildren().empty());
}

TEST_F(Plugin, OpenReadsTheSettingsAndStartsTheHelper) {
    REQUIRE_HELPER();
    const std::string pattern = "/tmp/inkchannel-%Y.log";
    client().intSettings["TraceLevel"] = 5;
    client().stringSettings["TraceFile"] = pattern;
    std::vector<int> inherited;  // fds of ours that any child would inherit
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            inherited.push_back(fd);
        }
    }

    const Hello hello = openWithHelper();
    ASSERT_GT(hello.pid, 0);
    EXPECT_EQ(client().settingsAsked, (std::vector<std::string>{"QXVC/TraceLevel", "QXVC/TraceFile"}));
    EXPECT_EQ(client().openedName, "QXRvc1");
    EXPECT_EQ(client().openBufferLength, 16);
    EXPECT_EQ(client().requestSizeWord, 24);
    EXPECT_EQ(client().hookBufferLength, 80);
    EXPECT_EQ(client().hookDriverData, plugin->link.driverData);
    EXPECT_EQ(plugin->openRecord.channelMask, 8u);  // channel 3
    EXPECT_EQ(plugin->link.driverData->channelMask, 8u);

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
    char name[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(name, sizeof name, pattern.c_str(), &local);
    const std::string trace = readFile(name);
    EXPECT_NE(trace.find("writehook channel number=3"), std::string::npos) << trace;
    EXPECT_NE(trace.find("receivedData, Len=8"), std::string::npos);
    EXPECT_NE(trace.find("receivedData: 74 72 61 63 65 20 6d 65"), std::string::npos);
}

TEST_F(Plugin, TraceFileSettingIsPassedOnAsRead) {
    REQUIRE_HELPER();
    struct Case {
        std::string setting;
        std::string word;
    };
    const Case cases[] = {
        {"", ""},
        // A client that fills the whole buffer: the text still ends inside it.
        {"/tmp/" + std::string(295, 'x'), "/tmp/" + std::string(250, 'x')},
    };
    for (const Case& c : cases) {
        client().accepted.clear();
        client().intSettings["TraceLevel"] = 2;
        client().stringSettings["TraceFile"] = c.setting;
        const Hello hello = openWithHelper();
        ASSERT_EQ(hello.args.size(), 5u);
        EXPECT_EQ(hello.args[3], "2");
        EXPECT_EQ(hello.args[4], c.word);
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
    const std::size_t fdsBefore = openFdCount();
    const Hello hello = openWithHelper();
    ASSERT_GT(hello.pid, 0);
    EXPECT_EQ(plugin->close(), 0);
    EXPECT_EQ(readFile(fakeHelperLog()), "frame 42 0\n");  // 0x2a, length 0
    EXPECT_TRUE(gone(hello.pid));
    EXPECT_TRUE(unreapedChildren().empty());
    EXPECT_EQ(openFdCount(), fdsBefore);
    EXPECT_EQ(plugin->close(), 0);  // a second close has nothing to do
}

TEST_F(Plugin, AHelperThatDiesLeavesNothingHanging) {
    REQUIRE_HELPER();
    struct sigaction previous{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &previous);  // the client's own disposition stays as it is
    const std::size_t fdsBefore = openFdCount();
    const Hello hello = openWithHelper();
    ASSERT_EQ(plugin->hostWrites(bytesOf("die")), 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (readFile("/proc/" + std::to_string(hello.pid) + "/stat").find(") Z ") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the helper did not die";
        std::this_thread::yield();
    }
    // Writing to the dead helper fails quietly instead of ending this process.
    EXPECT_EQ(plugin->hostWrites(bytesOf("anyone there?")), 0);
    EXPECT_EQ(plugin->poll(), 21);
    EXPECT_EQ(plugin->close(), 0);
    EXPECT_TRUE(gone(hello.pid));
    EXPECT_EQ(openFdCount(), fdsBefore);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(Plugin, AHelperIgnoringTheStopIsKilledInTheEnd) {
    REQUIRE_HELPER();
    const Hello hello = openWithHelper();
    ASSERT_EQ(plugin->hostWrites(bytesOf("ignore-stop")), 0);
    ASSERT_TRUE(plugin->pollUntilAccepted(2));
    EXPECT_EQ(plugin->close(), 0);
    EXPECT_TRUE(gone(hello.pid));
    EXPECT_EQ(readFile(fakeHelperLog()), "frame 42 0\n");
}

TEST_F(Plugin, UnloadingWithoutCloseStopsTheHelper) {
    REQUIRE_HELPER();
    const Hello hello = openWithHelper();
    ASSERT_EQ(plugin->unload(), 0);
    plugin.reset();  // dlclose without DriverClose
    EXPECT_TRUE(gone(hello.pid));
    EXPECT_EQ(readFile(fakeHelperLog()), "frame 42 0\n");
}

TEST_F(Plugin, ASecondOpenEndsTheFirstHelper) {
    REQUIRE_HELPER();
    const Hello first = openWithHelper();
    client().accepted.clear();
    std::uint16_t sizeWord = 0;
    ASSERT_EQ(plugin->open(&sizeWord), 0);
    EXPECT_TRUE(gone(first.pid));
    ASSERT_TRUE(plugin->pollUntilAccepted(1));
    EXPECT_NE(parseHello(client().accepted[0]).pid, first.pid);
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
#endif

}  // namespace
