/*
 * Checks the trace output that setTraceFile sets up: files named by an strftime pattern, the level
 * that decides which trace calls write, the layout of hex dumps, appending to an existing file,
 * moving to a new file, long names, whole lines under concurrent writers, and the fallback to the
 * system log. Most tests read the file back through messagesIn, which asserts the timestamp at the
 * start of each line and strips it. TearDown calls setTraceFile(nullptr, 0) so that no test
 * inherits the previous test's file or level. The system log test runs each case inside
 * captureSyslog's child process, so its trace settings stay out of the test process.
 */
#include "channelaccess/Trace.h"

#include "PipeTestSupport.h"
#include "SyslogCapture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

namespace {

using namespace pipetest;

// A local time with microseconds and one trailing space; the ^ stops regex_search from accepting a
// stamp found later in the line.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6} )");

// The messages of a trace file, stamps checked and removed.
std::vector<std::string> messagesIn(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : lines(readFile(path))) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
        // A line without a stamp has already failed the expectation above, and it is kept whole so
        // that the later comparison shows it.
        out.push_back(m.empty() ? line : line.substr(static_cast<std::size_t>(m.length(0))));
    }
    return out;
}

class Trace : public ::testing::Test {
protected:
    void TearDown() override { setTraceFile(nullptr, 0); }
    TempDir dir;
};

TEST_F(Trace, FileIsNamedByThePatternAndEachLineStamped) {
    const std::string pattern = dir.file("trace-%Y%m%d-%H.log");
    auto expand = [&] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[300];
        std::strftime(name, sizeof name, pattern.c_str(), &local);
        return std::string(name);
    };
    const std::string before = expand();
    setTraceFile(pattern.c_str(), kTraceError);
    traceError("access %s", "started");
    const std::string after = expand();
    // The name is expanded both before and after the write because the hour can change in between.
    // A write at 13:59:59.9 may open the -13 file while the second expansion gives -14, so the
    // test uses whichever of the two files exists.
    const std::string path = std::filesystem::exists(before) ? before : after;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;

    const std::vector<std::string> all = lines(readFile(path));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(std::regex_match(all[0], std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6} access started)")))
        << all[0];
}

TEST_F(Trace, LevelDecidesWhichCallsWrite) {
    struct Case {
        int level;
        std::vector<std::string> expected;
    };
    // Each level must write exactly the listed calls, in call order. Level 0 writes only
    // traceAlways, 1 adds traceError, 3 adds traceEvent, and 5 adds traceDetail and the dump,
    // whose three bytes print as 09 00 1f on one line behind the prefix.
    const Case cases[] = {
        {0, {"always"}},
        {1, {"error 1", "always"}},
        {3, {"error 1", "event", "always"}},
        {5, {"error 1", "event", "detail", "always", "dump: 09 00 1f"}},
    };
    const std::uint8_t bytes[] = {0x09, 0x00, 0x1f};
    for (const Case& c : cases) {
        // Each level writes to a file of its own, so each case reads only its own lines.
        const std::string path = dir.file("level" + std::to_string(c.level) + ".log");
        setTraceFile(path.c_str(), c.level);
        // The event level is expected to be enabled exactly from level 3 upward.
        EXPECT_EQ(traceEnabled(kTraceEvent), c.level >= 3);
        traceError("error %d", 1);
        traceEvent("event");
        traceDetail("detail");
        traceAlways("always");
        traceHexDump(bytes, sizeof bytes, "dump: ");
        EXPECT_EQ(messagesIn(path), c.expected) << "level " << c.level;
    }
}

TEST_F(Trace, DumpsWriteEightBytesALine) {
    const std::string path = dir.file("dump.log");
    setTraceFile(path.c_str(), kTraceDetail);
    std::uint8_t bytes[17];
    for (std::uint8_t i = 0; i < sizeof bytes; ++i) {
        // Byte i holds i * 0x11 cut to eight bits, giving 0x00, 0x11 up to 0xff at i = 15; at i =
        // 16, 0x110 becomes 0x10, which is the lone third hex line.
        bytes[i] = static_cast<std::uint8_t>(i * 0x11);
    }
    // The 17 bytes make lines of 8, 8 and 1, and a zero length writes nothing. The short dump
    // prints at most the first 8 bytes and adds ... only when more were given: 9 bytes do, 8 do
    // not.
    traceHexDump(bytes, 17, "hex: ");
    traceHexDump(bytes, 0, "none: ");
    traceShortDump(bytes, 9, "short: ");
    traceShortDump(bytes, 8, "eight: ");
    traceShortDump(bytes, 1, "one: ");
    EXPECT_EQ(messagesIn(path), (std::vector<std::string>{
                                    "hex: 00 11 22 33 44 55 66 77",
                                    "hex: 88 99 aa bb cc dd ee ff",
                                    "hex: 10",
                                    "short: 00 11 22 33 44 55 66 77...",
                                    "eight: 00 11 22 33 44 55 66 77",
                                    "one: 00",
                                }));

    // With the level lowered below detail, neither kind of dump writes, so the file still holds
    // the six lines above.
    setTraceLevel(kTraceEvent);
    traceHexDump(bytes, 17, "hidden: ");
    traceShortDump(bytes, 17, "hidden: ");
    EXPECT_EQ(messagesIn(path).size(), 6u);
}

TEST_F(Trace, AnExistingFileIsAppendedTo) {
    const std::string path = dir.file("plain.log");
    // The temporary ofstream writes and closes the file before setTraceFile opens it, so the two
    // trace lines must follow "kept" rather than replace it.
    std::ofstream(path) << "kept\n";
    setTraceFile(path.c_str(), kTraceError);
    traceError("one");
    traceError("two");
    const std::vector<std::string> all = lines(readFile(path));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "kept");
}

TEST_F(Trace, ANewPatternMovesToItsFile) {
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    setTraceFile(first.c_str(), kTraceError);
    traceError("to first");
    setTraceFile(second.c_str(), kTraceError);
    traceError("to second");
    EXPECT_EQ(messagesIn(first), std::vector<std::string>{"to first"});
    EXPECT_EQ(messagesIn(second), std::vector<std::string>{"to second"});
}

TEST_F(Trace, ANameOf256CharactersStillOpens) {
    std::string path = dir.path() + "/";
    // The n characters fill the path up to exactly 256 characters in total, counting the directory
    // and the slash.
    path += std::string(256 - path.size(), 'n');
    ASSERT_EQ(path.size(), 256u);
    setTraceFile(path.c_str(), kTraceError);
    traceError("fits");
    EXPECT_EQ(messagesIn(path), std::vector<std::string>{"fits"});
}

TEST_F(Trace, LinesOfConcurrentThreadsNeverMix) {
    const std::string path = dir.file("threads.log");
    setTraceFile(path.c_str(), kTraceError);
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                traceError("thread %d line %d of a longer text to widen the window", t, i);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const std::vector<std::string> all = messagesIn(path);
    // 4 threads of 200 lines give 800 lines; a torn or merged write would change the count or fail
    // the whole-line match below.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex whole(R"(thread \d line \d+ of a longer text to widen the window)");
    for (const std::string& m : all) {
        EXPECT_TRUE(std::regex_match(m, whole)) << m;
    }
}

TEST(TraceSyslog, FallsBackToTheSystemLogAndNotesWhy) {
    struct Case {
        const char* name;
        std::string pattern;
        int level;
        std::vector<std::string> expected;
    };
    const std::string tooLong = "/tmp/" + std::string(252, 'x');  // 257 characters
    // In each case the three calls must reach the system log in this order. Where a pattern was
    // given, one extra message first says why the file could not be used. The /dev/full case works
    // because captureSyslog creates that node in the child's own /dev.
    const Case cases[] = {
        {"no pattern, level 0", "", 0, {"always 7"}},
        {"no pattern, level 1", "", 1, {"first", "second", "always 7"}},
        {"expansion too long", tooLong, 1, {"invalid TracePath", "first", "second", "always 7"}},
        {"missing directory",
         "/nonexistent-qp-dir/x.log",
         1,
         {"/nonexistent-qp-dir/x.log: No such file or directory", "first", "second", "always 7"}},
        {"write error", "/dev/full", 1, {"/dev/full: No space left on device", "first", "second", "always 7"}},
    };
    for (const Case& c : cases) {
        std::vector<SyslogMessage> messages;
        const Capture result = captureSyslog(
            [&] {
                setTraceFile(c.pattern.c_str(), c.level);
                traceError("first");
                traceError("second");  // once dropped, the file is not tried again
                traceAlways("always %d", 7);
            },
            messages);
        // GTEST_SKIP returns from the whole test, so the remaining cases are skipped as well.
        if (result == Capture::kUnavailable) {
            GTEST_SKIP() << "needs root to serve /dev/log in a private mount namespace";
        }
        ASSERT_EQ(result, Capture::kDone) << c.name;
        std::vector<std::string> texts;
        for (const SyslogMessage& m : messages) {
            // parseSyslog splits the priority and the ident from each raw datagram; every message
            // must carry the same two values.
            EXPECT_EQ(m.priority, 14) << c.name;
            EXPECT_EQ(m.ident, "QXVC") << c.name;
            texts.push_back(m.text);
        }
        EXPECT_EQ(texts, c.expected) << c.name;
    }
}

}  // namespace
