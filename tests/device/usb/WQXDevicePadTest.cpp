// The device over simulated pads on the emulated USB bus, through the real
// libusb: construction as the initialiser does it, device numbers and names,
// intent 0 with its configuration, clearing, pen data, reset, and pads that
// fall silent or go away.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "device/PadConfig.h"
#include "device/WQXDevice.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::EventKind;
using simpad::SimPad;
using simpad::SimUsbBus;
using std::chrono::seconds;

// Counts the Set events in the pad's event log, so a test can prove that the device wrote no
// setting to the pad.
size_t setCount(const SimPad& pad) {
    size_t n = 0;
    for (const simpad::Event& e : pad.events())
        n += e.kind == EventKind::Set;
    return n;
}

// Fixture whose pads all sit on bus 1; address 11 is the default, and the ConfigSandbox is built
// before any device reads its configuration.
class DeviceOnUsbPad : public ::testing::Test {
protected:
    // SimPad::create builds the pad from its model name, so the profile it reports matches that
    // model.
    std::shared_ptr<SimPad> plug(const std::string& model, uint8_t address = 11) {
        std::shared_ptr<SimPad> pad = SimPad::create(model);
        bus.addPad(pad, 1, address);
        return pad;
    }

    // As the initialiser builds it: the first pad, intent 3, no sink.
    std::unique_ptr<TestDevice> openFirst(uint32_t intent = 3, const char* config = nullptr) {
        // A null config text leaves every setting at its default.
        return std::make_unique<TestDevice>("", -1, PadConfig(config, nullptr, nullptr), intent, &sink);
    }

    ConfigSandbox sandbox;
    SimUsbBus bus;
    RecordingSink sink;
};

// Runs the construction test once for each model listed in INSTANTIATE_TEST_SUITE_P below.
class EachModel : public DeviceOnUsbPad, public ::testing::WithParamInterface<const char*> {};

// Intent 3 must learn the pad's identity, size and firmware without changing anything on it: the
// pad must see no Set report from construction to destruction.
TEST_P(EachModel, IntentThreeConstructionLearnsThePadAndChangesNothing) {
    const std::string model = GetParam();
    std::shared_ptr<SimPad> pad = plug(model);
    const simpad::PadProfile& profile = pad->profile();

    // Built directly with no sink, as the initialiser does, rather than through TestDevice.
    auto device = std::make_unique<WQXDevice>("", -1, PadConfig(), 3, nullptr);
    ASSERT_TRUE(device->isValid());
    EXPECT_EQ(0u, device->queryPadState());
    std::string name;
    device->getModelName(name);
    // The model name is the model with the "SCRIBOT " prefix, for example "SCRIBOT STU-430".
    EXPECT_EQ("SCRIBOT " + model, name);
    EXPECT_EQ(WQXDevice::modelCodeForName(model), device->getModel());
    EXPECT_NE(WQXDevice::eModelUnknown, device->getModel());
    int x = 0, y = 0, w = 0, h = 0;
    device->getMaxCoordinates(x, y);
    device->getLcdSize(w, h);
    EXPECT_EQ(profile.maxX, x);
    EXPECT_EQ(profile.maxY, y);
    EXPECT_EQ(profile.lcdWidth, w);
    EXPECT_EQ(profile.lcdHeight, h);
    uint32_t firmware = 0;
    // The version comes back as major * 256 + minor: a firmware 2.5 would give 517.
    EXPECT_EQ(profile.firmwareMajor * 256u + profile.firmwareMinor, device->getFirmwareVersion(firmware));
    std::string path;
    EXPECT_EQ(0, device->getDevicePath(path));
    EXPECT_EQ(SimUsbBus::deviceName(1, 11), path);
    // Destroying the device first makes any write made on teardown count too.
    device.reset();
    EXPECT_EQ(0u, setCount(*pad));
}

INSTANTIATE_TEST_SUITE_P(Models, EachModel,
                         ::testing::Values("STU-300", "STU-430", "STU-500", "STU-520", "STU-530", "STU-540"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Drops the dash, since test names take only letters, digits and
                             // underscores: "STU-540" becomes "STU" + "540", that is "STU540".
                             std::string n = info.param;
                             return n.substr(0, 3) + n.substr(4);
                         });

// Two pads on bus 1: a negative port picks an entry of the device map by its position, and a name
// with port 0 is looked up in the same map.
TEST_F(DeviceOnUsbPad, NumbersAndNamesFindTheirPadThroughTheDeviceMap) {
    plug("STU-540", 9);  // listed second: the STU-300's product comes first
    plug("STU-300", 5);
    // The same configuration serves both devices, so both must report the time-out 321.
    const PadConfig config("ScribotTimeout = 321\n", nullptr, nullptr);

    std::string name;
    // Port -2 picks the second entry of the map, which here is the STU-540, although it was
    // plugged first.
    WQXDevice second(nullptr, -2, config, 3, nullptr);
    ASSERT_TRUE(second.isValid());
    second.getModelName(name);
    EXPECT_EQ("SCRIBOT STU-540", name);
    EXPECT_EQ(321u, second.getTimeout());

    // A name with port 0 takes its number from the map, and so the time-out.
    WQXDevice byName(SimUsbBus::deviceName(1, 5).c_str(), 0, config, 3, nullptr);
    ASSERT_TRUE(byName.isValid());
    byName.getModelName(name);
    EXPECT_EQ("SCRIBOT STU-300", name);
    EXPECT_EQ(321u, byName.getTimeout());
}

// Intent 0 writes each configured setting. The bytes of every Set report are checked as sent, then
// the pad's decoded settings: 127 ends up as brightness 1, 86 as thickness 2 and 500 as 511.
TEST_F(DeviceOnUsbPad, IntentZeroWritesTheConfiguredSettings) {
    std::shared_ptr<SimPad> pad = plug("STU-540");
    auto device = openFirst(0,
                            "LcdBrightness = 127\nBackgroundColor = 0xFF0000\nForegroundColor = 0x0000FF\n"
                            "PenThickness = 86\nInkThreshold = 500\n");
    ASSERT_TRUE(device->isValid());
    EXPECT_EQ((std::vector<Bytes>{{0x2B, 0x01, 0x00}}), pad->sets(0x2B));
    EXPECT_EQ((std::vector<Bytes>{{0x29, 0x00, 0xF8}}), pad->sets(0x29));
    // Report 0x28 is written three times, and only the last write decides the pad's pen settings.
    EXPECT_EQ((std::vector<Bytes>{{0x28, 0x00, 0x00, 0x01}, {0x28, 0x1F, 0x00, 0x01}, {0x28, 0x1F, 0x00, 0x02}}),
              pad->sets(0x28));
    EXPECT_EQ((std::vector<Bytes>{{0x22, 0xFF, 0x01, 0xFF, 0x01}}), pad->sets(0x22));
    EXPECT_EQ((std::vector<Bytes>{{0x2A, 0, 0, 0, 0, 0x20, 0x03, 0xE0, 0x01}}), pad->sets(0x2A));
    EXPECT_EQ((std::vector<Bytes>{{0x32, 0x00}}), pad->sets(0x32));
    const simpad::PadSettings s = pad->settings();
    EXPECT_EQ(1, s.brightness);
    EXPECT_EQ(0xF800, s.background);
    EXPECT_EQ(0x001F, s.penColour);
    EXPECT_EQ(2, s.penThickness);
    EXPECT_EQ(511, s.inkOn);
}

// Two clears in a row must reach the pad as a single clear.
TEST_F(DeviceOnUsbPad, ClearLcdReachesThePadOnce) {
    std::shared_ptr<SimPad> pad = plug("STU-430");
    auto device = openFirst();
    ASSERT_TRUE(device->isValid());
    device->clearLcd();
    device->clearLcd();
    // The clear goes out on the device's own thread, so the test waits up to two seconds for it.
    std::optional<Bytes> clear = pad->waitForSet(0x20, seconds(2));
    ASSERT_TRUE(clear);
    EXPECT_EQ((Bytes{0x20, 0x00}), *clear);
    EXPECT_EQ(1u, pad->settings().clears);
}

TEST_F(DeviceOnUsbPad, PenDataFromTheInterruptEndpointReachesTheSink) {
    std::shared_ptr<SimPad> pad = plug("STU-520");
    auto device = openFirst();
    ASSERT_TRUE(device->isValid());
    // Without capturing switched on, pen reports are not passed on to the sink.
    device->setCapturing(true);
    simpad::PenSample sample;
    sample.pressure = 0x123;
    sample.x = 0x1234;
    sample.y = 0x0567;
    sample.timestamp = 42;
    sample.sequence = 7;
    // The same sample is pushed as report 0x01 and as report 0x34, and only the second passes
    // timestamp and sequence through.
    pad->pushPen(0x01, sample);
    pad->pushPen(0x34, sample);
    ASSERT_TRUE(sink.waitSamples(2));
    const std::vector<pad::PenSample> got = sink.samples();
    EXPECT_EQ(0x1234, got[0].x);
    EXPECT_EQ(0x0567, got[0].y);
    EXPECT_EQ(0x123, got[0].pressure);
    // Report 0x01 has no timestamp, so the sample carries -1; report 0x34 yields 42 and sequence
    // 7.
    EXPECT_EQ(-1, got[0].timestamp);
    EXPECT_EQ(42, got[1].timestamp);
    EXPECT_EQ(7u, got[1].sequence);
}

// After a reset request the link must still answer: a later state query reaches the pad and
// returns its new state, and the path stays the same.
TEST_F(DeviceOnUsbPad, ResetOfAColourPadLeavesAWorkingLink) {
    std::shared_ptr<SimPad> pad = plug("STU-540");
    auto device = openFirst();
    ASSERT_TRUE(device->isValid());
    device->devRequestReset();
    // The reset is report 0x04; waiting for it makes sure it reached the pad before the events are
    // counted.
    ASSERT_TRUE(pad->waitForSet(0x04, seconds(2)));
    const size_t before = pad->events().size();
    pad->setPadState(1);
    EXPECT_EQ(1u, device->queryPadState());
    // More events than before the query show that the state was read from the pad again, not from
    // a cached value.
    EXPECT_GT(pad->events().size(), before);
    EXPECT_TRUE(device->isValid());
    std::string path;
    EXPECT_EQ(0, device->getDevicePath(path));
    EXPECT_EQ(SimUsbBus::deviceName(1, 11), path);
}

TEST_F(DeviceOnUsbPad, SilentPadEndsConstructionWithAnInvalidDevice) {
    std::shared_ptr<SimPad> pad = plug("STU-540");
    // The pad answers no report, so each request of the construction runs into its time-out.
    pad->silence(SimPad::kAllReports);
    const auto start = std::chrono::steady_clock::now();
    auto device = openFirst(0);
    EXPECT_FALSE(device->isValid());
    std::string name;
    device->getModelName(name);
    // Nothing was learnt from the pad, so only the prefix remains.
    EXPECT_EQ("SCRIBOT ", name);
    device.reset();
    // Construction and destruction together must end within 30 seconds, so the time-outs end the
    // attempt instead of hanging it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

// After the pad is unplugged, each call still returns; the model name learnt at construction
// stays.
TEST_F(DeviceOnUsbPad, UnpluggedPadCostsTimeButNeverHangs) {
    std::shared_ptr<SimPad> pad = plug("STU-530");
    auto device = openFirst(0);
    ASSERT_TRUE(device->isValid());
    device->requestStatus();
    bus.unplug(1, 11);
    device->queryPadState();
    device->clearLcd();
    std::string name;
    device->getModelName(name);
    EXPECT_EQ("SCRIBOT STU-530", name);
    device.reset();
    // Reaching this line without hanging is what the test checks.
    SUCCEED();
}

}  // namespace
