// The logger reads its environment once per process, so every test here runs
// the probe program in a fresh process with an environment of its own.
#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using qxjc_test::countOf;
using qxjc_test::fileExists;
using qxjc_test::readFile;
using qxjc_test::TempDir;

using Env = std::map<std::string, std::string>;

struct ProbeResult {
    int status = -1;  // exit status, or -1 when the probe did not exit normally
    std::string out;
    std::string err;
};

// Sanitizer settings are copied from the test's own environment into each probe's otherwise exact
// environment, so a sanitized build keeps its options in the child; a variable unset here is
// simply left out rather than passed empty.
const char* const kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};

// Pattern for a DD.MM.YYYY HH:MM:SS.mmm stamp; it has no anchors of its own and is pasted into
// larger patterns that regex_match then matches against a whole line.
constexpr char kStamp[] = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})";

// Each test gets two fresh directories: tmp_ is the probe's default working directory and usual
// log directory, and io_ receives the probe's redirected stdout and stderr, so those files never
// mix with the log files the tests read or count.
class LoggerProcessTest : public ::testing::Test {
protected:
    // Runs the probe with exactly `env` (plus sanitizer options) in `cwd`.
    ProbeResult probe(const Env& env, const std::vector<std::string>& commands, const std::string& cwd = "") {
        // Only the given variables and the pass-through ones go into envText; nothing else from
        // the parent reaches the child, which is what lets tests check the unset cases for
        // QXDEBUG, TEMP and TMP.
        std::vector<std::string> envText;
        for (const auto& [name, value] : env) {
            envText.push_back(name + "=" + value);
        }
        for (const char* name : kPassedThrough) {
            if (const char* value = getenv(name)) {
                envText.push_back(std::string(name) + "=" + value);
            }
        }
        // envp and argv hold pointers into the strings of envText and argText, so those vectors
        // must not change after this point; both arrays end with nullptr as execve requires.
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // QXJC_LOG_PROBE becomes argv[0], which execve also uses as the program path; each command
        // then follows as one argument, in order.
        std::vector<std::string> argText{QXJC_LOG_PROBE};
        argText.insert(argText.end(), commands.begin(), commands.end());
        std::vector<char*> argv;
        for (std::string& a : argText) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string outPath = io_.file("out");
        std::string errPath = io_.file("err");
        // An empty cwd means the probe runs in tmp_, so a logger that falls back to the working
        // directory writes into the test's own directory.
        std::string dir = cwd.empty() ? tmp_.path() : cwd;

        // In the child, stdout and stderr are sent to truncated files before chdir and execve; any
        // failure there, including execve returning, exits with 127, which the tests see as a
        // wrong status rather than a hang.
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ProbeResult result;
        int wstatus = 0;
        // A failed fork, a failed wait or a child ended by a signal leaves status at -1; the
        // output files are read in every case so an assertion can print stderr.
        if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
            result.status = WEXITSTATUS(wstatus);
        }
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    // Runs the probe logging into the test's own directory and returns the log.
    std::string logOf(Env env, const std::vector<std::string>& commands) {
        // emplace does not overwrite, so a caller that already put QXDEBUGDIR into env keeps its
        // own value.
        env.emplace("QXDEBUGDIR", tmp_.path());
        ProbeResult r = probe(env, commands);
        EXPECT_EQ(r.status, 0) << r.err;
        // The log is read even when the probe failed; the failure shows through the EXPECT above,
        // and a missing file reads as whatever readFile gives for it.
        return readFile(tmp_.file("logfile.log"));
    }

    std::string path(const std::string& name) const { return tmp_.path() + "/" + name; }

    // An ASSERT inside a helper returns only from the helper, so the calling test goes on after a
    // failed mkdir, though it is already marked failed.
    void makeDir(const std::string& name) { ASSERT_EQ(mkdir(path(name).c_str(), 0700), 0) << name; }

    TempDir tmp_;
    TempDir io_;
};

// Splits text keeping each newline on its own line, so patterns ending in \n match whole lines; a
// tail without \n becomes a last line of its own, e.g. "a\nb" gives "a\n" and "b", and empty text
// gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Local time of a "DD.MM.YYYY HH:MM:SS" stamp in seconds since the epoch.
time_t stampTime(const std::string& stamp) {
    // tm_isdst -1 lets mktime decide daylight saving itself; the month is made 0-based and the
    // year relative to 1900 before mktime, so a stamp month of 1 becomes tm_mon 0, and fields
    // sscanf cannot read stay zero.
    struct tm t = {};
    t.tm_isdst = -1;
    sscanf(stamp.c_str(), "%d.%d.%d %d:%d:%d", &t.tm_mday, &t.tm_mon, &t.tm_year, &t.tm_hour, &t.tm_min, &t.tm_sec);
    t.tm_mon -= 1;
    t.tm_year -= 1900;
    return mktime(&t);
}

// QXDEBUG 9 lets every line through; the digit written is the call's level made positive and
// capped at 5, so -3 prints as 3 and 9 or 7 print as 5, and only the entries without NoTime in
// their name get a stamp.
TEST_F(LoggerProcessTest, EachEntryWritesItsDigitStampAndMessage) {
    time_t before = time(nullptr);
    std::string log = logOf({{"QXDEBUG", "9"}}, {
        "log:lprintf3:timed",
        "log:lprintfNoTime2:plain",
        "log:lprintfRaw4:raw timed",
        "log:lprintfRawNoTime5:raw plain",
        "log:lprintf:-3:negative level",
        "log:lprintf:9:capped digit",
        "log:lprintfNoTime:7:capped plain",
        "log:lprintfRaw:1:raw level arg",
        "log:lprintfRawNoTime:0:zero",
    });
    // before and after bracket the whole probe run; stampTime drops the milliseconds, so the check
    // allows one second of slack on each side.
    time_t after = time(nullptr);
    std::string stamp = kStamp;
    const std::vector<std::string> expected = {
        "3 " + stamp + " timed\n",
        "2 plain\n",
        "4 " + stamp + " raw timed\n",
        "5 raw plain\n",
        "3 " + stamp + " negative level\n",
        "5 " + stamp + " capped digit\n",
        "5 capped plain\n",
        "1 " + stamp + " raw level arg\n",
        "0 zero\n",
    };
    std::vector<std::string> lines = linesOf(log);
    ASSERT_EQ(lines.size(), expected.size()) << log;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each expected entry is a regex; its fixed text holds no regex metacharacters, so only
        // kStamp acts as a pattern.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    }
    // The stamp is the local date and time: day first, month from 1, full year.
    time_t logged = stampTime(lines[0].substr(2, 19));
    EXPECT_GE(logged, before - 1);
    EXPECT_LE(logged, after + 1);
}

// A t after the level in QXDEBUG adds the process id and a second eight-digit hex id after the
// stamp; a NoTime line gets neither stamp nor ids.
TEST_F(LoggerProcessTest, IdsFollowTheStampWhenAsked) {
    ProbeResult r = probe({{"QXDEBUG", "1t"}, {"QXDEBUGDIR", tmp_.path()}},
                          {"pid", "log:lprintf1:with ids", "log:lprintfNoTime1:no stamp"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The probe's pid command prints "pid=" and then the id; the eight characters after it must
    // reappear in the log before the dash.
    ASSERT_EQ(r.out.rfind("pid=", 0), 0u) << r.out;
    std::string pid = r.out.substr(4, 8);
    std::vector<std::string> lines = linesOf(readFile(tmp_.file("logfile.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("1 " + std::string(kStamp) + " " + pid + "-[0-9a-f]{8} with ids\n")))
        << lines[0];
    EXPECT_EQ(lines[1], "1 no stamp\n");
}

// Gating uses the level as passed, not the printed digit: -3 and 0 pass even with QXDEBUG unset or
// empty, while 9 needs QXDEBUG 9 although it prints as 5, and 5 appears at 8 but not at 2.
TEST_F(LoggerProcessTest, LevelDecidesWhatIsWritten) {
    const std::vector<std::string> commands = {
        "log:lprintfNoTime1:one",    "log:lprintfRawNoTime2:two", "log:lprintfNoTime5:five",
        "log:lprintfNoTime:0:zero",  "log:lprintfNoTime:-3:minus three",
        "log:lprintfNoTime:2:arg two", "log:lprintfNoTime:9:nine",
    };
    struct Case {
        const char* qxdebug;  // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "0 zero\n3 minus three\n"},
        {"", "0 zero\n3 minus three\n"},
        {"2", "1 one\n2 two\n0 zero\n3 minus three\n2 arg two\n"},
        {"8", "1 one\n2 two\n5 five\n0 zero\n3 minus three\n2 arg two\n"},
        {"9", "1 one\n2 two\n5 five\n0 zero\n3 minus three\n2 arg two\n5 nine\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qxdebug != nullptr ? c.qxdebug : "(unset)");
        // The logger appends to an existing file, so the log is removed before each case to keep
        // cases from seeing each other's lines.
        unlink(tmp_.file("logfile.log").c_str());
        Env env;
        if (c.qxdebug != nullptr) {
            env["QXDEBUG"] = c.qxdebug;
        }
        EXPECT_EQ(logOf(env, commands), c.expected);
    }
}

// Signs are dropped, so -3 reads as 3 and +-2t as 2; a t or T after the digits, even after spaces,
// turns on ids, any other character first ends parsing as in "5x t", and values reaching INT_MAX,
// as well as -2147483648, report INT_MAX.
TEST_F(LoggerProcessTest, QxdebugValueIsParsedAndSaturates) {
    struct Case {
        const char* value;
        int level;
        bool ids;
    };
    const Case cases[] = {
        {"-3", 3, false},          {"+-2t", 2, true},          {"T", 0, true},
        {"3 x", 3, false},         {"4T", 4, true},            {"4 t", 4, true},
        {"abc", 0, false},         {"5x t", 5, false},         {"99999999999999999999", INT_MAX, false},
        {"-2147483648", INT_MAX, false}, {"2147483647", INT_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        unlink(tmp_.file("logfile.log").c_str());
        ProbeResult r = probe({{"QXDEBUG", c.value}, {"QXDEBUGDIR", tmp_.path()}},
                              {"level", "log:lprintf:0:x"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "level=" + std::to_string(c.level) + "\n");
        std::string line = readFile(tmp_.file("logfile.log"));
        // With ids on, the stamp is followed by two eight-digit hex ids joined by a dash; the
        // logged line is at level 0, so it is written in every case.
        std::string ids = c.ids ? " [0-9a-f]{8}-[0-9a-f]{8}" : "";
        EXPECT_TRUE(std::regex_match(line, std::regex("0 " + std::string(kStamp) + ids + " x\n"))) << line;
    }
}

// SetDebugLevel replaces the QXDEBUG value and takes the absolute value, so set:-4 reads back as
// 4; is:N prints 1 for 4, within the level, and 0 for 5, above it.
TEST_F(LoggerProcessTest, ExplicitLevelWinsAndIsAbsolute) {
    ProbeResult r = probe({{"QXDEBUG", "2"}, {"QXDEBUGDIR", tmp_.path()}},
                          {"set:-4", "level", "is:4", "is:5", "log:lprintfNoTime4:now on"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "level=4\nis=1\nis=0\n");
    EXPECT_EQ(readFile(tmp_.file("logfile.log")), "4 now on\n");
}

// Expected paths are built from the resolved temp path, matching the form the logger reports for
// the working directory in the cwd fallback cases.
TEST_F(LoggerProcessTest, EnvironmentChoosesDirectoryAndFile) {
    makeDir("logs");
    makeDir("temp");
    makeDir("tmpdir");
    makeDir("cwd");
    char real[PATH_MAX];
    ASSERT_NE(realpath(tmp_.path().c_str(), real), nullptr);
    const std::string t = real;
    const std::string tooLong(5000, 'a');
    struct Case {
        const char* name;
        Env env;
        std::string dir;
        std::string file;
        std::string written;  // where a line lands; empty: do not log
    };
    // QXDEBUGDIR naming an existing directory gets a trailing slash and logfile.log; otherwise it
    // is taken as the file itself, and a relative or root file takes its directory from TEMP, then
    // TMP, then the working directory, as does a missing one; empty or 5000-character values are
    // skipped.
    const std::vector<Case> cases = {
        {"existing dir", {{"QXDEBUGDIR", t + "/logs"}}, t + "/logs/", t + "/logs/logfile.log", t + "/logs/logfile.log"},
        {"dir with slash", {{"QXDEBUGDIR", t + "/logs/"}}, t + "/logs/", t + "/logs/logfile.log", t + "/logs/logfile.log"},
        {"names a file", {{"QXDEBUGDIR", t + "/pad.log"}, {"TEMP", t + "/temp"}}, t + "/", t + "/pad.log", t + "/pad.log"},
        {"bare file name", {{"QXDEBUGDIR", "pad.log"}, {"TEMP", t + "/temp"}}, t + "/temp/", "pad.log", t + "/cwd/pad.log"},
        {"file at root", {{"QXDEBUGDIR", "/pad.log"}, {"TMP", t + "/tmpdir"}}, t + "/tmpdir/", "/pad.log", ""},
        {"TEMP", {{"TEMP", t + "/temp"}, {"TMP", t + "/tmpdir"}}, t + "/temp/", t + "/temp/logfile.log", t + "/temp/logfile.log"},
        {"TMP", {{"TMP", t + "/tmpdir/"}}, t + "/tmpdir/", t + "/tmpdir/logfile.log", t + "/tmpdir/logfile.log"},
        {"empty TEMP", {{"TEMP", ""}, {"TMP", t + "/tmpdir"}}, t + "/cwd/", t + "/cwd/logfile.log", t + "/cwd/logfile.log"},
        {"long TEMP", {{"TEMP", tooLong}, {"TMP", t + "/tmpdir"}}, t + "/cwd/", t + "/cwd/logfile.log", t + "/cwd/logfile.log"},
        {"nothing", {}, t + "/cwd/", t + "/cwd/logfile.log", t + "/cwd/logfile.log"},
        {"long QXDEBUGDIR", {{"QXDEBUGDIR", "/" + tooLong}, {"TEMP", t + "/temp"}}, t + "/temp/", t + "/temp/logfile.log",
         t + "/temp/logfile.log"},
        {"empty QXDEBUGDIR", {{"QXDEBUGDIR", ""}, {"TEMP", t + "/temp"}}, t + "/temp/", t + "/temp/logfile.log",
         t + "/temp/logfile.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env["QXDEBUG"] = "1";
        std::vector<std::string> commands = {"paths"};
        // Where written is empty, as for the file at root, only the reported paths are checked and
        // no line is logged.
        if (!c.written.empty()) {
            commands.push_back("log:lprintfNoTime1:here");
        }
        // Every case runs in t/cwd, so the working-directory fallbacks and the relative pad.log
        // land there.
        ProbeResult r = probe(env, commands, t + "/cwd");
        ASSERT_EQ(r.status, 0) << r.err;
        // The paths command prints the directory and file twice, the second pair from the copying
        // functions, and both pairs must agree.
        EXPECT_EQ(r.out, "dir=" + c.dir + "\nfile=" + c.file + "\ndircopy=" + c.dir + "\nfilecopy=" + c.file + "\n");
        if (!c.written.empty()) {
            EXPECT_EQ(readFile(c.written), "1 here\n");
            // The written file is removed so a later case that shares the directory starts from no
            // log.
            unlink(c.written.c_str());
        }
    }
}

// pathsN:n copies into n bytes: n equal to the directory's length leaves no room for the
// terminator and both are null, n+1 fits the directory but not the longer file path, and -1 gives
// null for both.
TEST_F(LoggerProcessTest, BoundedPathCopiesNeedRoomForTheTerminator) {
    makeDir("logs");
    std::string dir = path("logs") + "/";
    std::string file = dir + "logfile.log";
    int dirLen = static_cast<int>(dir.size());
    ProbeResult r = probe({{"QXDEBUGDIR", path("logs")}},
                          {"pathsN:" + std::to_string(dirLen), "pathsN:" + std::to_string(dirLen + 1), "pathsN:-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dirN=(null)\nfileN=(null)\ndirN=" + dir + "\nfileN=(null)\ndirN=(null)\nfileN=(null)\n");
}

TEST_F(LoggerProcessTest, FileIsAppendedPrivateAndNotFollowedThroughALink) {
    std::string logPath = tmp_.file("logfile.log");
    {
        // The line "kept\n" must survive the probe's write, showing that an existing log is
        // appended to rather than truncated.
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "kept\n", 5), 5);
        close(fd);
    }
    EXPECT_EQ(logOf({{"QXDEBUG", "1"}}, {"log:lprintfNoTime1:added"}), "kept\n1 added\n");

    makeDir("fresh");
    ProbeResult fresh = probe({{"QXDEBUG", "1"}, {"QXDEBUGDIR", path("fresh")}}, {"log:lprintfNoTime1:x"});
    ASSERT_EQ(fresh.status, 0);
    struct stat st;
    ASSERT_EQ(stat((path("fresh") + "/logfile.log").c_str(), &st), 0);
    // A newly created log must be readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    makeDir("linked");
    std::string target = path("target");
    // A dangling link sits where the log file would be created; the logger must not create its
    // target through it and must report the failed create on stderr, while the probe still exits
    // 0.
    ASSERT_EQ(symlink(target.c_str(), (path("linked") + "/logfile.log").c_str()), 0);
    ProbeResult linked = probe({{"QXDEBUG", "1"}, {"QXDEBUGDIR", path("linked")}}, {"log:lprintfNoTime1:x"});
    EXPECT_EQ(linked.status, 0);
    EXPECT_FALSE(fileExists(target));
    EXPECT_NE(linked.err.find("lprintf.CreateDebugFH(): cannot create " + path("linked") + "/logfile.log, rc = "),
              std::string::npos)
        << linked.err;
}

TEST_F(LoggerProcessTest, UncreatableFileIsReportedOnceAndLinesDropped) {
    std::string missing = path("missing") + "/pad.log";
    ProbeResult r = probe({{"QXDEBUG", "1"}, {"QXDEBUGDIR", missing}},
                          {"log:lprintf1:a", "log:lprintf1:b", "level"});
    EXPECT_EQ(r.status, 0);
    // Two lines are logged but stderr holds one report, with errno 2 and its text, so later lines
    // are dropped without a new report, and the level still reads 1.
    EXPECT_EQ(r.err, "lprintf.CreateDebugFH(): cannot create " + missing + ", rc = 2, No such file or directory\n");
    EXPECT_EQ(r.out, "level=1\n");
}

TEST_F(LoggerProcessTest, CloseRereadsTheEnvironment) {
    makeDir("a");
    makeDir("b");
    ProbeResult r = probe({{"QXDEBUG", "1"}, {"QXDEBUGDIR", path("a")}},
                          {"log:lprintfNoTime1:first", "setenv:QXDEBUGDIR:" + path("b"), "log:lprintfNoTime1:second",
                           "set:3", "close", "level", "log:lprintfNoTime1:third"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(path("a") + "/logfile.log"), "1 first\n1 second\n");
    EXPECT_EQ(readFile(path("b") + "/logfile.log"), "1 third\n");
    // QXDEBUG is read again as well.
    EXPECT_EQ(r.out, "level=1\n");
}

TEST_F(LoggerProcessTest, OverlongLineIsCutWithNoticeAndProcessGoesOn) {
    struct Case {
        int message;  // characters before the "\n"; the line adds "0 " and "\n"
        bool cut;
    };
    // A 16379-character message makes a 16382-character line, which is kept; 16380 makes 16383 and
    // is cut to its first 16382 characters, dropping the newline, followed by a notice with the
    // full length.
    const Case cases[] = {{16379, false}, {16380, true}, {20000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        unlink(tmp_.file("logfile.log").c_str());
        std::string log = logOf({}, {"long:" + std::to_string(c.message), "log:lprintfNoTime:0:after"});
        std::string full = "0 " + std::string(static_cast<size_t>(c.message), 'a') + "\n";
        std::string expected = full;
        if (c.cut) {
            expected = full.substr(0, 16382) + "lprintf.printLine(): Wrote beyond buffsize, buffer 16384 byte, wrote " +
                       std::to_string(full.size()) + " bytes\n";
        }
        // The 8 extra characters are "0 after\n", showing the process keeps logging after a cut.
        EXPECT_EQ(log.size(), expected.size() + 8);
        EXPECT_TRUE(log == expected + "0 after\n");
        // No NUL from the buffer's terminator may reach the file.
        EXPECT_EQ(log.find('\0'), std::string::npos);
    }
}

TEST_F(LoggerProcessTest, NulCharacterNeverReachesTheFile) {
    // Only "0 a.b\n" may appear, so whatever the nul command passes in is written as this text
    // with no NUL byte.
    EXPECT_EQ(logOf({}, {"nul"}), "0 a.b\n");
}

// QXDEBUG 5 lets all five lines through; the -7 entry prints as level 5 in both record kinds.
TEST_F(LoggerProcessTest, DelegateReceivesLinesInsteadOfTheFile) {
    const std::string commands[] = {"log:lprintf1:timed", "log:lprintfRaw2:raw", "log:lprintfNoTime3:plain",
                                    "log:lprintfRawNoTime4:raw plain", "log:lprintf:-7:capped"};
    const std::string stamp = kStamp;
    // Records are separated by \x1e; the vLogPrintf stand-in formats the message itself.
    const std::vector<std::string> unformatted = {"v 1 1 1\\|timed\n", "v 2 2 1\\|raw\n", "v 3 1 0\\|plain\n",
                                                  "v 4 2 0\\|raw plain\n", "v 5 1 1\\|capped\n"};
    // The LogPrintf delegate instead gets each finished line, stamp included, exactly as the file
    // would hold it.
    const std::vector<std::string> finished = {"L 1 2\\|1 " + stamp + " timed\n", "L 2 2\\|2 " + stamp + " raw\n",
                                               "L 3 2\\|3 plain\n", "L 4 2\\|4 raw plain\n",
                                               "L 5 2\\|5 " + stamp + " capped\n"};
    struct Case {
        const char* name;
        std::string library;
        std::vector<std::string> records;  // empty: the file is used
    };
    // When a library offers both entry points, records take the vLogPrintf form; a library with
    // neither, or one that cannot be loaded, leaves logging to the file.
    const Case cases[] = {
        {"vLogPrintf", QXJC_DELEGATE_VLOG, unformatted},
        {"LogPrintf", QXJC_DELEGATE_LINE, finished},
        {"both", QXJC_DELEGATE_BOTH, unformatted},
        {"neither", QXJC_DELEGATE_NONE, {}},
        {"missing", path("no-such-library.so"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = path("delegate.out");
        unlink(out.c_str());
        unlink(tmp_.file("logfile.log").c_str());
        ProbeResult r = probe({{"QXDEBUG", "5"},
                               {"QXDEBUGDIR", tmp_.path()},
                               {"QXDEBUG_DELEGATE", c.library},
                               {"QXTEST_DELEGATE_OUT", out}},
                              std::vector<std::string>(std::begin(commands), std::end(commands)));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string log = readFile(tmp_.file("logfile.log"));
        // Without a usable delegate no record file appears, and all five lines reach the log file.
        if (c.records.empty()) {
            EXPECT_FALSE(fileExists(out));
            EXPECT_EQ(countOf(log, "\n"), 5) << log;
            EXPECT_NE(log.find("3 plain\n"), std::string::npos);
            continue;
        }
        // With a delegate the log file must not even be created.
        EXPECT_FALSE(fileExists(tmp_.file("logfile.log")));
        std::string records = readFile(out);
        size_t start = 0;
        for (const std::string& pattern : c.records) {
            // Each record must end with \x1e, and the records must use up the file exactly, with
            // nothing after the last one.
            size_t end = records.find('\x1e', start);
            ASSERT_NE(end, std::string::npos) << records;
            std::string record = records.substr(start, end - start);
            EXPECT_TRUE(std::regex_match(record, std::regex(pattern))) << record;
            start = end + 1;
        }
        EXPECT_EQ(start, records.size());
    }
}

TEST_F(LoggerProcessTest, LineDelegateGetsTheCutLineAndTheNotice) {
    std::string out = path("delegate.out");
    ProbeResult r = probe({{"QXDEBUGDIR", tmp_.path()}, {"QXDEBUG_DELEGATE", QXJC_DELEGATE_LINE},
                           {"QXTEST_DELEGATE_OUT", out}},
                          {"long:20000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // For a 20000-character message the full line is 20003 characters; the delegate gets the cut
    // line, without its newline, and the notice as two separate records.
    std::string expected = "L 0 2|0 " + std::string(16380, 'a') + "\x1e" +
                           "L 0 2|lprintf.printLine(): Wrote beyond buffsize, buffer 16384 byte, wrote 20003 bytes\n\x1e";
    EXPECT_TRUE(readFile(out) == expected);
}

TEST_F(LoggerProcessTest, ConcurrentFirstUseKeepsEveryLineWhole) {
    const int threads = 8;
    const int lines = 200;
    // Eight threads write 200 lines each from the start of the process, so their first writes race
    // to open the log.
    std::string log = logOf({{"QXDEBUG", "1"}}, {"threads:" + std::to_string(threads) + ":" + std::to_string(lines)});
    std::regex pattern("1 " + std::string(kStamp) + " thread (\\d+) line (\\d+) 0123456789abcdefghijklmnopqrstuvwxyz\n");
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : linesOf(log)) {
        std::smatch m;
        // Every line must match the whole pattern, so any interleaving of two writes inside one
        // line fails here.
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
    // Pairs are kept in a set, so a lost line or a repeated one brings the count below 1600.
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

}  // namespace
