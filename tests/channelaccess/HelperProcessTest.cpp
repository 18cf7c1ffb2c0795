// The qxvchelper program as the plug-in runs it, on a machine without a pad: command line,
// the ping and the ways it stops. Runs under every sanitizer, the program included.
#include "HelperTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using channel_test::Bytes;
using channel_test::HelperProcess;

namespace {

constexpr auto kDeadline = 10000ms;

class HelperProcessTest : public ::testing::Test {
protected:
    HelperProcess startHelper() { return HelperProcess({"5", traceFile}); }
    std::string trace() { return channel_test::readFile(traceFile); }

    channel_test::TempDir dir;
    std::string traceFile = dir.file("qxvchelper.log");
};

}  // namespace

TEST_F(HelperProcessTest, PingsAndStopsOnTheStopFrame) {
    HelperProcess helper = startHelper();
    // Without a pad, access still starts; the status tells the host the pad is not open.
    EXPECT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));
    EXPECT_EQ(helper.request({0, 3}),
              (Bytes{0, 3, 0, 8, 0, '3', '.', '1', '.', '4', '1', '.', '0', 1, 1, 0, 0}));
    // A packet in chunks, and one that is no packet at all: only the first is answered.
    helper.sendData({0xff});
    helper.sendData({0xff});
    helper.sendData({0, 2});
    helper.sendData({9, 9});
    helper.sendFrame(0x80);  // a command the helper does not take
    EXPECT_EQ(helper.readData(), (Bytes{0, 2, 1}));
    // Two pings: the first may have been on the way already.
    int frames = 0;
    while (helper.pings < 2) {
        const std::optional<channel_test::Frame> frame = helper.readFrame(5000ms);
        ASSERT_TRUE(frame);
        ASSERT_LT(++frames, 10);
        EXPECT_EQ(frame->command, 0x80);
        EXPECT_TRUE(frame->payload.empty());
        helper.pings += frame->command == 0x80 ? 1 : 0;
    }
    helper.sendFrame(0x2a);
    ASSERT_TRUE(helper.waitEof(kDeadline));
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
    const std::string text = trace();
    EXPECT_NE(text.find("oops, received command 128"), std::string::npos);
    EXPECT_NE(text.find("invalid packet received"), std::string::npos);
    EXPECT_NE(text.find("Stopping qxvchelper"), std::string::npos);
}

TEST_F(HelperProcessTest, StopsWhenThePingCannotBeWritten) {
    HelperProcess helper = startHelper();
    ASSERT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));
    helper.closeRead();
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
    const std::string text = trace();
    EXPECT_NE(text.find("Stopping qxvchelper due to death of parent process"), std::string::npos);
    EXPECT_NE(text.find("~Scribot() done"), std::string::npos);
}

TEST_F(HelperProcessTest, StopsWhenThePlugInHasGoneEntirely) {
    HelperProcess helper = startHelper();
    ASSERT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));
    helper.closeWrite();
    helper.closeRead();
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
}

TEST(HelperCommandLine, BadCommandLines) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"5", "6"}, {"5", "6", "3", "x", "y"}, {"5", "6", "-1"}, {"5", "6", "2147483648"}, {"-3", "6", "1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        HelperProcess helper = HelperProcess::raw(args);
        ASSERT_TRUE(helper.waitExit(kDeadline));
        EXPECT_EQ(helper.exitStatus(), 1);
        EXPECT_EQ(helper.stderrText(), "Usage: qxvchelper READ_FD WRITE_FD TRACE_LEVEL\n");
    }
    // Descriptors that are not open: the server cannot start.
    HelperProcess helper = HelperProcess::raw({"900", "901", "0"});
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 2);
}
