// Capture start over a simulated pad that plays its side of the key exchanges: the
// Diffie-Hellman and RSA exchanges end to end, encrypted pen data decrypted at the sink, the
// exchanges' failures and their clean-up, raw capture, and concurrent starts and stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureTestSupport.h"
#include "device/WCrypt.h"
#include "transport/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::EventKind;
using simpad::PenSample;
using transport_test::LogCapture;
using namespace capture_test;

const uint32_t kPid = static_cast<uint32_t>(getpid());

std::string hexOf(const Bytes& bytes, const char* separator) {
    std::string out;
    char item[4];
    for (uint8_t b : bytes) {
        std::snprintf(item, sizeof item, "%02x", b);
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

// The key must not reach the log in any of the ways bytes are written there.
void expectNotLogged(const LogCapture& log, const Bytes& key) {
    ASSERT_FALSE(key.empty());
    const std::string text = log.text();
    EXPECT_EQ(std::string::npos, text.find(hexOf(key, " "))) << "session key in the log";
    EXPECT_EQ(std::string::npos, text.find(hexOf(key, ""))) << "session key in the log";
    const Bytes head(key.begin(), key.begin() + 8);
    EXPECT_EQ(std::string::npos, text.find(hexOf(head, " "))) << "part of the session key in the log";
}

Bytes startCaptureReport() {
    return {0x15, uint8_t(kPid), uint8_t(kPid >> 8), uint8_t(kPid >> 16), uint8_t(kPid >> 24)};
}

// Position of the first request of that kind and id after `from` in the pad's record.
size_t indexOf(const std::vector<simpad::Event>& events, EventKind kind, uint8_t id, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].kind == kind && events[i].reportId == id)
            return i;
    return events.size();
}

// Monochrome rows of the LCD's size with a pattern that zlib compresses well.
Bytes monoRows(int width, int height) {
    const size_t rowBytes = (width + 7) / 8;
    Bytes rows(rowBytes * height);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<uint8_t>((i / rowBytes) % 16 == 0 ? 0xFF : 0x81);
    return rows;
}

Bytes topRowFirst(const Bytes& rows, size_t rowBytes) {
    Bytes out;
    for (size_t y = rows.size() / rowBytes; y-- > 0;)
        out.insert(out.end(), rows.begin() + y * rowBytes, rows.begin() + (y + 1) * rowBytes);
    return out;
}

size_t reads(const simpad::SimPad& pad, uint8_t id) {
    size_t n = 0;
    for (const simpad::Event& e : pad.events())
        n += e.kind == EventKind::Get && e.reportId == id;
    return n;
}

bool hasEvent(RecordingSink& sink, int32_t value) {
    for (const auto& [event, v] : sink.events())
        if (event == WQXDevice::kEventDevice && v == value)
            return true;
    return false;
}

// --- Diffie-Hellman ------------------------------------------------------------------------

TEST(EncryptedCapture, DiffieHellmanOnAMonochromePadDeliversDecryptedSamples) {
    LogCapture log(5);
    RigSetup setup;
    setup.profile = dhMonochromeProfile();
    setup.config = "EncryptData = 1\n";
    CaptureRig rig(setup);
    rig.peer->setCalculatingReads(2);
    ASSERT_TRUE(rig.device->isValid());
    ASSERT_TRUE(rig.device->hasCrypto());

    const Bytes image = monoRows(640, 480);
    ASSERT_EQ(0, rig.device->startAcquire(image));
    EXPECT_TRUE(rig.device->isCapturing());
    ASSERT_TRUE(rig.peer->hasSessionKey());
    EXPECT_EQ(16u, rig.peer->sessionKey().size());

    // Base and prime, the host's key, the pad's key once it is done calculating, the
    // background image, then the capture start with the session id.
    const std::vector<simpad::Event> events = rig.pad->events();
    const size_t base = indexOf(events, EventKind::Get, 0x1B);
    const size_t prime = indexOf(events, EventKind::Get, 0x1A, base);
    const size_t hostKey = indexOf(events, EventKind::Set, 0x13, prime);
    const size_t padKey = indexOf(events, EventKind::Get, 0x14, hostKey);
    const size_t imageStart = indexOf(events, EventKind::Set, 0x25, padKey);
    const size_t captureStart = indexOf(events, EventKind::Set, 0x15, imageStart);
    ASSERT_LT(captureStart, events.size());
    size_t statusReads = 0;
    for (size_t i = hostKey; i < padKey; ++i)
        statusReads += events[i].kind == EventKind::Get && events[i].reportId == 0x03;
    EXPECT_EQ(3u, statusReads);  // two "calculating", then ready
    EXPECT_EQ((std::vector<Bytes>{startCaptureReport()}), rig.sets(0x15));
    const std::vector<simpad::Upload> uploads = simpad::uploads(*rig.pad);
    ASSERT_EQ(1u, uploads.size());
    EXPECT_TRUE(uploads[0].ended);
    EXPECT_EQ(topRowFirst(image, 80), simpad::imageBytes(uploads[0], image.size()));
    // The ink was unknown: off for the exchange, on once capturing.
    EXPECT_EQ((std::vector<Bytes>{{0x21, 0x00}, {0x21, 0x01}}), rig.sets(0x21));

    const PenSample a = sample(1, 0x123, 0x1234, 0x0567), b = sample(2, 0xFFF, 9000, 5000);
    const PenSample c = sample(3, 0x0400, 100, 200, 0x0A0B), d = sample(7, 0x0001, 101, 201, 0x0C0D);
    const PenSample e = sample(4, 0x0777, 300, 400, 0x1122, 42);
    rig.pad->pushInput(rig.peer->encryptedPen(0x10, kPid, a, b));
    rig.pad->pushInput(rig.peer->encryptedPen(0x31, kPid, c, d));
    rig.pad->pushInput(rig.peer->encryptedPen(0x33, 0, e));
    EXPECT_EQ(3u, rig.deliver());
    const std::vector<pad::PenSample> got = rig.sink.samples();
    ASSERT_EQ(5u, got.size());
    expectSample(got[0], a, -1, 0);
    expectSample(got[1], b, -1, 1);
    expectSample(got[2], c, 0x0A0B, 2);
    expectSample(got[3], d, 0x0C0D, 3);
    expectSample(got[4], e, 0x1122, 42);

    // Pen data of another session: nothing delivered, the event raised once.
    rig.pad->pushInput(rig.peer->encryptedPen(0x10, kPid + 1, a, b));
    rig.pad->pushInput(rig.peer->encryptedPen(0x31, kPid + 1, c, d));
    EXPECT_EQ(2u, rig.deliver());
    EXPECT_EQ(5u, rig.sink.samples().size());
    const auto events2 = rig.sink.events();
    EXPECT_EQ(1, std::count(events2.begin(), events2.end(),
                            std::make_pair(WQXDevice::kEventDevice, WQXDevice::kEventWrongSession)));

    EXPECT_EQ(0, rig.device->stopAcquire());
    EXPECT_FALSE(rig.device->isCapturing());
    EXPECT_EQ((std::vector<Bytes>{{0x16, 0x00}}), rig.sets(0x16));

    EXPECT_TRUE(log.contains("doAcquireEnc(): entered Capture state, transmitting vector data encrypted"));
    expectNotLogged(log, rig.peer->sessionKey());
}

TEST(EncryptedCapture, PadWithoutEncryptionGetsItsImageAndTheEvent) {
    RigSetup setup;
    setup.profile = dhMonochromeProfile();
    setup.config = "EncryptData = 1\n";
    CaptureRig rig(setup);
    rig.peer->setDhParameters({}, 2);
    EXPECT_EQ(0, rig.device->performDH({}));
    EXPECT_TRUE(hasEvent(rig.sink, WQXDevice::kEventNoEncryption));
    EXPECT_EQ(1u, rig.pad->settings().clears);  // the empty background clears the display
    EXPECT_TRUE(rig.sets(0x13).empty());
    EXPECT_FALSE(rig.peer->hasSessionKey());
}

// Without the crypto object that the capabilities bring, an encrypted start fails at once: the
// pad is reset and told nothing else, not even asked for its capabilities again.
TEST(EncryptedCapture, EncryptedStartWithoutACryptoObjectFails) {
    RigSetup setup;
    setup.profile = dhMonochromeProfile();
    CaptureRig rig(setup);
    ASSERT_FALSE(rig.device->hasCrypto());
    rig.device->setEncryptData(1);
    const size_t capsReads = reads(*rig.pad, 0x09);
    LogCapture log(2);
    EXPECT_EQ(-3, rig.device->startAcquire({}));
    EXPECT_TRUE(log.contains("doAcquireEnc(): no crypto object for this pad, encrypted capture is not possible"));
    EXPECT_EQ(capsReads, reads(*rig.pad, 0x09));
    EXPECT_FALSE(rig.device->hasCrypto());
    EXPECT_TRUE(hasEvent(rig.sink, WQXDevice::kEventNoEncryptedTransfer));
    EXPECT_FALSE(rig.sets(0x04).empty());
    for (uint8_t id : {0x13, 0x15, 0x1A, 0x1B, 0x40})
        EXPECT_TRUE(rig.sets(id).empty() && reads(*rig.pad, id) == 0) << int(id);
    EXPECT_FALSE(rig.device->isCapturing());

    // Capabilities read with encryption on bring the object, and the start then works.
    rig.device->requestCaps();
    rig.device->waitMessage(0x09);
    ASSERT_TRUE(rig.device->hasCrypto());
    ASSERT_EQ(0, rig.device->startAcquire({}));
    rig.pad->pushInput(rig.peer->encryptedPen(0x10, kPid, sample(0, 5, 6, 7), sample(0, 8, 9, 10)));
    rig.deliver();
    EXPECT_EQ(2u, rig.sink.samples().size());

    // A pad whose capabilities leave no room for encryption cannot capture encrypted (its
    // short report arrives as it is, not in a USB buffer).
    RigSetup old;
    old.profile = profileOf("STU-300");
    old.config = "EncryptData = 1\nScribotTimeout = 50\n";
    old.link.usbBuffer = false;
    CaptureRig rig300(old);
    EXPECT_FALSE(rig300.device->hasCrypto());
    EXPECT_EQ(-3, rig300.device->startAcquire({}));
    EXPECT_TRUE(hasEvent(rig300.sink, WQXDevice::kEventNoEncryptedTransfer));
    EXPECT_FALSE(rig300.device->isCapturing());
}

struct ExchangeFailure {
    const char* name;
    std::function<void(CaptureRig&)> arrange;
    const char* logLine;
    std::function<void(CaptureRig&)> mend;
};

// After each failure the pad is reset, nothing is left awaited, no capture runs, and the
// next start works once the pad behaves.
void expectFailureAndRecovery(const RigSetup& setup, const ExchangeFailure& c) {
    SCOPED_TRACE(c.name);
    LogCapture log(2);
    CaptureRig rig(setup);
    ASSERT_TRUE(rig.device->hasCrypto());
    c.arrange(rig);
    EXPECT_EQ(-3, rig.device->startAcquire({}));
    EXPECT_FALSE(rig.device->isCapturing());
    ASSERT_FALSE(rig.sink.events().empty());
    EXPECT_EQ(std::make_pair(WQXDevice::kEventDevice, WQXDevice::kEventNoEncryptedTransfer), rig.sink.events().back());
    EXPECT_FALSE(rig.sets(0x04).empty());
    EXPECT_TRUE(rig.sets(0x15).empty());
    for (uint8_t id : {0x03, 0x14, 0x1A, 0x1B, 0x40, 0x50})
        EXPECT_EQ(0, rig.device->pendingCount(id)) << int(id);
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
    rig.pad->pushPen(0x01, sample(1, 1, 2, 3));
    rig.deliver();
    EXPECT_TRUE(rig.sink.samples().empty());

    rig.pad->clearFaults();
    c.mend(rig);
    ASSERT_EQ(0, rig.device->startAcquire({}));
    rig.pad->pushInput(rig.peer->encryptedPen(0x10, kPid, sample(1, 2, 3, 4), sample(5, 6, 7, 8)));
    rig.deliver();
    ASSERT_EQ(2u, rig.sink.samples().size());
    EXPECT_EQ(7, rig.sink.samples()[1].x);
}

TEST(EncryptedCapture, DiffieHellmanFailuresAreReportedAndCleanedUp) {
    RigSetup setup;
    setup.profile = dhMonochromeProfile();
    setup.config = "EncryptData = 1\nCalcKeyTime = 100\nScribotTimeout = 50\n";
    const ExchangeFailure cases[] = {
        {"pad silent on the prime", [](CaptureRig& r) { r.pad->silence(0x1A); },
         "performDH(): no DH prime from the pad", [](CaptureRig&) {}},
        {"pad silent on its public key", [](CaptureRig& r) { r.pad->silence(0x14); },
         "performDH(): no public key from the pad", [](CaptureRig&) {}},
        {"pad key that agrees on nothing",
         [](CaptureRig& r) {
             simpad::SimPadExchange::Block one{};
             one[15] = 1;
             r.peer->overridePadPublicKey(one);
         },
         "performDH(): cannot calculate shared key", [](CaptureRig& r) { r.peer->overridePadPublicKey(std::nullopt); }},
        {"key calculation beyond CalcKeyTime", [](CaptureRig& r) { r.peer->setCalculatingReads(1000); },
         "performDH(): Key calculation timed out", [](CaptureRig& r) { r.peer->setCalculatingReads(1); }},
    };
    for (const ExchangeFailure& c : cases)
        expectFailureAndRecovery(setup, c);
}

// --- RSA ---------------------------------------------------------------------------------------

TEST(EncryptedCapture, RsaOnAColourPadDeliversDecryptedSamplesAndSendsThePublicKeyOnce) {
    LogCapture log(5);
    RigSetup setup;
    setup.profile = profileOf("STU-540");
    setup.config = "EncryptData = 1\n";
    CaptureRig rig(setup);
    ASSERT_TRUE(rig.device->hasCrypto());
    // The key generation started with the capabilities, in the background.
    EXPECT_TRUE(log.contains("rsa: "));

    ASSERT_EQ(0, rig.device->startAcquire({}));
    EXPECT_TRUE(rig.device->isCapturing());
    Bytes e, n;
    ASSERT_TRUE(WCrypt::RSAOaep::instance().getPublicKey(e, n));
    EXPECT_EQ((Bytes{0x01, 0x00, 0x01}), rig.peer->rsaExponent());
    EXPECT_EQ(n, rig.peer->rsaModulus());
    ASSERT_EQ(32u, rig.peer->sessionKey().size());

    // Encryption type, e in one chunk, n in four, key generation, four chunk selections.
    const std::vector<Bytes> crypto = rig.sets(0x40);
    ASSERT_EQ(11u, crypto.size());
    for (const Bytes& r : crypto)
        EXPECT_EQ(68u, r.size());
    EXPECT_EQ((Bytes{0x40, 0x01, 0x02, 0x82}), Bytes(crypto[0].begin(), crypto[0].begin() + 4));
    EXPECT_EQ((Bytes{0x40, 0x02, 0x00, 0x03, 0x01, 0x00, 0x01}), Bytes(crypto[1].begin(), crypto[1].begin() + 7));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((Bytes{0x40, 0x02, 0x01, 0x40}), Bytes(crypto[2 + i].begin(), crypto[2 + i].begin() + 4));
    EXPECT_EQ((Bytes{0x40, 0x05}), Bytes(crypto[6].begin(), crypto[6].begin() + 2));
    for (uint8_t chunk = 0; chunk < 4; ++chunk)
        EXPECT_EQ((Bytes{0x40, 0x04, 0x02, chunk}), Bytes(crypto[7 + chunk].begin(), crypto[7 + chunk].begin() + 4));
    EXPECT_EQ((std::vector<Bytes>{startCaptureReport()}), rig.sets(0x15));

    const PenSample a = sample(1, 0x321, 4321, 1234), b = sample(2, 0x100, 4322, 1235);
    rig.pad->pushInput(rig.peer->encryptedPen(0x10, kPid, a, b));
    rig.deliver();
    ASSERT_EQ(2u, rig.sink.samples().size());
    expectSample(rig.sink.samples()[0], a, -1, 0);
    expectSample(rig.sink.samples()[1], b, -1, 1);
    const Bytes firstKey = rig.peer->sessionKey();

    // The next start agrees a new session key; the pad keeps the host's public key. This time
    // the pad is busy for two status reads: with the default time-out four are allowed.
    EXPECT_EQ(1u, reads(*rig.pad, 0x50));
    EXPECT_EQ(0, rig.device->stopAcquire());
    rig.peer->setUnansweredStatusReads(2);
    ASSERT_EQ(0, rig.device->startAcquire({}));
    EXPECT_EQ(4u, reads(*rig.pad, 0x50));
    EXPECT_EQ(2u, rig.peer->keyRequests());
    EXPECT_NE(firstKey, rig.peer->sessionKey());
    const std::vector<Bytes> again = rig.sets(0x40);
    ASSERT_EQ(16u, again.size());
    EXPECT_EQ((Bytes{0x40, 0x05}), Bytes(again[11].begin(), again[11].begin() + 2));
    rig.pad->pushInput(rig.peer->encryptedPen(0x10, kPid, b, a));
    rig.deliver();
    ASSERT_EQ(4u, rig.sink.samples().size());
    expectSample(rig.sink.samples()[3], a, -1, 3);

    expectNotLogged(log, firstKey);
    expectNotLogged(log, rig.peer->sessionKey());
}

// An encrypting STU-430 (RSA; it resets quickly, unlike the colour pads).
RigSetup rsaMonochrome(const std::string& config) {
    RigSetup setup;
    setup.profile = profileOf("STU-430");
    setup.config = "EncryptData = 1\n" + config;
    return setup;
}

TEST(EncryptedCapture, RsaFailuresAreReportedAndCleanedUp) {
    const RigSetup setup = rsaMonochrome("ScribotTimeout = 50\n");
    const ExchangeFailure cases[] = {
        {"cipher text that does not decrypt", [](CaptureRig& r) { r.peer->spoilCipherText(true); },
         "calculateSharedKey(): decryption failed", [](CaptureRig& r) { r.peer->spoilCipherText(false); }},
        // ... and then claims to capture: a failed exchange is no encrypted start all the same.
        {"pad reports a parameter error",
         [](CaptureRig& r) {
             r.peer->setRsaStatus({0, 1, 0});
             r.pad->queueStates({0, 2});
         },
         "performRSA(): device reported RSA parameter error: 1/0/0",
         [](CaptureRig& r) { r.peer->setRsaStatus({0, 0, 0}); }},
        {"pad never reports its status", [](CaptureRig& r) { r.peer->setUnansweredStatusReads(1000); },
         "performRSA(): key generation timeout, aborting", [](CaptureRig& r) { r.peer->setUnansweredStatusReads(0); }},
        {"pad never hands over the session key", [](CaptureRig& r) { r.pad->silence(0x40); },
         "performRSA(): retrieving sym key: 0 bytes after 16 chunks", [](CaptureRig&) {}},
    };
    for (const ExchangeFailure& c : cases)
        expectFailureAndRecovery(setup, c);
}

// The sample with its own sequence number (0x33) carries no session id. It follows the rules of
// the other encrypted reports all the same: dropped while a start or stop holds the sample path,
// and decoded only under the session that the last capture start agreed.
TEST(EncryptedCapture, SequencedSampleKeepsTheBusyAndSessionRules) {
    CaptureRig rig(rsaMonochrome("ScribotTimeout = 50\n"));
    ASSERT_EQ(0, rig.device->startAcquire({}));
    // Rising sequence numbers, so that none is dropped as an old sample.
    const PenSample held = sample(4, 0x0777, 300, 400, 0x1122, 41), s = sample(4, 0x0777, 301, 401, 0x1123, 42);
    const PenSample stale = sample(4, 0x0777, 302, 402, 0x1124, 43);

    rig.device->acquireBusy();
    rig.pad->pushInput(rig.peer->encryptedPen(0x33, 0, held));
    rig.deliver();
    rig.device->releaseBusy();
    EXPECT_TRUE(rig.sink.samples().empty());
    rig.pad->pushInput(rig.peer->encryptedPen(0x33, 0, s));
    rig.deliver();
    ASSERT_EQ(1u, rig.sink.samples().size());
    expectSample(rig.sink.samples()[0], s, 0x1123, 42);

    // A start whose exchange fails leaves no agreed session, though the old key is still held.
    const Bytes staleReport = rig.peer->encryptedPen(0x33, 0, stale);
    rig.peer->setRsaStatus({0, 1, 0});
    EXPECT_EQ(-3, rig.device->startAcquire({}));
    EXPECT_TRUE(rig.device->isCapturing());  // from the start before
    LogCapture log(2);
    rig.pad->pushInput(staleReport);
    rig.deliver();
    EXPECT_EQ(1u, rig.sink.samples().size());
    EXPECT_TRUE(log.contains("processMessage(PENDATA_ENCRYPTED3_CMD, 17): no session agreed, sample dropped"));
}

TEST(EncryptedCapture, RsaStatusIsAskedForAlsoWithoutAReplyTimeOut) {
    CaptureRig rig(rsaMonochrome("ScribotTimeout = 0\n"));
    ASSERT_EQ(0, rig.device->startAcquire({}));
    EXPECT_EQ(1u, reads(*rig.pad, 0x50));
    EXPECT_TRUE(rig.peer->hasSessionKey());
}

// --- Without encryption, and the crypto reports ---------------------------------------------------

TEST(RawCapture, FailingImagesStillEndInRawCapture) {
    LogCapture log(3);
    CaptureRig rig(RigSetup{});
    const Bytes wrongSize(10, 0x55);
    EXPECT_EQ(0, rig.device->startAcquire(wrongSize));
    EXPECT_TRUE(rig.device->isCapturing());
    EXPECT_EQ(3u, rig.sets(0x04).size());  // a reset after each failed image
    const auto events = rig.sink.events();
    EXPECT_EQ(3, std::count(events.begin(), events.end(),
                            std::make_pair(WQXDevice::kEventDevice, WQXDevice::kEventImageFailed)));
    EXPECT_TRUE(log.contains("startAcquire(): entered Capture state, transmitting vector data raw"));
    rig.pad->pushPen(0x01, sample(1, 0x123, 0x1234, 0x0567));
    rig.deliver();
    ASSERT_EQ(1u, rig.sink.samples().size());
    EXPECT_EQ(0x1234, rig.sink.samples()[0].x);
}

TEST(RawCapture, NoCaptureWithoutAnOpenLink) {
    RigSetup setup;
    setup.link.opens = false;
    CaptureRig rig(setup);
    EXPECT_EQ(-1, rig.device->startAcquire({}));
    EXPECT_FALSE(rig.device->isCapturing());
}

TEST(RawCapture, ConcurrentStartsAndStopsWhileSamplesArriveNeverWaitForEachOther) {
    CaptureRig rig(RigSetup{});
    std::atomic<int> starts{0}, stops{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                starts += rig.device->startAcquire({}) == 0;
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                stops += rig.device->stopAcquire() == 0;
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
            const uint8_t report[7] = {0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67};
            rig.device->processMessage(report, sizeof report);
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(6, starts.load());
    EXPECT_EQ(6, stops.load());
    // Nothing is left holding the sample path: a start and a sample still go through.
    ASSERT_EQ(0, rig.device->startAcquire({}));
    const size_t before = rig.sink.samples().size();
    rig.pad->pushPen(0x01, sample(1, 1, 2, 3));
    rig.deliver();
    EXPECT_EQ(before + 1, rig.sink.samples().size());
}

TEST(CryptoReports, DataGoesInChunksOfSixtyFourBytes) {
    CaptureRig rig(RigSetup{});
    Bytes data(130);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    rig.device->devSetCrypto(2, 1, data.data(), static_cast<uint32_t>(data.size()));
    rig.device->devSetCrypto(2, 0, data.data(), 0);
    const std::vector<Bytes> sent = rig.sets(0x40);
    ASSERT_EQ(3u, sent.size());
    const uint8_t lengths[] = {64, 64, 2};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(68u, sent[i].size());
        EXPECT_EQ((Bytes{0x40, 0x02, 0x01, lengths[i]}), Bytes(sent[i].begin(), sent[i].begin() + 4));
        EXPECT_EQ(Bytes(data.begin() + 64 * i, data.begin() + 64 * i + lengths[i]),
                  Bytes(sent[i].begin() + 4, sent[i].begin() + 4 + lengths[i]));
    }
    // Behind a short last chunk the previous chunk's bytes remain.
    EXPECT_EQ(Bytes(data.begin() + 66, data.begin() + 128), Bytes(sent[2].begin() + 6, sent[2].end()));
    EXPECT_EQ(0, rig.device->pendingCount(0x40));
}

TEST(CryptoReports, NewBaseIsSentOncePerResetAndItsCalculationIsBounded) {
    LogCapture log(2);
    RigSetup setup;
    setup.profile = dhMonochromeProfile();
    setup.config = "EncryptData = 1\nCreateKeyTime = 100\n";
    CaptureRig rig(setup);
    rig.peer->setCalculatingReads(2);
    EXPECT_TRUE(rig.device->createBaseNumber());
    EXPECT_TRUE(rig.device->createBaseNumber());  // not due again
    std::vector<Bytes> bases = rig.sets(0x1B);
    ASSERT_EQ(1u, bases.size());
    ASSERT_EQ(3u, bases[0].size());
    const int value = bases[0][1] * 256 + bases[0][2];
    EXPECT_GE(value, 3);
    EXPECT_LE(value, 1023);
    EXPECT_EQ(1, value % 2);

    rig.device->doErrorReset();
    rig.peer->setCalculatingReads(1000);
    EXPECT_FALSE(rig.device->createBaseNumber());
    EXPECT_EQ(2u, rig.sets(0x1B).size());
    EXPECT_TRUE(log.contains("createBaseNumber(): Cannot create base key, timeout after"));
}

}  // namespace
