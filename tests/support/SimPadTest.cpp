/*
 * Tests the simulated pad itself with GoogleTest. It covers each known model's information and
 * capability reports, reading back written reports and the status queue. It also covers fault
 * rules, recording and waiting across threads, input delivery to listeners, unplugging, and pen
 * report layouts. Each test builds its own SimPad from a model profile, drives it with get, set,
 * bulk and push calls, and checks the replies, the recorded events or the settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "SimPad.h"

using namespace simpad;
using namespace std::chrono_literals;

namespace {

// Reads the big-endian 16-bit field at index at, the byte order used by the capability report.
unsigned big16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

// Asks for up to 256 bytes and records a failure unless the reply has no fault. It returns the
// data even then, so the test can go on.
Bytes getOk(SimPad& pad, std::uint8_t id) {
  Reply r = pad.get(id, 256);
  EXPECT_EQ(r.fault, Fault::None) << "report " << int(id);
  return r.data;
}

// --- Every model answers the information and capabilities reports in the pad's layout ------

}  // namespace

namespace simpad {
// Lets GoogleTest print a profile by its name in failure messages; it sits in namespace simpad so
// that argument-dependent lookup finds it.
void PrintTo(const PadProfile& p, std::ostream* os) { *os << p.name; }
}  // namespace simpad

namespace {

class ModelTest : public ::testing::TestWithParam<PadProfile> {};

TEST_P(ModelTest, InformationAndCapabilitiesFollowTheLayout) {
  const PadProfile& m = GetParam();
  SimPad pad(m);

  const Bytes info = getOk(pad, 0x08);
  // The information report is 12 bytes when shortInfo is set and 17 otherwise. Byte 12 exists only
  // in the long form.
  ASSERT_EQ(info.size(), m.shortInfo ? 12u : 17u);
  EXPECT_EQ(info[0], 0x08);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[1])), m.name);  // zero-terminated in bytes 1-9
  EXPECT_EQ(info[10], m.firmwareMajor);
  EXPECT_EQ(info[11], m.firmwareMinor);
  if (!m.shortInfo) {
    EXPECT_EQ(info[12], m.iSec ? 1 : 0);
  }

  const Bytes caps = getOk(pad, 0x09);
  ASSERT_EQ(caps.size(), m.shortCaps ? 11u : 17u);
  // Capability fields are big-endian pairs from byte 1: max x, max y, max pressure, then the LCD
  // width and height.
  EXPECT_EQ(big16(caps, 1), m.maxX);
  EXPECT_EQ(big16(caps, 3), m.maxY);
  EXPECT_EQ(big16(caps, 5), m.maxPressure);
  EXPECT_EQ(big16(caps, 7), m.lcdWidth);
  EXPECT_EQ(big16(caps, 9), m.lcdHeight);
  EXPECT_GT(m.maxX, 0);
  EXPECT_GT(m.maxY, 0);
  if (!m.shortCaps) {
    EXPECT_EQ(caps[11], m.sampleRate);
    EXPECT_EQ(big16(caps, 12), m.resolution);
  }

  const Bytes uid = getOk(pad, 0x0A);
  ASSERT_EQ(uid.size(), 5u);
  // The device id is little-endian in bytes 1 to 4. Byte 4 is made unsigned 32-bit before shifting
  // by 24.
  EXPECT_EQ(uid[1] | (uid[2] << 8) | (uid[3] << 16) | (std::uint32_t(uid[4]) << 24), m.deviceId);

  // Model codes 2, 5 and 6 know the second identifier; the others refuse it.
  const Reply uid2 = pad.get(0x0B, 256);
  if (m.uid2.empty()) {
    EXPECT_EQ(uid2.fault, Fault::Stall);
  } else {
    ASSERT_EQ(uid2.data.size(), 11u);
    // The second identifier is the ten characters after the id byte.
    EXPECT_EQ(std::string(uid2.data.begin() + 1, uid2.data.end()), m.uid2);
  }

  // Colour reports exist on colour models only.
  for (std::uint8_t id : {0x28, 0x29, 0x2A, 0x2B, 0x32}) {
    EXPECT_EQ(pad.get(id, 256).fault, m.colour ? Fault::None : Fault::Stall) << "report " << int(id);
  }
}

// Names each instance after the model name from its fifth character on.
INSTANTIATE_TEST_SUITE_P(AllModels, ModelTest, ::testing::ValuesIn(knownModels()),
                         [](const auto& info) { return info.param.name.substr(4); });

// Checks the table's order and its six distinct product ids. It also checks that an unknown name
// gives null from findModel and an exception from SimPad::create.
TEST(ModelTable, SixModelsWithDistinctKnownProductIds) {
  const std::set<std::uint16_t> known{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA8};
  std::set<std::uint16_t> seen;
  const char* names[] = {"STU-300", "STU-430", "STU-500", "STU-520", "STU-530", "STU-540"};
  ASSERT_EQ(knownModels().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(knownModels()[i].name, names[i]);
    EXPECT_TRUE(known.count(knownModels()[i].productId));
    seen.insert(knownModels()[i].productId);
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(findModel("STU-999"), nullptr);
  EXPECT_THROW(SimPad::create("STU-999"), std::invalid_argument);
  EXPECT_TRUE(SimPad::create("STU-520")->profile().colour);
  EXPECT_FALSE(SimPad::create("STU-430")->profile().colour);
}

// --- What the host writes comes back in what it reads --------------------------------------

struct WriteCase {
  Bytes set;
  std::uint8_t readId;
  Bytes expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << "report " << int(c.set[0]); }

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

// Writes one report and compares what is read back. The case with write id 0x15 reads the status
// report instead of echoing the write.
TEST_P(WriteTest, ReadBackShowsTheWrite) {
  SimPad pad(*findModel("STU-540"));
  ASSERT_EQ(pad.set(GetParam().set).fault, Fault::None);
  EXPECT_EQ(getOk(pad, GetParam().readId), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, WriteTest,
    ::testing::Values(WriteCase{{0x21, 0x01}, 0x21, {0x21, 0x01}},
                      WriteCase{{0x22, 0x34, 0x12, 0x78, 0x56}, 0x22, {0x22, 0x34, 0x12, 0x78, 0x56}},
                      WriteCase{{0x28, 0x1F, 0x00, 0x02}, 0x28, {0x28, 0x1F, 0x00, 0x02}},
                      WriteCase{{0x29, 0x00, 0xF8}, 0x29, {0x29, 0x00, 0xF8}},
                      WriteCase{{0x2A, 0, 0, 0, 0, 0x20, 0x03, 0xE0, 0x01}, 0x2A, {0x2A, 0, 0, 0, 0, 0x20, 0x03, 0xE0, 0x01}},
                      WriteCase{{0x2B, 0x02, 0x00}, 0x2B, {0x2B, 0x02, 0x00}},
                      WriteCase{{0x32, 0x03}, 0x32, {0x32, 0x03}},
                      WriteCase{{0x0A, 0x78, 0x56, 0x34, 0x12}, 0x0A, {0x0A, 0x78, 0x56, 0x34, 0x12}},
                      WriteCase{{0x15, 0x34, 0x12, 0x00, 0x00}, 0x03, {0x03, 0x02, 0x00, 0x00, 0x00}},
                      WriteCase{{0x1B, 0x05, 0x00}, 0x1B, {0x1B, 0x05, 0x00}}));

// Queued states are served one per status read before the pad's own state, and the last-result
// byte stays as set. Once the two queued 1s are used, the set state 2 shows, and the capture-stop
// write turns it to 0.
TEST(PadState, QueuedStatesComeFirstThenThePadsOwn) {
  SimPad pad(*findModel("STU-430"));
  pad.setPadState(2);
  pad.setLastResult(0x12);
  pad.queueStates({1, 1});
  EXPECT_EQ(getOk(pad, 0x03), (Bytes{0x03, 0x01, 0x12, 0x00, 0x00}));
  EXPECT_EQ(getOk(pad, 0x03)[1], 1);
  EXPECT_EQ(getOk(pad, 0x03)[1], 2);
  pad.set({0x16, 0x00});  // stop capture
  EXPECT_EQ(getOk(pad, 0x03)[1], 0);
}

// Two clear writes count as two. No clip write is made, so the clip rectangle keeps its starting
// value.
TEST(PadState, SettingsReflectWrites) {
  SimPad pad(*findModel("STU-530"));
  pad.set({0x20, 0x00});
  pad.set({0x20, 0x00});
  pad.set({0x21, 0x01});
  pad.set({0x2B, 0x01, 0x00});
  const PadSettings s = pad.settings();
  EXPECT_EQ(s.clears, 2u);
  EXPECT_EQ(s.inkMode, 1);
  EXPECT_EQ(s.brightness, 1);
  EXPECT_EQ(s.clipRect, (std::array<std::uint16_t, 4>{0, 0, 800, 480}));
}

// A fixed report replaces the model's answer, and it also answers an id the model otherwise lacks,
// such as 0x77.
TEST(PadState, FixedReportReplacesTheModelsAnswer) {
  SimPad pad(*findModel("STU-540"));
  pad.setReport(0x08, {0x08, 'X', 'Y', 'Z'});
  pad.setReport(0x77, {0x77, 0x01});
  EXPECT_EQ(getOk(pad, 0x08), (Bytes{0x08, 'X', 'Y', 'Z'}));
  EXPECT_EQ(getOk(pad, 0x77), (Bytes{0x77, 0x01}));
}

// --- Faults --------------------------------------------------------------------------------

TEST(Faults, CountedFaultWearsOffAndSpecificBeatsAll) {
  // The counted stall on 0x03 wins twice and then falls through to the all-reports silence. inject
  // with Fault::None adds no rule. Bulk transfers use their own key, so silencing all reports
  // leaves them alone.
  SimPad pad(*findModel("STU-540"));
  pad.stall(0x03, 2);
  pad.silence(SimPad::kAllReports);
  pad.inject(0x08, Fault::None);  // no rule: falls back to "all"
  EXPECT_EQ(pad.get(0x03, 256).fault, Fault::Stall);
  EXPECT_EQ(pad.get(0x03, 256).fault, Fault::Stall);
  EXPECT_EQ(pad.get(0x03, 256).fault, Fault::Silence);  // the counted rule is used up
  EXPECT_EQ(pad.get(0x08, 256).fault, Fault::Silence);
  EXPECT_EQ(pad.set({0x20, 0x00}).fault, Fault::Silence);
  EXPECT_EQ(pad.settings().clears, 0u) << "an unanswered write must not take effect";
  EXPECT_EQ(pad.bulk({1, 2, 3}).fault, Fault::None) << "bulk has its own key";

  pad.clearFaults();
  EXPECT_EQ(pad.get(0x03, 256).fault, Fault::None);
  pad.stall(SimPad::kBulk, 1);
  EXPECT_EQ(pad.bulk({1}).fault, Fault::Stall);
  EXPECT_EQ(pad.bulk({1}).fault, Fault::None);
}

TEST(Faults, ShortReplyAndLengthLimit) {
  SimPad pad(*findModel("STU-540"));
  // The rule shortens one reply to 11 bytes, and the next reply has the full 17. A 4-byte limit
  // keeps the id and the first three name characters.
  pad.shortReply(0x09, 11, 1);
  EXPECT_EQ(getOk(pad, 0x09).size(), 11u);
  EXPECT_EQ(getOk(pad, 0x09).size(), 17u);
  EXPECT_EQ(pad.get(0x08, 4).data, (Bytes{0x08, 'S', 'T', 'U'})) << "cut to what the host asked for";
}

TEST(Faults, UnknownReportStallsAndIsRecorded) {
  SimPad pad(*findModel("STU-300"));
  // The wire bytes given to get are stored on the event as passed. The empty set also stalls and
  // is recorded, which makes two events.
  EXPECT_EQ(pad.get(0x5A, 256, {0xA1, 0x01, 0x5A, 0x03, 0, 0, 0, 1}).fault, Fault::Stall);
  EXPECT_EQ(pad.set({}).fault, Fault::Stall);
  const std::vector<Event> e = pad.events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].kind, EventKind::Get);
  EXPECT_EQ(e[0].reportId, 0x5A);
  EXPECT_EQ(e[0].fault, Fault::Stall);
  EXPECT_EQ(e[0].wire, (Bytes{0xA1, 0x01, 0x5A, 0x03, 0, 0, 0, 1}));
}

// --- Recording and waiting -----------------------------------------------------------------

TEST(Recording, WaitForSetSeesWritesFromAnotherThread) {
  SimPad pad(*findModel("STU-540"));
  pad.set({0x21, 0x00});
  // The first 0x21 write happens before the thread starts, so waiting for a count of 2 returns the
  // thread's write.
  std::thread writer([&] {
    pad.set({0x20, 0x00});
    pad.set({0x21, 0x01});
  });
  const std::optional<Bytes> second = pad.waitForSet(0x21, 10s, 2);
  writer.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Bytes{0x21, 0x01}));
  EXPECT_EQ(pad.waitForSet(0x20, 10s), (Bytes{0x20, 0x00}));
  EXPECT_EQ(pad.sets(0x21), (std::vector<Bytes>{{0x21, 0x00}, {0x21, 0x01}}));
  // Counts are per report id: one 0x20 was written, so waiting for two times out after 1 ms.
  EXPECT_FALSE(pad.waitForSet(0x20, 1ms, 2)) << "only one clear was written";
  EXPECT_FALSE(pad.waitFor(EventKind::Get, SimPad::kAnyReport, 1, 1ms));
}

TEST(Recording, BulkBytesAccumulateAndSinkSeesEverything) {
  SimPad pad(*findModel("STU-540"));
  std::vector<EventKind> seen;
  // The sink sees every event in order. 1000 + 24 = 1024 bulk bytes accumulate, so asking for 1025
  // times out.
  pad.setEventSink([&](const Event& e) { seen.push_back(e.kind); });
  std::thread sender([&] {
    pad.bulk(Bytes(1000, 0x11));
    pad.bulk(Bytes(24, 0x22));
  });
  EXPECT_TRUE(pad.waitForBulkBytes(1024, 10s));
  sender.join();
  pad.get(0x03, 256);
  EXPECT_EQ(pad.bulkBytes().size(), 1024u);
  EXPECT_EQ(pad.bulkBytes().back(), 0x22);
  EXPECT_FALSE(pad.waitForBulkBytes(1025, 1ms));
  EXPECT_EQ(seen, (std::vector<EventKind>{EventKind::Bulk, EventKind::Bulk, EventKind::Get}));
}

// --- Input and unplugging ------------------------------------------------------------------

// Takes the report inside the notification: proves the pad's lock is not held there.
class TakingListener : public SimPadListener {
 public:
  explicit TakingListener(SimPad& pad) : pad_(pad) {}
  void inputQueued() override {
    if (auto r = pad_.takeInput()) taken.push_back(*r);
  }
  // gone becomes 1 only if the pad already reports itself unplugged when the callback runs; it
  // stays -1 if the callback never runs.
  void unplugged() override { gone = pad_.plugged() ? 0 : 1; }
  SimPad& pad_;
  std::vector<Bytes> taken;
  int gone = -1;
};

TEST(Input, ListenerHearsOfInputAndUnplugging) {
  SimPad pad(*findModel("STU-430"));
  TakingListener listener(pad);
  pad.addListener(&listener);
  // Pressure 0x123 yields bytes 0x81 and 0x23. The 0x80 bit follows the sample's first field, and
  // x and y then follow big-endian.
  pad.pushPen(0x01, PenSample{true, 0, 0x123, 0x1234, 0x0567, 0, 0});
  EXPECT_EQ(listener.taken, (std::vector<Bytes>{{0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67}}));
  pad.removeListener(&listener);

  pad.pushInput({0x34, 1});
  pad.pushInput({0x34, 2});
  EXPECT_TRUE(pad.hasInput());
  EXPECT_EQ(pad.takeInput(), (Bytes{0x34, 1}));

  pad.addListener(&listener);
  pad.unplug();
  EXPECT_EQ(listener.gone, 1);
  EXPECT_FALSE(pad.hasInput()) << "reports of a gone pad are gone";
  pad.pushInput({0x01});
  EXPECT_FALSE(pad.takeInput());
  // After unplugging, pushed input is dropped and gets go unanswered.
  EXPECT_EQ(pad.get(0x03, 256).fault, Fault::Silence);
  pad.removeListener(&listener);
}

struct PenCase {
  std::uint8_t id;
  PenSample sample;
  Bytes expected;
};

void PrintTo(const PenCase& c, std::ostream* os) { *os << "report " << int(c.id); }

class PenTest : public ::testing::TestWithParam<PenCase> {};

// In the first 0x01 case, the sample's last two fields are 9 and 9, but the expected bytes leave
// them out.
TEST_P(PenTest, Layout) { EXPECT_EQ(penReport(GetParam().id, GetParam().sample), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Reports, PenTest,
    ::testing::Values(PenCase{0x01, {true, 0, 0x123, 0x1234, 0x0567, 9, 9}, {0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67}},
                      PenCase{0x01, {false, 0, 0x123, 0x1234, 0x0567, 0, 0}, {0x01, 0x01, 0x23, 0x12, 0x34, 0x05, 0x67}},
                      PenCase{0x30, {true, 5, 0xFFF, 1, 2, 0xABCD, 0}, {0x30, 0xDF, 0xFF, 0, 1, 0, 2, 0xAB, 0xCD}},
                      PenCase{0x34, {true, 7, 0, 0x2580, 0x1680, 0x0102, 0x0506},
                              {0x34, 0xF0, 0x00, 0x25, 0x80, 0x16, 0x80, 0x01, 0x02, 0x05, 0x06}}));

// penReport throws for ids outside its layouts, including 0x10, which encryptedPen accepts.
TEST(PenReports, OtherIdsAreRefused) { EXPECT_THROW(penReport(0x10, PenSample{}), std::invalid_argument); }

}  // namespace
