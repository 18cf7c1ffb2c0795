// A whole device over the TCP link to the simulated pad on loopback: it comes up the same
// whether or not the pad's replies pause inside, whichever form of its information and
// capabilities a pad of any model sends, and the RSA and Diffie-Hellman capture starts run
// over TCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "support/SimTcpPad.h"
#include "transport/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::SimTcpPad;
using std::chrono::milliseconds;

// What a device learnt of its pad while it came up.
struct Properties {
    bool valid = false;
    std::string name;
    int maxX = 0, maxY = 0, maxPressure = 0, sampleRate = 0, resolution = 0;
    uint32_t firmware = 0, deviceId = 0;
    // The link's report size and image compression, as the device set them.
    bool bigChunks = false, compression = false;

    bool operator==(const Properties& o) const {
        return valid == o.valid && name == o.name && maxX == o.maxX && maxY == o.maxY &&
               maxPressure == o.maxPressure && sampleRate == o.sampleRate && resolution == o.resolution &&
               bigChunks == o.bigChunks && firmware == o.firmware && deviceId == o.deviceId &&
               compression == o.compression;
    }
};

std::ostream& operator<<(std::ostream& out, const Properties& p) {
    return out << "valid " << p.valid << ", " << p.name << ", max " << p.maxX << "," << p.maxY << "," << p.maxPressure
               << ", rate " << p.sampleRate << ", resolution " << p.resolution << ", big chunks " << p.bigChunks
               << ", firmware " << p.firmware << ", id " << p.deviceId << ", compression " << p.compression;
}

// A plain WQXDevice: a class derived from it would race with the link's threads while it is
// being built.
Properties comeUp(std::shared_ptr<simpad::SimPad> pad, SimTcpPad::Family family, int pauseMs) {
    ConfigSandbox sandbox;
    transport_test::LogCapture log(3);
    SimTcpPad server(pad, family);
    if (pauseMs != 0)
        server.cutWrites({1, 9, SimTcpPad::kRest}, milliseconds(pauseMs));  // where no form of any reply ends
    const PadConfig config;
    WQXDevice device(server.address().c_str(), 0, config, 3, nullptr);
    Properties p;
    p.valid = device.isValid();
    device.getModelName(p.name);
    device.getMaxCoordinates(p.maxX, p.maxY);
    device.getMaxPressure(p.maxPressure);
    device.getSampleRate(p.sampleRate);
    device.getResolution(p.resolution);
    device.getFirmwareVersion(p.firmware);
    p.deviceId = device.getDeviceId();
    p.bigChunks = log.contains("Enable big image chunks over TCP / Serial line");
    p.compression = log.contains("Enabled compressed image transfers over TCP / Serial line");
    return p;
}

Properties comeUp(const std::string& model, SimTcpPad::Family family, int pauseMs) {
    return comeUp(simpad::SimPad::create(model), family, pauseMs);
}

class WTcpDevice : public ::testing::TestWithParam<SimTcpPad::Family> {};

TEST_P(WTcpDevice, ComesUpTheSameWhenTheRepliesPauseInside) {
    for (const char* model : {"STU-540", "STU-300", "STU-430"}) {
        SCOPED_TRACE(model);
        const Properties plain = comeUp(model, GetParam(), 0);
        ASSERT_TRUE(plain.valid) << plain;
        EXPECT_EQ(plain.name, std::string("SCRIBOT ") + model);
        EXPECT_EQ(plain.maxX, simpad::findModel(model)->maxX);
        EXPECT_EQ(plain.maxY, simpad::findModel(model)->maxY);
        EXPECT_EQ(comeUp(model, GetParam(), 40), plain);
    }
    const Properties stu540 = comeUp("STU-540", GetParam(), 0);
    EXPECT_TRUE(stu540.bigChunks && stu540.compression) << stu540;
}

// Starts an encrypted capture on a device over TCP to `pad`, which plays its side of the key
// exchange: the session key agreed has `keyBytes` bytes and two encrypted samples decrypt.
void captureEncrypted(const std::shared_ptr<simpad::SimPad>& pad, SimTcpPad::Family family, size_t keyBytes) {
    ConfigSandbox sandbox;
    auto peer = std::make_shared<simpad::SimPadExchange>();
    pad->setResponder(peer);
    SimTcpPad server(pad, family);
    const PadConfig config("EncryptData = 1\n", nullptr, nullptr);
    RecordingSink sink;
    WQXDevice device(server.address().c_str(), 0, config, 3, &sink);
    ASSERT_TRUE(device.isValid());
    ASSERT_TRUE(device.hasCrypto());

    ASSERT_EQ(0, device.startAcquire({}));
    EXPECT_TRUE(device.isCapturing());
    ASSERT_EQ(keyBytes, peer->sessionKey().size());

    const uint32_t pid = static_cast<uint32_t>(getpid());
    const simpad::PenSample a = capture_test::sample(1, 0x321, 4321, 1234);
    const simpad::PenSample b = capture_test::sample(2, 0x100, 4322, 1235);
    pad->pushInput(peer->encryptedPen(0x10, pid, a, b));
    ASSERT_TRUE(sink.waitSamples(2, std::chrono::seconds(10)));
    capture_test::expectSample(sink.samples()[0], a, -1, 0);
    capture_test::expectSample(sink.samples()[1], b, -1, 1);
}

TEST_P(WTcpDevice, RsaCaptureStartsOverTcpAndItsSamplesDecrypt) {
    auto pad = simpad::SimPad::create("STU-540");
    captureEncrypted(pad, GetParam(), 32);
    // The status request went out as a read, never as a write.
    EXPECT_TRUE(pad->sets(0x50).empty());
    EXPECT_TRUE(pad->waitFor(simpad::EventKind::Get, 0x50, 1, milliseconds(0)).has_value());
}

// Every model with either form of its information report (the iSec flag set in the longer)
// and of its capabilities report: the device learns the same of it as over any link.
TEST_P(WTcpDevice, EveryModelComesUpWithEitherFormOfInformationAndCapabilities) {
    const size_t infoForms[] = {12, 17}, capsForms[] = {11, 17};
    for (const simpad::PadProfile& model : simpad::knownModels()) {
        simpad::PadProfile profile = model;
        profile.iSec = true;
        profile.sampleRate = 150;
        profile.resolution = 1000;
        for (size_t info : infoForms) {
            for (size_t caps : capsForms) {
                SCOPED_TRACE(profile.name + ", information " + std::to_string(info) + ", capabilities " +
                             std::to_string(caps));
                auto pad = std::make_shared<simpad::SimPad>(profile);
                pad->answerLength(0x08, info);
                pad->answerLength(0x09, caps);
                const Properties p = comeUp(pad, GetParam(), 0);
                ASSERT_TRUE(p.valid) << p;
                EXPECT_EQ(p.name, "SCRIBOT " + profile.name);
                EXPECT_EQ(p.firmware, profile.firmwareMajor * 256u + profile.firmwareMinor);
                EXPECT_EQ(p.maxX, profile.maxX);
                EXPECT_EQ(p.maxY, profile.maxY);
                EXPECT_EQ(p.maxPressure, profile.maxPressure);
                EXPECT_EQ(p.deviceId, profile.deviceId);
                // Rate and resolution come only with the long capabilities, and never from an
                // STU-500; otherwise the device keeps its 200 and 2540.
                const bool rate = caps == 17 && profile.name != "STU-500";
                EXPECT_EQ(p.sampleRate, rate ? 150 : 200);
                EXPECT_EQ(p.resolution, rate ? 1000 : 2540);
            }
        }
    }
}

// The pads that agree their key by Diffie-Hellman, each with the long capabilities report
// (only that one sets up the exchange): the encrypted capture starts over TCP and its
// samples decrypt.
TEST_P(WTcpDevice, DiffieHellmanCaptureStartsOverTcpOnEveryModelThatUsesIt) {
    for (const char* model : {"STU-300", "STU-500", "STU-520"}) {
        SCOPED_TRACE(model);
        auto pad = simpad::SimPad::create(model);
        pad->answerLength(0x09, 17);
        captureEncrypted(pad, GetParam(), 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, WTcpDevice, ::testing::Values(SimTcpPad::Family::IPv4, SimTcpPad::Family::IPv6),
                         [](const ::testing::TestParamInfo<SimTcpPad::Family>& info) {
                             return info.param == SimTcpPad::Family::IPv6 ? "IPv6" : "IPv4";
                         });

}  // namespace
