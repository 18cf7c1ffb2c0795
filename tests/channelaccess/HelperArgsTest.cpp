// The number words of qxvchelper's command line.
#include "channelaccess/HelperMain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Only leading digits count, after optional leading blanks: "3abc" gives 3, " 7" gives 7 and ""
// gives 0. A minus sign, or any value above 2147483647, is rejected.
TEST(HelperArgs, NumberWords) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const Case cases[] = {
        {"5", true, 5},          {"0", true, 0},     {"", true, 0},           {"3abc", true, 3},
        {"2147483647", true, 2147483647},            {"2147483648", false, 0}, {"-1", false, 0},
        {"99999999999999999999", false, 0},          {" 7", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to -42 so a successful parse has to store its value; on failure the value is not
        // checked.
        int value = -42;
        EXPECT_EQ(parseNumberArg(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(HelperArgs, WholeCommandLines) {
    struct Case {
        std::vector<std::string> words;  // behind the program name
        bool ok;
        HelperCommandLine expected;
    };
    // Three numbers are required, then an optional trace pattern that may be empty; a fifth word
    // fails.
    const Case cases[] = {
        {{"5", "6", "3"}, true, {5, 6, 3, ""}},
        {{"5", "6", "3", ""}, true, {5, 6, 3, ""}},
        {{"5", "6", "1", "/var/log/qx-%Y%m%d.log"}, true, {5, 6, 1, "/var/log/qx-%Y%m%d.log"}},
        {{"5", "6"}, false, {}},
        {{"5", "6", "3", "t", "x"}, false, {}},
        {{"5", "-6", "3"}, false, {}},
        {{"5", "6", "2147483648", "t"}, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "qxvchelper");
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        // The null entry ends argv, as it does for a real main.
        argv.push_back(nullptr);
        SCOPED_TRACE(testing::PrintToString(words));
        HelperCommandLine got{-1, -1, -1, "untouched"};
        ASSERT_EQ(parseHelperCommandLine(static_cast<int>(words.size()), argv.data(), got), c.ok);
        // On failure the sentinel values must still be in place, so a rejected command line leaves
        // the output untouched.
        const HelperCommandLine& want = c.ok ? c.expected : HelperCommandLine{-1, -1, -1, "untouched"};
        EXPECT_EQ(got.readFd, want.readFd);
        EXPECT_EQ(got.writeFd, want.writeFd);
        EXPECT_EQ(got.traceLevel, want.traceLevel);
        EXPECT_EQ(got.tracePattern, want.tracePattern);
    }
}
