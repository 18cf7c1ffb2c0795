/*
 * Drives PadSearch::findPad against FakeHost and scripted FakePads, then checks the terminal text,
 * system-log lines, pauses, pad calls and chowns it produces. The fixture keeps one host and one
 * context across calls, so the output of several searches accumulates. Each find builds a fresh
 * opener, whose log describes only that search. Parameterised cases check which /dev/bus/usb node
 * gets its group changed, given the device path the pad reports. A last test checks how
 * usbDevicePath formats bus and device numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "FakeHost.h"
#include "FakePad.h"
#include "initialiser/PadSearch.h"

using scribotinit::Context;
using scribotinit::PadSearch;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

class PadSearchTest : public testing::Test {
protected:
    // The opener is kept in the fixture after the search ends, so pads() can still read its log;
    // each call replaces it.
    bool find(std::vector<Attempt> script, const char* path = "", int port = -1) {
        opener_ = std::make_unique<FakeOpener>(std::move(script));
        PadSearch search(context, opener_->opener());
        return search.findPad(path, port);
    }
    PadLog& pads() { return *opener_->log; }

    FakeHost host;
    Context context{host};
    std::unique_ptr<FakeOpener> opener_;
};

// With the try count unset, the progress line shows 3 tries. The found message goes to standard
// error, and no pause follows success.
TEST_F(PadSearchTest, FirstAttemptFindsThePadReportsItsModelAndReleasesIt) {
    EXPECT_TRUE(find({Attempt::answers()}));
    EXPECT_EQ(host.out(), "Trying to find Scribot (1/3)...");
    EXPECT_EQ(host.err(), "Scribot (model SCRIBOT STU-540) found\n");
    EXPECT_THAT(host.sleeps(), IsEmpty());
    EXPECT_THAT(pads().opens, ElementsAre(std::make_pair(std::string(""), -1)));
    EXPECT_THAT(pads().calls, ElementsAre("isValid", "isValid", "queryPadState", "getModelName"));
    EXPECT_EQ(pads().alive, 0);
}

// A pause follows every failed attempt, including the last one: 2 tries give two 1000 ms pauses
// before Giving up.
TEST_F(PadSearchTest, SilentPadsAreRetriedWithAPauseAfterEveryAttemptThenGivenUp) {
    context.settings().tries = 2;
    EXPECT_FALSE(find({Attempt::silent()}, "dev_bus_001_002", 0));
    EXPECT_EQ(host.out(),
              "Trying to find Scribot (1/2)...not found.\n"
              "Trying to find Scribot (2/2)...not found.\n"
              "Giving up.\n");
    EXPECT_EQ(host.err(), "");
    EXPECT_THAT(host.sleeps(), ElementsAre(1000u, 1000u));
    EXPECT_EQ(pads().opens.size(), 2u);
    EXPECT_EQ(pads().opens[1], std::make_pair(std::string("dev_bus_001_002"), 0));
    EXPECT_EQ(pads().alive, 0);
}

// An open that throws prints no "not found", only the exception on standard error, yet it still
// costs a pause.
TEST_F(PadSearchTest, AFailingOpenIsLoggedAndRetried) {
    context.settings().tries = 2;
    EXPECT_FALSE(find({Attempt::throws(), Attempt::nothing()}));
    EXPECT_EQ(host.out(),
              "Trying to find Scribot (1/2)..."
              "Trying to find Scribot (2/2)...not found.\n"
              "Giving up.\n");
    EXPECT_EQ(host.err(), "Exception: no link\n");
    EXPECT_THAT(host.sleeps(), ElementsAre(1000u, 1000u));
}

TEST_F(PadSearchTest, APadThatAnswersAtTheSecondAttemptIsFound) {
    EXPECT_TRUE(find({Attempt::silent(), Attempt::answers()}));
    EXPECT_EQ(host.out(), "Trying to find Scribot (1/3)...not found.\nTrying to find Scribot (2/3)...");
    EXPECT_EQ(host.err(), "Scribot (model SCRIBOT STU-540) found\n");
    EXPECT_THAT(host.sleeps(), ElementsAre(1000u));
    EXPECT_EQ(pads().alive, 0);
}

// Three searches share one host. The syslog gets priority 6 for each attempt and 3 for each
// failure, and names the path only when one is given.
TEST_F(PadSearchTest, WithTheSystemLogNothingGoesToTheTerminal) {
    context.settings().useSyslog = true;
    context.settings().tries = 1;
    EXPECT_FALSE(find({Attempt::silent()}, "dev_bus_003_007", 0));
    EXPECT_FALSE(find({Attempt::silent()}));
    EXPECT_TRUE(find({Attempt::answers()}, "dev_bus_003_007", 0));
    EXPECT_EQ(host.out(), "");
    EXPECT_EQ(host.err(), "");
    EXPECT_THAT(host.syslog(), ElementsAre(SyslogLine{6, "Trying to find Scribot at dev_bus_003_007 (1/1)\n"},
                                           SyslogLine{3, "Scribot not found at dev_bus_003_007\n"},
                                           SyslogLine{6, "Trying to find Scribot (1/1)\n"},
                                           SyslogLine{3, "Scribot not found\n"},
                                           SyslogLine{6, "Trying to find Scribot at dev_bus_003_007 (1/1)\n"},
                                           SyslogLine{6, "Scribot (model SCRIBOT STU-540) found\n"}));
}

// groupId is left unset here, so no chown runs; clearLcd comes after getModelName.
TEST_F(PadSearchTest, ClearDisplayAndGroupStepsRunOnlyWhenAsked) {
    context.settings().clearDisplay = true;
    EXPECT_TRUE(find({Attempt::answers()}));
    EXPECT_THAT(pads().calls, ElementsAre("isValid", "isValid", "queryPadState", "getModelName", "clearLcd"));
    EXPECT_THAT(host.chowns(), IsEmpty());
}

// Whatever fails once the pad has answered: reported, device released, pad still found.
TEST_F(PadSearchTest, AFailureAfterThePadAnsweredStillCountsAsFound) {
    context.settings().clearDisplay = true;
    context.settings().groupId = 5;
    for (const char* step : {"queryPadState", "getModelName", "clearLcd", "getDevicePath"}) {
        SCOPED_TRACE(step);
        Attempt a;
        a.throwIn = step;
        // A fresh host per step keeps each step's error output separate. alive 0 shows that the
        // pad is destroyed even after a throw.
        FakeHost fresh;
        Context local(fresh);
        local.settings() = context.settings();
        FakeOpener opener({a});
        PadSearch search(local, opener.opener());
        EXPECT_TRUE(search.findPad("", -1));
        EXPECT_THAT(fresh.err(), testing::EndsWith(std::string("Exception: ") + step + " failed\n"));
        EXPECT_EQ(opener.log->alive, 0);
        EXPECT_THAT(fresh.out(), testing::Not(testing::HasSubstr("Giving up")));
    }
}

// One node-choice case: the pad's path result and path text, the nodes FakeHost reports as
// existing, and the node expected to be chowned.
struct NodeCase {
    const char* name;
    int pathResult;
    const char* devicePath;
    std::vector<std::string> existing;
    const char* chosen;  // nullptr: no chown
};

// gtest prints a parameter by its case name.
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class NodeOwnershipTest : public PadSearchTest, public testing::WithParamInterface<NodeCase> {};

TEST_P(NodeOwnershipTest, ChoosesTheNodeAndChangesOnlyItsGroup) {
    const NodeCase& c = GetParam();
    for (const std::string& node : c.existing)
        host.addNode(node);
    context.settings().groupId = 46;
    Attempt a;
    a.pathResult = c.pathResult;
    a.devicePath = c.devicePath;
    EXPECT_TRUE(find({a}));
    if (c.chosen) {
        EXPECT_THAT(host.chowns(), ElementsAre(std::make_pair(std::string(c.chosen), 46u)));
        EXPECT_EQ(host.out(), "Trying to find Scribot (1/3)...");
    } else {
        EXPECT_THAT(host.chowns(), IsEmpty());
        EXPECT_EQ(host.out(), "Trying to find Scribot (1/3)...cannot get device path\n");
    }
}

// In dev_bus_1_12, the device is hex 12, which is 18, so the padded node is /dev/bus/usb/001/018;
// the plain /dev/bus/usb/1/12 is chosen only when it alone exists. In TrailingText, 2 and ff give
// 002/255, and the text after them is dropped. A failing path result, non-USB text or a single
// number skip the chown and print "cannot get device path". The lambda names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeOwnershipTest,
    testing::Values(NodeCase{"NeitherExists", 0, "dev_bus_1_12", {}, "/dev/bus/usb/001/018"},
                    NodeCase{"OnlyPlain", 0, "dev_bus_1_12", {"/dev/bus/usb/1/12"}, "/dev/bus/usb/1/12"},
                    NodeCase{"Both", 0, "dev_bus_001_012", {"/dev/bus/usb/1/12", "/dev/bus/usb/001/018"},
                             "/dev/bus/usb/001/018"},
                    NodeCase{"OnlyPadded", 0, "dev_bus_001_012", {"/dev/bus/usb/001/018"}, "/dev/bus/usb/001/018"},
                    NodeCase{"TrailingText", 0, "dev_bus_2_ff:x", {}, "/dev/bus/usb/002/255"},
                    NodeCase{"NoPath", -1, "dev_bus_001_012", {}, nullptr},
                    NodeCase{"NotUsb", 0, "COM3", {}, nullptr},
                    NodeCase{"OneNumber", 0, "dev_bus_1", {}, nullptr}),
    [](const testing::TestParamInfo<NodeCase>& info) { return info.param.name; });

// groupId 0 still triggers the chown. A refusal is reported with the path and strerror text, on
// the terminal or as a priority-3 syslog line, and the search still succeeds.
TEST_F(PadSearchTest, ARefusedChownIsReportedAndThePadStillFound) {
    context.settings().groupId = 0;
    host.failChown(EPERM);
    EXPECT_TRUE(find({Attempt::answers()}));
    EXPECT_EQ(host.out(), "Trying to find Scribot (1/3).../dev/bus/usb/001/018: cannot chown, Operation not permitted\n");

    FakeHost syslogHost;
    Context withSyslog(syslogHost);
    withSyslog.settings().useSyslog = true;
    withSyslog.settings().groupId = 0;
    syslogHost.failChown(EPERM);
    FakeOpener opener({Attempt::answers()});
    PadSearch search(withSyslog, opener.opener());
    EXPECT_TRUE(search.findPad("", -1));
    EXPECT_EQ(syslogHost.syslog().back(),
              (SyslogLine{3, "/dev/bus/usb/001/018: cannot chown, Operation not permitted\n"}));
}

// Both numbers are written as three lower-case hex digits: 18 becomes 012 and 255 becomes 0ff.
TEST(UsbDevicePath, CarriesBothNumbersAsThreeHexDigits) {
    EXPECT_EQ(scribotinit::usbDevicePath(1, 18), "dev_bus_001_012");
    EXPECT_EQ(scribotinit::usbDevicePath(255, 255), "dev_bus_0ff_0ff");
}

}  // namespace
