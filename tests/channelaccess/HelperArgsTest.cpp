// The number words of qxvchelper's command line.
#include "channelaccess/HelperMain.h"

#include <gtest/gtest.h>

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
        int value = -42;
        EXPECT_EQ(parseNumberArg(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}
