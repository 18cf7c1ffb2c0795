// The device over a simulated pad's model (no bus): construction and
// initialisation, the configuration keys, the settings writes, the pending
// replies and their time-out, reset and capture stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "device/UsbDeviceMap.h"
#include "support/SerialNodes.h"
#include "support/SimSerialPad.h"
#include "support/SimTcpPad.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::SimPad;

// Report ids of every Get the pad saw, in order, with repeats kept.
std::vector<uint8_t> getIds(SimPad& pad) {
    std::vector<uint8_t> ids;
    for (const simpad::Event& e : pad.events())
        if (e.kind == simpad::EventKind::Get)
            ids.push_back(e.reportId);
    return ids;
}

// Number of Set reports the pad received.
size_t setCount(SimPad& pad) {
    size_t n = 0;
    for (const simpad::Event& e : pad.events())
        n += e.kind == simpad::EventKind::Set;
    return n;
}

// A setup for intent 0, so the device writes its configuration to the pad.
DeviceSetup intent0(const std::string& config, const std::string& model = "STU-540") {
    return DeviceSetup::of(model, 0, config);
}

// --- Construction -----------------------------------------------------------------

TEST(DeviceConstruction, IntentThreeLearnsEachModelAndWritesNothing) {
    struct Case {
        // `code` is what `getModel` must return for the model. `uid2` says whether the model is
        // asked for report 0x0B.
        const char* model;
        int32_t code;
        bool uid2;
    } cases[] = {
        {"STU-300", 1, false}, {"STU-430", 2, true}, {"STU-500", 3, false},
        {"STU-520", 4, false}, {"STU-530", 5, true}, {"STU-540", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        DeviceOnSimPad d(c.model);
        WQXDevice& dev = *d.device;
        const simpad::PadProfile& profile = d.pad->profile();
        EXPECT_TRUE(dev.isValid());
        EXPECT_EQ(c.code, dev.getModel());
        std::string name;
        dev.getModelName(name);
        EXPECT_EQ(std::string("SCRIBOT ") + c.model, name);
        int x = 0, y = 0, w = 0, h = 0;
        dev.getMaxCoordinates(x, y);
        dev.getLcdSize(w, h);
        EXPECT_EQ(profile.maxX, x);
        EXPECT_EQ(profile.maxY, y);
        EXPECT_EQ(profile.lcdWidth, w);
        EXPECT_EQ(profile.lcdHeight, h);
        EXPECT_EQ(profile.deviceId, dev.getDeviceId());
        // The sentinel shows that `getUid2` leaves its argument untouched on models without a
        // UID2.
        std::string uid2 = "unchanged";
        dev.getUid2(uid2);
        EXPECT_EQ(c.uid2 ? profile.uid2 : std::string("unchanged"), uid2);
        // Construction only reads from the pad; no Set report is sent.
        EXPECT_EQ(0u, setCount(*d.pad));
        EXPECT_FALSE(dev.isDisplayBusy());
        // Info, capabilities and 0x0A are asked in this order, then 0x0B for models with a UID2.
        std::vector<uint8_t> expected = {0x08, 0x09, 0x0A};
        if (c.uid2)
            expected.push_back(0x0B);
        // The getters above ask for UID2 once more.
        if (c.uid2)
            expected.push_back(0x0B);
        EXPECT_EQ(expected, getIds(*d.pad));
    }
}

TEST(DeviceConstruction, IsValidNeedsAKnownModelADrawingAreaAndAnOpenLink) {
    {
        DeviceOnSimPad d("STU-540");
        // Replacing the info report with a model name the device does not know and asking again
        // turns the device invalid.
        d.pad->setReport(0x08, {0x08, 'P', 'A', 'D', '-', '1', 0, 0, 0, 0, 1, 0});
        d.device->requestInfo();
        EXPECT_FALSE(d.device->isValid());
    }
    {
        DeviceOnSimPad d("STU-540");
        // A replaced capabilities report, read again, also turns the device invalid.
        d.pad->setReport(0x09, {0x09, 0x25, 0x80, 0x00, 0x00, 0x03, 0xFF, 0x03, 0x20, 0x01, 0xE0});
        d.device->requestCaps();
        EXPECT_FALSE(d.device->isValid());
    }
    {
        DeviceSetup s;
        // The link fails to open.
        s.link.opens = false;
        DeviceOnSimPad d(s);
        EXPECT_FALSE(d.device->isValid());
        EXPECT_TRUE(d.pad->events().empty());  // nothing is asked of a pad that did not open
    }
}

TEST(DeviceConstruction, PathAndPortChooseTheLink) {
    const PadConfig config;
    // A null path with port 0 names no link, so the constructor throws instead of building an
    // invalid device.
    try {
        WQXDevice device(nullptr, 0, config, 3, nullptr);
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("wrong port number or host name", e.what());
    }

    // A port number opens the serial link, also beside a path that is no USB name: a
    // simulated pad on a terminal at /dev/ttyS<port>, or nothing there at all.
    const std::string why = simpad::SerialNode::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    struct Case {
        const char* path;
        int port;
        const char* model;  // null: no pad on the port
    } cases[] = {
        {nullptr, 3, "STU-430"},
        {"dev_bus_001:002", 5, "STU-540"},
        {nullptr, 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port));
        // The serial node the device is expected to open for this port.
        const std::string node = "/dev/ttyS" + std::to_string(c.port);
        std::unique_ptr<simpad::SimSerialPad> pad;
        std::unique_ptr<simpad::SerialNode> reach;
        // Cases without a model get no pad and no node, so opening the port finds nothing.
        if (c.model) {
            pad = std::make_unique<simpad::SimSerialPad>(SimPad::create(c.model));
            reach = std::make_unique<simpad::SerialNode>(node, pad->terminalPath());
        }
        WQXDevice device(c.path, c.port, config, 3, nullptr);
        EXPECT_EQ(c.model != nullptr, device.isValid());
        std::string path;
        if (c.model) {
            std::string name;
            device.getModelName(name);
            EXPECT_EQ(std::string("SCRIBOT ") + c.model, name);
            // The path reported is the serial node, also where a USB-looking path was passed.
            EXPECT_EQ(0, device.getDevicePath(path));
            EXPECT_EQ(node, path);
        } else {
            EXPECT_EQ(-1, device.getDevicePath(path));
        }
    }
}

TEST(DeviceConstruction, AddressTextWithPortZeroOpensTcp) {
    auto model = SimPad::create("STU-430");
    simpad::SimTcpPad pad(model);
    const PadConfig config;
    {
        WQXDevice device(pad.address().c_str(), 0, config, 3, nullptr);
        EXPECT_TRUE(device.isValid());
        std::string name;
        device.getModelName(name);
        EXPECT_EQ("SCRIBOT STU-430", name);
    }
    // The pad saw at least one connection, made while the device existed.
    EXPECT_GE(pad.connectionCount(), 1u);
}

TEST(DeviceConstruction, UsbDeviceNumbersIndexTheDeviceMap) {
    ConfigSandbox sandbox;
    // The map lists two USB names by index 0 and 1.
    sandbox.writeInWorkDir("pads.ini", "0 = dev_bus_001_005\n1 = dev_bus_001_009\n");
    const UsbDeviceMap map(UsbDeviceMap::eMapCfgFile, "pads.ini");
    // USB device numbers are negative: -1 names index 0 and -2 index 1. Numbers 0 and -3 name
    // nothing, so the lookups return null.
    ASSERT_EQ(2, WQXDevice::usbDeviceCount(&map));
    EXPECT_STREQ("dev_bus_001_005", WQXDevice::usbNameForNumber(&map, -1));
    EXPECT_STREQ("dev_bus_001_009", WQXDevice::usbNameForNumber(&map, -2));
    EXPECT_EQ(nullptr, WQXDevice::usbNameForNumber(&map, -3));
    EXPECT_EQ(nullptr, WQXDevice::usbNameForNumber(&map, 0));
    // `usbIndexToNumber` turns index i into -(i + 1) while the index is within the map. Indexes 2
    // and -1 give 0.
    EXPECT_EQ(-2, WQXDevice::usbIndexToNumber(&map, 1));
    EXPECT_EQ(0, WQXDevice::usbIndexToNumber(&map, 2));
    EXPECT_EQ(0, WQXDevice::usbIndexToNumber(&map, -1));
    // `usbNameAt` takes the index itself rather than the negative number.
    EXPECT_STREQ("dev_bus_001_009", WQXDevice::usbNameAt(&map, 1));
    EXPECT_EQ(nullptr, WQXDevice::usbNameAt(&map, 2));
}

TEST(DeviceConstruction, ReplyTimeoutComesFromTheConfigurationForNumberedDevices) {
    // The time-out is in milliseconds, since 60000 is treated as a minute further down. A numbered
    // device takes the configured 77.
    EXPECT_EQ(77u, DeviceOnSimPad(DeviceSetup::of("STU-300", 3, "ScribotTimeout = 77\n", -1)).device->getTimeout());
    // A device without a number keeps the default.
    EXPECT_EQ(200u, DeviceOnSimPad(DeviceSetup::of("STU-300", 3, "ScribotTimeout = 77\n", 0)).device->getTimeout());
}

// --- Intent 0 and the configuration keys --------------------------------------------

TEST(DeviceIntentZero, WithoutKeysThePadGetsItsDefaultsAndIsAsked) {
    // Without keys, intent 0 writes default background, pen (colour 0, thickness 1), clip
    // rectangle and vector format. Brightness is not written.
    DeviceOnSimPad d(intent0(""));
    EXPECT_EQ((std::vector<Bytes>{{0x29, 0xFF, 0xFF}}), d.sets(0x29));
    EXPECT_EQ((std::vector<Bytes>{{0x28, 0x00, 0x00, 0x01}}), d.sets(0x28));
    // The full 800 x 480 display as a clip rectangle, with coordinates sent low byte first.
    EXPECT_EQ((std::vector<Bytes>{{0x2A, 0, 0, 0, 0, 0x20, 0x03, 0xE0, 0x01}}), d.sets(0x2A));
    EXPECT_EQ((std::vector<Bytes>{{0x32, 0x00}}), d.sets(0x32));
    EXPECT_TRUE(d.sets(0x2B).empty());
    const std::vector<uint8_t> gets = getIds(*d.pad);
    // Each value no key supplied is asked of the pad instead: status, ink threshold, brightness
    // and ink mode.
    for (uint8_t id : {0x03, 0x22, 0x2B, 0x21})
        EXPECT_NE(gets.end(), std::find(gets.begin(), gets.end(), id)) << int(id);
    // Intent 0 leaves the display marked busy.
    EXPECT_TRUE(d.device->isDisplayBusy());
    // The vector format goes without waiting for an answer.
    for (const auto& [command, flags] : d.link().sent()) {
        if (command[0] == 0x32) {
            EXPECT_EQ(0u, flags);
        }
    }
}

TEST(DeviceIntentZero, EachKeyIsAppliedByItsOwnRule) {
    // The first 0x28 write in each pen case is the default pen written before the key applies. A
    // colour key adds a write with the colour in RGB565 (blue 0x0000FF gives 0x001F) before the
    // thickness write. Background 0xFF0000 becomes 0xF800, sent low byte first.
    struct Case {
        const char* config;
        uint8_t id;
        std::vector<Bytes> sets;  // of that id, after initialisation
    } cases[] = {
        // Brightness levels ((v & 0xFF) + 42) / 85; the stored level 3 is not sent again.
        {"LcdBrightness = 127\n", 0x2B, {{0x2B, 0x01, 0x00}}},
        {"LcdBrightness = 0\n", 0x2B, {{0x2B, 0x00, 0x00}}},
        {"LcdBrightness = 255\n", 0x2B, {}},
        {"LcdBrightness = 128\n", 0x2B, {{0x2B, 0x02, 0x00}}},
        // Thickness ((v & 0xFF) + 84) / 85, at least 1, with the pen colour kept.
        {"PenThickness = 0\n", 0x28, {{0x28, 0, 0, 1}, {0x28, 0, 0, 1}}},
        {"PenThickness = 86\n", 0x28, {{0x28, 0, 0, 1}, {0x28, 0, 0, 2}}},
        {"ForegroundColor = 0x0000FF\nPenThickness = 255\n", 0x28,
         {{0x28, 0, 0, 1}, {0x28, 0x1F, 0x00, 1}, {0x28, 0x1F, 0x00, 3}}},
        {"BackgroundColor = 0xFF0000\n", 0x29, {{0x29, 0x00, 0xF8}}},
        // Thousandths of the pressure range (1023), capped below it.
        {"InkThreshold = 1000\n", 0x22, {{0x22, 0xFE, 0x03, 0xFE, 0x03}}},
        {"InkThreshold = 500\n", 0x22, {{0x22, 0xFF, 0x01, 0xFF, 0x01}}},
        {"InkThreshold = 0\n", 0x22, {}},
        {"InkThreshold = 2147483647\n", 0x22, {{0x22, 0xFE, 0x03, 0xFE, 0x03}}},
        {"InkThreshold = -5\n", 0x22, {}},
    };
    // Worked numbers. Brightness 127 gives 169 / 85 = 1, 128 gives 2, and 255 gives 3, the stored
    // level, so nothing is sent. Thickness 0 gives 0, raised to 1; 86 gives 170 / 85 = 2; 255
    // gives 3. Ink 500 gives 511 (0x01FF); 1000 and INT_MAX are capped at 1022 (0x03FE); 0 and -5
    // send nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        DeviceOnSimPad d(intent0(c.config));
        EXPECT_EQ(c.sets, d.sets(c.id));
    }
}

TEST(DeviceIntentZero, PresentKeysReplaceTheQuestionsAndDefaults) {
    // Keys that are present stop the matching questions. Background 0x00FF00 is written as 0x07E0,
    // low byte first.
    DeviceOnSimPad d(intent0("LcdBrightness = 200\nBackgroundColor = 0x00FF00\nInkThreshold = 20\n"));
    const std::vector<uint8_t> gets = getIds(*d.pad);
    for (uint8_t id : {0x22, 0x2B})
        EXPECT_EQ(gets.end(), std::find(gets.begin(), gets.end(), id)) << int(id);
    EXPECT_EQ((std::vector<Bytes>{{0x29, 0xE0, 0x07}}), d.sets(0x29));
}

TEST(DeviceIntentZero, MonochromePadGetsNoColourCommands) {
    // The monochrome model gets no pen, background, clip or brightness writes, even with the keys
    // set. The vector format is still written.
    DeviceOnSimPad d(intent0("LcdBrightness = 0\nBackgroundColor = 0\nForegroundColor = 0xFF\nPenThickness = 3\n",
                             "STU-300"));
    for (uint8_t id : {0x28, 0x29, 0x2A, 0x2B})
        EXPECT_TRUE(d.sets(id).empty()) << int(id);
    EXPECT_EQ((std::vector<Bytes>{{0x32, 0x00}}), d.sets(0x32));
}

TEST(DeviceIntentZero, IntentThreeIgnoresTheDisplayKeys) {
    // The same keys under intent 3 cause no writes and leave the display not busy.
    DeviceSetup s = intent0("LcdBrightness = 0\nBackgroundColor = 0\nForegroundColor = 0xFF\nInkThreshold = 500\n");
    s.intent = 3;
    DeviceOnSimPad d(s);
    EXPECT_EQ(0u, setCount(*d.pad));
    EXPECT_FALSE(d.device->isDisplayBusy());
}

// --- Settings writes --------------------------------------------------------------------

TEST(DeviceSettings, ColourWritesAreForColourModelsOnly) {
    // On the monochrome model the four colour writes return 1. The six calls together put only two
    // Set reports on the pad.
    DeviceOnSimPad mono("STU-300");
    EXPECT_EQ(1, mono.device->devSetBackground(0xFF0000));
    EXPECT_EQ(1, mono.device->devSetPenColor(0xFF, 2));
    EXPECT_EQ(1, mono.device->devSetClipRect(0, 0, 10, 10));
    EXPECT_EQ(1, mono.device->devSetBrightness(1));
    mono.device->devSetInkMode(true);
    mono.device->devSetVectorFormat(0);
    EXPECT_EQ(2u, setCount(*mono.pad));

    DeviceOnSimPad colour("STU-520");
    EXPECT_EQ(0, colour.device->devSetBackground(0xFF0000));
    EXPECT_EQ(0, colour.device->devSetPenColor(0x0000FF, 2));
    EXPECT_EQ((std::vector<Bytes>{{0x29, 0x00, 0xF8}}), colour.sets(0x29));
    EXPECT_EQ((std::vector<Bytes>{{0x28, 0x1F, 0x00, 0x02}}), colour.sets(0x28));
    // The properties keep the 24-bit colour as given, not the RGB565 form that was sent.
    EXPECT_EQ(0xFF0000u, colour.device->getProperties().backgroundColor);
}

TEST(DeviceSettings, BrightnessIsSentOnlyWhenItChanges) {
    DeviceOnSimPad d("STU-540");
    // Level 3 equals the stored level and is not sent. The first 2 is sent; the second 2 matches
    // the stored level and is skipped.
    d.device->devSetBrightness(3);  // the initial level
    d.device->devSetBrightness(2);
    d.device->devSetBrightness(2);
    EXPECT_EQ((std::vector<Bytes>{{0x2B, 0x02, 0x00}}), d.sets(0x2B));
}

TEST(DeviceSettings, ClearingTwiceClearsOnceUntilTheDisplayChanges) {
    DeviceOnSimPad d("STU-540");
    // The second clear is skipped while the screen is known clear. Setting the background makes
    // the next clear go out again.
    d.device->clearLcd();
    d.device->clearLcd();
    EXPECT_EQ(1u, d.pad->settings().clears);
    EXPECT_TRUE(d.device->isScreenClear());
    d.device->setBackground(0x123456);
    d.device->clearLcd();
    EXPECT_EQ(2u, d.pad->settings().clears);
    EXPECT_EQ(0, d.device->pendingCount(0x20));
}

TEST(DeviceSettings, ClipRectangleInThousandthsOfTheDisplay) {
    DeviceOnSimPad d("STU-540");  // 800 x 480
    // The arguments are corners in thousandths of 800 x 480. 1000 gives the full display. 333
    // gives 333 x 800 / 1000 = 266 (0x010A) and 500 gives 240 (0xF0).
    d.device->setClipRect(0, 0, 1000, 1000);
    d.device->setClipRect(333, 0, 333, 500);
    EXPECT_EQ((std::vector<Bytes>{{0x2A, 0, 0, 0, 0, 0x20, 0x03, 0xE0, 0x01},
                                  {0x2A, 0x0A, 0x01, 0, 0, 0x0A, 0x01, 0xF0, 0x00}}),
              d.sets(0x2A));
}

TEST(DeviceSettings, CaptureStartCarriesTheProcessId) {
    DeviceOnSimPad d("STU-430");
    // Capture start sends the process id low byte first; capture stop sends 0x16 with 0.
    const uint32_t pid = static_cast<uint32_t>(getpid());
    d.device->devSetCapture(true);
    d.device->devSetCapture(false);
    EXPECT_EQ((std::vector<Bytes>{{0x15, uint8_t(pid), uint8_t(pid >> 8), uint8_t(pid >> 16), uint8_t(pid >> 24)}}),
              d.sets(0x15));
    EXPECT_EQ((std::vector<Bytes>{{0x16, 0x00}}), d.sets(0x16));
}

TEST(DeviceSettings, DeviceIdIsWrittenOnlyWhenItDiffers) {
    DeviceOnSimPad d("STU-430");
    const uint32_t current = d.pad->profile().deviceId;
    // Writing the current id sends nothing. A new id is written low byte first and is then
    // returned by `getDeviceId`.
    d.device->setDeviceId(current);
    EXPECT_TRUE(d.sets(0x0A).empty());
    d.device->setDeviceId(0xCAFE0001);
    EXPECT_EQ((std::vector<Bytes>{{0x0A, 0x01, 0x00, 0xFE, 0xCA}}), d.sets(0x0A));
    EXPECT_EQ(0xCAFE0001u, d.device->getDeviceId());
}

// --- Pending replies ---------------------------------------------------------------------

TEST(DevicePending, EveryRequestIsCountedUntilItsReplyArrives) {
    // With status replies silenced, both requests stay counted. The third request is answered once
    // faults are cleared; its reply takes back only its own count, so 2 remain.
    DeviceOnSimPad d(DeviceSetup::of("STU-540", 3, "ScribotTimeout = 30\n"));
    d.pad->silence(0x03);
    d.device->requestStatus();
    d.device->requestStatus();
    EXPECT_EQ(2, d.device->pendingCount(0x03));
    d.pad->clearFaults();
    d.device->requestStatus();  // answered at once
    EXPECT_EQ(2, d.device->pendingCount(0x03));
}

TEST(DevicePending, ATimeOutGivesUpOneCount) {
    // Each `waitMessage` that times out drops one count, 2 to 1 to 0. With nothing pending, or for
    // an id never requested, it returns without waiting and no count appears.
    DeviceOnSimPad d(DeviceSetup::of("STU-540", 3, "ScribotTimeout = 30\n", -1));
    d.pad->silence(0x03);
    d.device->requestStatus();
    d.device->requestStatus();
    d.device->waitMessage(0x03);
    EXPECT_EQ(1, d.device->pendingCount(0x03));
    d.device->waitMessage(0x03);
    EXPECT_EQ(0, d.device->pendingCount(0x03));
    d.device->waitMessage(0x03);  // nothing pending: returns at once
    d.device->waitMessage(0x77);  // never asked for
    EXPECT_EQ(0, d.device->pendingCount(0x77));
}

TEST(DevicePending, WithoutATimeOutASilentPadIsStillGivenUpInTheEnd) {
    // A zero time-out does not make the wait endless: the count is still given up.
    DeviceOnSimPad d(DeviceSetup::of("STU-540", 3, "ScribotTimeout = 0\n"));
    EXPECT_EQ(0u, d.device->getTimeout());
    d.pad->silence(0x03);
    d.device->requestStatus();
    d.device->waitMessage(0x03);
    EXPECT_EQ(0, d.device->pendingCount(0x03));
}

TEST(DevicePending, RepliesNobodyAwaitsLeaveTheCountsAlone) {
    DeviceOnSimPad d("STU-540");
    const Bytes status = {0x03, 0x00, 0x00, 0x00, 0x00};
    // Replies that nobody asked for, including an unknown id, never push a count below zero or
    // create one.
    d.device->processMessage(status.data(), 5);
    d.device->processMessage(status.data(), 5);
    const Bytes unknown = {0x6E, 0x01};
    d.device->processMessage(unknown.data(), 2);
    EXPECT_EQ(0, d.device->pendingCount(0x03));
    EXPECT_EQ(0, d.device->pendingCount(0x6E));
}

TEST(DevicePending, WaitEndsWhenTheReplyArrivesFromAnotherThread) {
    // A plain device: the link's thread calls it from the constructor on.
    ConfigSandbox sandbox;
    // A deferred link delivers the pad's replies from its own thread. The wait in `queryPadState`
    // must therefore be woken by that reply.
    std::shared_ptr<SimPad> pad = SimPad::create("STU-540");
    SimPadLink::Options deferred;
    deferred.deferred = true;
    WQXDevice device(
        [&](WProtocolListener* listener, const std::string&) {
            return std::make_unique<SimPadLink>(listener, pad, deferred);
        },
        -1, PadConfig("ScribotTimeout = 60000\n", nullptr, nullptr), 3, nullptr);
    ASSERT_TRUE(device.isValid());
    pad->setPadState(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(2u, device.queryPadState());
    EXPECT_EQ(0, device.pendingCount(0x03));
    // Woken by the reply, not by the minute-long time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(DevicePending, FailedWritesStillReleaseTheirWaiter) {
    DeviceOnSimPad d("STU-540");
    // Writes of 0x20 stall at the pad. `clearLcd` must still remove its pending count instead of
    // leaving it behind.
    d.pad->stall(0x20);
    d.device->clearLcd();
    EXPECT_EQ(0, d.device->pendingCount(0x20));
}

// --- Readiness, reset, capture stop, destruction ----------------------------------------------

TEST(DeviceDisplay, ReadinessIsAwaitedOnceAfterIntentZero) {
    DeviceOnSimPad d(intent0(""));
    // The pad answers busy twice, then ready, so three state polls reach it. A second wait after
    // intent 0 returns -1.
    d.pad->queueStates({1, 1, 0});
    const size_t before = d.pad->events().size();
    EXPECT_EQ(0, d.device->awaitImageReady());
    EXPECT_EQ(3u, d.pad->events().size() - before);
    EXPECT_EQ(-1, d.device->awaitImageReady());
}

TEST(DeviceDisplay, ReadinessWaitGivesUpOnAPadThatStaysBusy) {
    DeviceOnSimPad d("STU-540");
    // A pad that stays in state 1 makes the poll give up and return that last state.
    d.pad->setPadState(1);
    EXPECT_EQ(1u, d.device->pollUntilReady(120));
}

TEST(DeviceReset, ColourUsbPadGetsANewStartedLinkWithItsSettings) {
    // After reset the colour USB pad gets a second link. It is started once and carries over
    // compression and report size; 0x04 is written and the ink mode becomes unknown (-1).
    DeviceOnSimPad d("STU-540");
    d.link().setImageCompression(1);
    d.link().setReportSize(WQXDevice::kBigReportSize);
    d.device->devRequestReset();
    ASSERT_EQ(2u, d.links.size());
    SimPadLink& fresh = d.link();
    EXPECT_EQ(1, fresh.starts());
    EXPECT_EQ(1, fresh.getImageCompression());
    EXPECT_EQ(WQXDevice::kBigReportSize, fresh.getReportSize());
    EXPECT_EQ((std::vector<Bytes>{{0x04, 0x00}}), d.sets(0x04));
    EXPECT_EQ(-1, d.device->getProperties().inkMode);
    // The new link works: the state query after the reset went through it.
    EXPECT_FALSE(fresh.sent().empty());
    EXPECT_TRUE(d.device->isValid());
}

TEST(DeviceReset, MonochromePadKeepsItsLinkAndErrorResetForgetsPendingReplies) {
    DeviceOnSimPad d("STU-430");
    // The silenced UID request stays pending until the error reset forgets it. The monochrome pad
    // keeps its single link, and the unknown ink mode is written as on.
    d.pad->silence(0x0A);
    d.device->requestUid();
    d.pad->clearFaults();
    d.device->doErrorReset();
    EXPECT_EQ(1u, d.links.size());
    EXPECT_EQ(0, d.device->pendingCount(0x0A));
    EXPECT_EQ((std::vector<Bytes>{{0x21, 0x01}}), d.sets(0x21));  // unknown ink mode becomes on
}

TEST(DeviceCapture, StopAcquireLeavesCaptureAndClearsWhenInkWasOn) {
    DeviceOnSimPad d("STU-540");
    // Stopping ends capture with 0x16 0, switches ink off after it was on, and clears the display
    // once because ink was on.
    d.device->setCapturing(true);
    d.device->setEncryptData(1);
    d.pad->setPadState(2);
    d.device->devSetInkMode(true);
    EXPECT_EQ(0, d.device->stopAcquire());
    EXPECT_FALSE(d.device->isCapturing());
    EXPECT_EQ((std::vector<Bytes>{{0x16, 0x00}}), d.sets(0x16));
    EXPECT_EQ((std::vector<Bytes>{{0x21, 0x01}, {0x21, 0x00}}), d.sets(0x21));
    EXPECT_EQ(1u, d.pad->settings().clears);
}

TEST(DeviceCapture, ConcurrentStopsDoNotWaitForEachOther) {
    DeviceOnSimPad d("STU-300");
    // Holding the busy flag blocks both stoppers. Releasing it must let both return; if either
    // stop waited on the other, the joins would hang.
    d.device->acquireBusy();  // a capture start in progress
    std::atomic<int> done{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i)
        stoppers.emplace_back([&] {
            d.device->stopAcquire();
            ++done;
        });
    d.device->releaseBusy();
    for (std::thread& t : stoppers)
        t.join();
    EXPECT_EQ(2, done.load());
}

TEST(DeviceDestruction, SilentRepliesAreWaitedForOnlyUpToTheirTimeOut) {
    // Three requests stay unanswered. Destroying the device waits for them only up to the 20 ms
    // time-out each, then returns.
    auto d = std::make_unique<DeviceOnSimPad>(DeviceSetup::of("STU-540", 3, "ScribotTimeout = 20\n", -1));
    d->pad->silence(SimPad::kAllReports);
    d->device->requestStatus();
    d->device->requestInkMode();
    d->device->requestStatus();
    d->device.reset();  // returns once every count was given up
    SUCCEED();
}

}  // namespace
