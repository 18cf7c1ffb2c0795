/*
 * Tests quorb::CmdLine, a cursor over a nullptr-terminated argv array, and its static parseInt.
 * The tests walk the cursor through options, plain words and integers. They check that readers at
 * the end return nullptr or throw CmdLineError with an exact message, and that position() and
 * setPosition() expose and move the cursor. parseInt is checked row by row for accepted decimal
 * forms, range bounds and rejected text, and expectCmdLineError runs each failing call and
 * compares the thrown message.
 */
#include "quorb/CmdLine.h"

#include "quorb/Exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace {

// The scanner throws bare messages that callers may show; check the exact text.
void expectCmdLineError(const std::function<void()>& call, const std::string& message) {
    // Reaching ADD_FAILURE means the call returned normally; an exception of any other type is not
    // caught here and reaches gtest as a test failure.
    try {
        call();
        ADD_FAILURE() << "no CmdLineError, expected \"" << message << "\"";
    } catch (const quorb::CmdLineError& e) {
        EXPECT_EQ(e.what(), message);
    }
}

TEST(CmdLine, EmptyListSeesTheEnd) {
    // A default-built CmdLine holds no arguments, so every reader sees the end at once.
    quorb::CmdLine cmd;
    EXPECT_EQ(cmd.next(), nullptr);
    EXPECT_EQ(cmd.nextOption(), nullptr);
    EXPECT_FALSE(cmd.hasNext());
    expectCmdLineError([&] { cmd.nextRequired(); }, "missing argument");
    expectCmdLineError([&] { cmd.remainingRequired(); }, "missing argument");
    expectCmdLineError([&] { cmd.nextInt(0, 10); }, "missing argument");
    // expectEnd throws only when arguments remain, so it passes on an empty list.
    EXPECT_NO_THROW(cmd.expectEnd());
    EXPECT_EQ(cmd.next(), nullptr);  // the cursor never passes the end
}

TEST(CmdLine, WalksOptionsWordsAndIntegers) {
    // Non-const char arrays give argv the char* elements a real main receives, and the trailing
    // nullptr ends the list.
    char a0[] = "-x", a1[] = "-", a2[] = "file", a3[] = "12", a4[] = "tail";
    char* argv[] = {a0, a1, a2, a3, a4, nullptr};
    quorb::CmdLine cmd(argv);

    // EXPECT_EQ on char* compares pointers, so CmdLine must hand back the argv entries themselves.
    EXPECT_EQ(cmd.nextOption(), a0);
    EXPECT_EQ(cmd.nextOption(), a1);  // "-" alone is an option
    // "file" has no leading dash, so nextOption returns nullptr and leaves it unconsumed.
    EXPECT_EQ(cmd.nextOption(), nullptr);
    EXPECT_EQ(cmd.position(), argv + 2);  // a non-option stays for next()
    EXPECT_EQ(cmd.next(), a2);
    EXPECT_EQ(cmd.nextInt(1, 1000), 12);

    // remainingRequired returns the rest of argv, here only "tail", and throws only when nothing
    // is left.
    char** rest = cmd.remainingRequired();
    EXPECT_EQ(rest, argv + 4);
    EXPECT_EQ(cmd.position(), argv + 4);  // not advanced
    expectCmdLineError([&] { cmd.expectEnd(); }, "too many arguments");
    EXPECT_TRUE(cmd.hasNext());
    EXPECT_EQ(cmd.nextRequired(), a4);

    EXPECT_FALSE(cmd.hasNext());
    EXPECT_EQ(cmd.next(), nullptr);
    EXPECT_EQ(cmd.position(), argv + 5);
    EXPECT_NO_THROW(cmd.expectEnd());

    // setPosition can rewind to an earlier saved position, here back to "file".
    cmd.setPosition(argv + 2);
    EXPECT_EQ(cmd.next(), a2);
}

TEST(CmdLine, NextIntConsumesAWordThatFailsToParse) {
    char a0[] = "abc", a1[] = "7";
    char* argv[] = {a0, a1, nullptr};
    quorb::CmdLine cmd(argv);
    // The failed parse still consumes "abc", so the next call reads "7" and a third call finds the
    // end.
    expectCmdLineError([&] { cmd.nextInt(0, 10); }, "invalid integer");
    EXPECT_EQ(cmd.nextInt(0, 10), 7);
    expectCmdLineError([&] { cmd.nextInt(0, 10); }, "missing argument");
}

TEST(CmdLine, ParseIntAcceptsOnlyWholeDecimalsInRange) {
    struct Case {
        const char* text;
        long min;
        long max;
        bool valid;
        long value;
    };
    // Together the rows show parseInt skips leading whitespace, takes one '+' sign and base 10
    // only, and rejects trailing characters, hex, decimals and anything outside [min, max] or
    // beyond long. The LONG_MAX and LONG_MIN rows hold only for a 64-bit long. "0" fails only
    // because its range starts at 1.
    const Case cases[] = {
        {"1", 1, 1000, true, 1},
        {"1000", 1, 1000, true, 1000},
        {" 12", 1, 1000, true, 12},
        {"+12", 1, 1000, true, 12},
        {"010", 1, 1000, true, 10},  // no octal
        {"-5", -10, -1, true, -5},
        {"9223372036854775807", LONG_MIN, LONG_MAX, true, LONG_MAX},
        {"-9223372036854775808", LONG_MIN, LONG_MAX, true, LONG_MIN},
        {"0", 1, 1000, false, 0},
        {"1001", 1, 1000, false, 0},
        {"", 1, 1000, false, 0},
        {" ", 1, 1000, false, 0},
        {"+", 1, 1000, false, 0},
        {"12a", 1, 1000, false, 0},
        {"12 ", 1, 1000, false, 0},
        {"0x3", 1, 1000, false, 0},
        {"0x10", 0, 1000, false, 0},
        {"1.5", 0, 1000, false, 0},
        {"99999999999999999999", 0, 99000, false, 0},
        {"9223372036854775808", LONG_MIN, LONG_MAX, false, 0},
    };
    for (const Case& c : cases) {
        // Labels any failure with the quoted input text.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        if (c.valid) {
            EXPECT_EQ(quorb::CmdLine::parseInt(c.text, c.min, c.max), c.value);
        } else {
            expectCmdLineError([&] { quorb::CmdLine::parseInt(c.text, c.min, c.max); },
                               "invalid integer");
        }
    }
    // A null text is reported as an invalid integer like any other bad input.
    expectCmdLineError([] { quorb::CmdLine::parseInt(nullptr, 0, 1); }, "invalid integer");
}

}  // namespace
