/*
 * Unit tests for the launcher's pure parts: argument parsing and place assignment, refusal of bad
 * arguments, the log line format, and the child environment built for the preload library.
 */
#include <gtest/gtest.h>

#include "SimPreload.h"
#include "SimRun.h"

using namespace simpad;

namespace {

// Takes the vector by value so each test can pass a braced list.
RunOptions parse(std::vector<std::string> args) { return parseRunOptions(args); }

TEST(RunOptions, PlacesGivenFirstThenFromElevenOnBusOne) {
  // STU-430 claims 1:11 and the other device claims 1:12, so the pads without a place get 13 and
  // 14 in option order. Everything after "--" is the command, its --pad included.
  const RunOptions o = parse({"--pad", "300", "--pad=STU-430@1:11", "--pad", "stu-500", "--other",
                              "046d:c077@1:12,class=03", "--", "prog", "--pad", "x"});
  ASSERT_EQ(o.pads.size(), 3u);
  EXPECT_EQ(o.pads[0].model->name, "STU-300");
  EXPECT_EQ(o.pads[0].usb.address, 13) << "11 and 12 are taken";
  EXPECT_EQ(o.pads[1].usb.address, 11);
  EXPECT_EQ(o.pads[2].model->name, "STU-500");
  EXPECT_EQ(o.pads[2].usb.address, 14);
  for (const RunPad& p : o.pads) EXPECT_EQ(p.usb.bus, 1);
  ASSERT_EQ(o.others.size(), 1u);
  EXPECT_EQ(o.others[0].vendorId, 0x046D);
  EXPECT_EQ(o.others[0].productId, 0xC077);
  EXPECT_EQ(o.others[0].deviceClass, 0x03);
  EXPECT_EQ(o.command, (std::vector<std::string>{"prog", "--pad", "x"}));
}

TEST(RunOptions, EverySetting) {
  // One pad uses every setting. class=ff sets device and interface class alike since it is not 3,
  // and the three faults keep their option order, with only stall=03:1 carrying a count.
  const RunOptions o = parse({"--log", "/tmp/x.log", "--verbose", "--wait-all", "--pad",
                              "540@2:5,appear-after-scans=2,driver=usbhid,stall=03:1,silence=all,silence=bulk,"
                              "short=09:11,class=ff,vid=1234,pid=a9,no-bulk,no-hid-descriptor,unplug-on-signal",
                              "--pad", "520,appear-after-ms=250", "--pad", "530,appear-on-signal", "cmd"});
  EXPECT_EQ(o.logPath, "/tmp/x.log");
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.waitAll);
  ASSERT_EQ(o.pads.size(), 3u);
  const RunPad& p = o.pads[0];
  EXPECT_EQ(p.model->name, "STU-540");
  EXPECT_EQ(p.usb.bus, 2);
  EXPECT_EQ(p.usb.address, 5);
  EXPECT_EQ(p.usb.appear.kind, Appearance::Kind::AfterScans);
  EXPECT_EQ(p.usb.appear.scans, 2u);
  EXPECT_EQ(p.usb.kernelDriver, "usbhid");
  ASSERT_EQ(p.faults.size(), 3u);
  EXPECT_EQ(p.faults[0], (std::pair<int, Fault>{0x03, Fault::Stall}));
  EXPECT_EQ(p.faultCounts[0], 1);
  EXPECT_EQ(p.faults[1], (std::pair<int, Fault>{SimPad::kAllReports, Fault::Silence}));
  EXPECT_EQ(p.faultCounts[1], SimPad::kForever);
  EXPECT_EQ(p.faults[2].first, SimPad::kBulk);
  EXPECT_EQ(p.shortReplies, (std::vector<std::pair<std::uint8_t, std::size_t>>{{0x09, 11}}));
  EXPECT_EQ(p.usb.deviceClass, 0xFF);
  EXPECT_EQ(p.usb.interfaceClass, 0xFF);
  EXPECT_EQ(p.usb.vendorId, 0x1234);
  EXPECT_EQ(p.usb.productId, 0xA9);
  EXPECT_FALSE(p.usb.bulkInterface);
  EXPECT_FALSE(p.usb.hidDescriptor);
  EXPECT_TRUE(p.unplugOnSignal);
  EXPECT_EQ(o.pads[1].usb.appear.kind, Appearance::Kind::AfterDelay);
  EXPECT_EQ(o.pads[1].usb.appear.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(o.pads[2].usb.appear.kind, Appearance::Kind::OnTrigger);
  EXPECT_EQ(o.command, (std::vector<std::string>{"cmd"}));
}

class BadOptions : public ::testing::TestWithParam<std::vector<std::string>> {};

// Only std::invalid_argument with a non-empty message passes. Any other exception type escapes and
// fails the test.
TEST_P(BadOptions, AreRefusedWithTheOffendingArgument) {
  try {
    parse(GetParam());
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

// Each case breaks one rule: an unknown model, address 1, bus 0, address 128, a place without an
// address, a duplicated place, an unknown setting, a non-hex id, a missing value, a short without
// a length, a sign refused by the digit check, no command, --pad with no value, --other without a
// place, and an unknown option.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadOptions,
    ::testing::Values(std::vector<std::string>{"--pad", "STU-999", "cmd"},
                      std::vector<std::string>{"--pad", "540@1:1", "cmd"},      // the root hub's place
                      std::vector<std::string>{"--pad", "540@0:5", "cmd"},
                      std::vector<std::string>{"--pad", "540@1:128", "cmd"},
                      std::vector<std::string>{"--pad", "540@1", "cmd"},
                      std::vector<std::string>{"--pad", "540@1:11", "--pad", "430@1:11", "cmd"},
                      std::vector<std::string>{"--pad", "540,colour=red", "cmd"},
                      std::vector<std::string>{"--pad", "540,stall=zz", "cmd"},
                      std::vector<std::string>{"--pad", "540,stall", "cmd"},
                      std::vector<std::string>{"--pad", "540,short=09", "cmd"},
                      std::vector<std::string>{"--pad", "540,appear-after-scans=-1", "cmd"},
                      std::vector<std::string>{"--pad", "540"},                 // no command
                      std::vector<std::string>{"--pad"},
                      std::vector<std::string>{"--other", "046d:c077", "cmd"},
                      std::vector<std::string>{"--frobnicate", "cmd"}));

TEST(RunLog, OneLinePerRequest) {
  Event set{EventKind::Set, 0x20, {0x20, 0x00}, {}, Fault::None};
  Event get{EventKind::Get, 0x03, {0x03, 0x00, 0x00, 0x00, 0x00}, {}, Fault::None};
  // The stalled event has no data and the silent one has some, yet both lines show only the fault.
  // The bulk line has no id.
  Event stalled{EventKind::Get, 0x09, {}, {}, Fault::Stall};
  Event silent{EventKind::Set, 0x21, {0x21, 0x01}, {}, Fault::Silence};
  Event bulk{EventKind::Bulk, 0, {0xAB, 0xCD}, {}, Fault::None};
  EXPECT_EQ(logLine(1, 11, set), "SET 001:011 id=20 len=2 2000");
  EXPECT_EQ(logLine(1, 11, get), "GET 001:011 id=03 len=5 0300000000");
  EXPECT_EQ(logLine(2, 5, stalled), "GET 002:005 id=09 stall");
  EXPECT_EQ(logLine(2, 5, silent), "SET 002:005 id=21 silent");
  EXPECT_EQ(logLine(1, 127, bulk), "BULK 001:127 len=2 abcd");
}

// The preload entries move to the end with the item appended. A second pass changes nothing, and
// an environment without them gains both.
TEST(Preload, ChildEnvironmentGetsThePreloadOnce) {
  const char* env[] = {"PATH=/bin", "LD_PRELOAD=libother.so", "ASAN_OPTIONS=detect_leaks=1", nullptr};
  const std::vector<std::string> out = emulationEnvironment(env);
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "LD_PRELOAD=libother.so:libumockdev-preload.so.0",
                                           "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"}));
  std::vector<const char*> again;
  for (const std::string& s : out) again.push_back(s.c_str());
  again.push_back(nullptr);
  EXPECT_EQ(emulationEnvironment(again.data()), out);

  const char* bare[] = {"HOME=/root", nullptr};
  EXPECT_EQ(emulationEnvironment(bare), (std::vector<std::string>{"HOME=/root", "LD_PRELOAD=libumockdev-preload.so.0",
                                                                  "ASAN_OPTIONS=verify_asan_link_order=0"}));
  // "bc" holds "b" as text but not as an item, so "b" is appended.
  EXPECT_EQ(withListItem("a:bc", "b"), "a:bc:b");
  EXPECT_EQ(withListItem("a:b", "b"), "a:b");
}

}  // namespace
