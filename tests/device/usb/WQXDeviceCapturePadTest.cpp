// Capture start and image upload over simulated pads on the emulated USB bus, through the
// real libusb: an encrypted capture whose pen data come from the interrupt endpoint, and a
// colour image through the bulk endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "CaptureTestSupport.h"
#include "support/SimUsbBus.h"

namespace {

using simpad::SimPad;
using namespace capture_test;

// Each test plugs its pad at bus 1, address 11. The device under test is a local of the test body,
// so it is destroyed before the sink, bus and sandbox it uses.
class CaptureOnUsbPad : public ::testing::Test {
protected:
    // Wires the shared peer in as the pad's responder before the pad goes on the bus, so the peer
    // answers the pad's side of every exchange from the device's first request on.
    std::shared_ptr<SimPad> plug(const simpad::PadProfile& profile) {
        auto pad = std::make_shared<SimPad>(profile);
        pad->setResponder(peer);
        bus.addPad(pad, 1, 11);
        return pad;
    }

    ConfigSandbox sandbox;
    simpad::SimUsbBus bus;
    RecordingSink sink;
    // One exchange per test, held by the fixture and by each pad plugged through plug(); the test
    // asks it for the session key and has it build the encrypted pen reports.
    std::shared_ptr<simpad::SimPadExchange> peer = std::make_shared<simpad::SimPadExchange>();
};

TEST_F(CaptureOnUsbPad, EncryptedPenDataFromTheInterruptEndpointIsDecrypted) {
    std::shared_ptr<SimPad> pad = plug(dhMonochromeProfile());
    peer->setCalculatingReads(1);
    // EncryptData = 1 makes startAcquire below agree a session key with the peer; the empty name
    // with port -1 opens the pad plugged above, the only one on the bus.
    TestDevice device("", -1, PadConfig("EncryptData = 1\n", nullptr, nullptr), 3, &sink);
    ASSERT_TRUE(device.isValid());
    ASSERT_EQ(0, device.startAcquire({}));
    // Without a session key the peer could not encrypt the reports pushed below, so the test stops
    // here if none was agreed.
    ASSERT_TRUE(peer->hasSessionKey());

    // Each encrypted report carries a process id, and the device runs inside this test's process,
    // so the test's own id is the one passed to encryptedPen.
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const simpad::PenSample a = sample(1, 0x321, 1000, 2000), b = sample(2, 0x322, 1001, 2001);
    const simpad::PenSample c = sample(3, 0x0400, 100, 200, 0x0A0B), d = sample(7, 0x0001, 101, 201, 0x0C0D);
    // Report 0x10 carries a and b and report 0x31 carries c and d; the pad hands both in through
    // its interrupt endpoint.
    pad->pushInput(peer->encryptedPen(0x10, pid, a, b));
    pad->pushInput(peer->encryptedPen(0x31, pid, c, d));
    // Pen data arrive on the device's own thread, so the test waits for all four samples before it
    // reads them.
    ASSERT_TRUE(sink.waitSamples(4));
    const std::vector<pad::PenSample> got = sink.samples();
    ASSERT_EQ(4u, got.size());
    // The third argument is -1 for the samples of report 0x10 and the fifth sample() argument for
    // those of report 0x31; the last is the arrival index, 0 to 3.
    expectSample(got[0], a, -1, 0);
    expectSample(got[1], b, -1, 1);
    expectSample(got[2], c, 0x0A0B, 2);
    expectSample(got[3], d, 0x0C0D, 3);
    EXPECT_EQ(0, device.stopAcquire());
}

// The 800 by 4 striped bitmap must reach the pad as exactly its rgb565 form in mode 0x12: one bulk
// transfer, no data reports, and an ended upload.
TEST_F(CaptureOnUsbPad, ColourImageGoesThroughTheBulkEndpoint) {
    std::shared_ptr<SimPad> pad = plug(smallColour("STU-540"));
    TestDevice device("", -1, PadConfig(), 3, &sink);
    ASSERT_TRUE(device.isValid());
    const ColourImage image = colourImage(800, 4, stripes);
    EXPECT_EQ(0, device.putImage(image.bmp.data(), static_cast<uint32_t>(image.bmp.size())));
    const std::vector<simpad::Upload> uploads = simpad::uploads(*pad);
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ(0x12, uploads[0].mode);
    EXPECT_EQ(1u, uploads[0].bulkTransfers);
    EXPECT_TRUE(uploads[0].reportLengths.empty());
    EXPECT_TRUE(uploads[0].ended);
    EXPECT_EQ(image.rgb565, uploads[0].data);
    // Nothing sent under 0x26 is still pending, so the confirmation of the bulk transfer reached
    // the device.
    EXPECT_EQ(0, device.pendingCount(0x26));
}

// The run-length mode (0xFF) goes through the bulk endpoint where the pad has one, and in data
// reports where it has none: the pad gets the code either way.
void expectRunLengthUpload(simpad::SimUsbBus& bus, RecordingSink& sink, bool withBulk) {
    // 3000 bytes of i * 7 modulo 256, so the data are not uniform and the final comparison sees
    // lost or doubled bytes.
    simpad::Bytes code(3000);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(i * 7);
    auto pad = std::make_shared<SimPad>(profileOf("STU-430"));
    simpad::UsbPadOptions options;
    // Decides whether the simulated pad offers a bulk endpoint at all; the device has to choose
    // its path from what the pad offers.
    options.bulkInterface = withBulk;
    bus.addPad(pad, options);
    TestDevice device("", -1, PadConfig(), 3, &sink);
    ASSERT_TRUE(device.isValid());
    // Sends the code as it stands in mode 0xFF; the pad must record the same 3000 bytes whichever
    // path they take.
    device.devSetImage(code.data(), static_cast<uint32_t>(code.size()), 0xFF);
    const std::vector<simpad::Upload> uploads = simpad::uploads(*pad);
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ(0xFF, uploads[0].mode);
    EXPECT_EQ(withBulk ? 1u : 0u, uploads[0].bulkTransfers);
    // With a bulk endpoint: one transfer and no data reports; without one: no transfer, and the
    // 3000 bytes split into 12 data reports.
    EXPECT_EQ(withBulk ? 0u : 12u, uploads[0].reportLengths.size());
    EXPECT_TRUE(uploads[0].ended);
    EXPECT_EQ(code, uploads[0].data);
    EXPECT_EQ(0, device.pendingCount(0x26));
}

TEST_F(CaptureOnUsbPad, RunLengthImageGoesThroughTheBulkEndpoint) {
    expectRunLengthUpload(bus, sink, true);
}

TEST_F(CaptureOnUsbPad, RunLengthImageWithoutABulkEndpointGoesInDataReports) {
    expectRunLengthUpload(bus, sink, false);
}

}  // namespace
