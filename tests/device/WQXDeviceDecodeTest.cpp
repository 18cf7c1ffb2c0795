// Report decoding on a device whose link never opened: every report id with
// its layout and byte order, short and garbled reports, pen samples, and the
// name and colour rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "device/PadReports.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Props = WQXDevice::PadProperties;

// Compares two property snapshots field by field. The clip rectangle, the 16-byte prime, base and
// pad key, and the 3-byte encryption status are compared as raw memory, so a report that writes
// even one byte in them is caught.
bool sameProperties(const Props& a, const Props& b) {
    return a.name == b.name && a.model == b.model && a.firmwareVersion == b.firmwareVersion &&
           a.inkMode == b.inkMode && a.maxX == b.maxX && a.maxY == b.maxY && a.maxP == b.maxP &&
           a.lcdWidth == b.lcdWidth && a.lcdHeight == b.lcdHeight && a.sampleCount == b.sampleCount &&
           a.lastSequence == b.lastSequence && a.deviceId == b.deviceId && a.uid2 == b.uid2 &&
           a.statusWord == b.statusWord && a.sampleRate == b.sampleRate && a.resolution == b.resolution &&
           a.penColor == b.penColor && a.backgroundColor == b.backgroundColor && a.penThickness == b.penThickness &&
           a.brightness == b.brightness && a.penDataFormat == b.penDataFormat &&
           std::memcmp(a.clipRect, b.clipRect, sizeof a.clipRect) == 0 && a.zlibImages == b.zlibImages &&
           std::memcmp(a.dhPrime, b.dhPrime, 16) == 0 && std::memcmp(a.dhBase, b.dhBase, 16) == 0 &&
           std::memcmp(a.padPublicKey, b.padPublicKey, 16) == 0 && a.cryptoParameters == b.cryptoParameters &&
           std::memcmp(a.encryptionStatus, b.encryptionStatus, 3) == 0;
}

// Grows the report to `length` bytes with `fill`, or cuts it when `length` is smaller. For
// example, the seven crypto-parameter bytes with 12 become those seven bytes and five zeros.
Bytes withTail(Bytes head, size_t length, uint8_t fill = 0) {
    head.resize(length, fill);
    return head;
}

// Builds a 17-byte report: the id, then 16 bytes counting up from `first`. With 0x40 the bytes run
// from 0x40 to 0x4F, so the first and last stored bytes show whether the order was kept.
Bytes sixteenFrom(uint8_t id, uint8_t first) {
    Bytes r{id};
    for (uint8_t i = 0; i < 16; ++i)
        r.push_back(static_cast<uint8_t>(first + i));
    return r;
}

class Decoding : public ::testing::Test {
protected:
    // The link never opens, so nothing is read from the pad and reports reach the decoder only
    // through feed() or processMessage().
    Decoding() : d(closedLink()) {}

    static DeviceSetup closedLink() {
        DeviceSetup s;
        s.link.opens = false;
        return s;
    }

    // Returns the count that processMessage gives as taken for the report.
    int feed(const Bytes& report) {
        return device().processMessage(report.data(), static_cast<uint32_t>(report.size()));
    }
    TestDevice& device() { return *d.device; }
    Props props() { return device().getProperties(); }

    DeviceOnSimPad d;
};

struct ReportCase {
    const char* what;
    Bytes report;
    size_t minimum;  // shorter reports store nothing
    // The count processMessage must return for the full report.
    int taken;
    void (*check)(const Props&);
};

const std::vector<ReportCase>& reportCases() {
    static const std::vector<ReportCase> cases = {
        {"status", {0x03, 0x02, 0x12, 0x07, 0x00}, 4, 5,
         [](const Props& p) { EXPECT_EQ(0x1202u, p.statusWord); }},
        {"info, short form",
         {0x08, 'S', 'T', 'U', '-', '5', '4', '0', 0, 0, 0x01, 0x08}, 12, 12,
         [](const Props& p) {
             EXPECT_EQ("STU-540", p.name);
             // The name ends at the zero bytes; the firmware is bytes 10 and 11, high byte first,
             // so 0x01 0x08 gives 0x0108.
             EXPECT_EQ(0x0108u, p.firmwareVersion);
             EXPECT_EQ(WQXDevice::eModelStu540, p.model);
         }},
        {"info, long form with an unterminated name",
         withTail({0x08, 'S', 'T', 'U', '-', '4', '3', '0', 'X', 'Y', 0x02, 0x05, 1, 1, 2, 3, 4}, 17), 12, 17,
         [](const Props& p) {
             // With no zero byte the name fills all nine bytes up to the firmware field, and
             // "STU-430XY" still maps to the STU-430 model.
             EXPECT_EQ("STU-430XY", p.name);
             EXPECT_EQ(0x0205u, p.firmwareVersion);
             EXPECT_EQ(WQXDevice::eModelStu430, p.model);
         }},
        {"caps, short form", {0x09, 0x25, 0x80, 0x17, 0x70, 0x03, 0xFF, 0x03, 0x20, 0x01, 0xE0}, 11, 11,
         [](const Props& p) {
             // Sizes are read high byte first: 0x25 0x80 is 9600 and 0x17 0x70 is 6000. The short
             // form carries no sample rate or resolution, and the expectations show 200 and 2540
             // for them.
             EXPECT_EQ(9600, p.maxX);
             EXPECT_EQ(6000, p.maxY);
             EXPECT_EQ(1023, p.maxP);
             // Maximum pressure 0x03FF is 1023, and the LCD size 0x0320 by 0x01E0 is 800 by 480.
             EXPECT_EQ(800, p.lcdWidth);
             EXPECT_EQ(480, p.lcdHeight);
             EXPECT_EQ(200, p.sampleRate);
             EXPECT_EQ(2540, p.resolution);
             EXPECT_FALSE(p.zlibImages);
         }},
        {"caps, long form",
         {0x09, 0x28, 0x00, 0x18, 0x00, 0x03, 0xFF, 0x03, 0x20, 0x01, 0xE0, 150, 0x13, 0x88, 0x01, 0x00, 0x00}, 11,
         17,
         [](const Props& p) {
             // The six extra bytes carry sample rate 150, resolution 0x13 0x88 = 5000 and a
             // nonzero zlib flag.
             EXPECT_EQ(10240, p.maxX);
             EXPECT_EQ(6144, p.maxY);
             EXPECT_EQ(150, p.sampleRate);
             EXPECT_EQ(5000, p.resolution);
             EXPECT_TRUE(p.zlibImages);
         }},
        {"uid", {0x0A, 0x78, 0x56, 0x34, 0x12}, 5, 5, [](const Props& p) { EXPECT_EQ(0x12345678u, p.deviceId); }},
        {"uid2", {0x0B, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}, 11, 11,
         [](const Props& p) { EXPECT_EQ("ABCDEFGHIJ", p.uid2); }},
        {"pad public key", sixteenFrom(0x14, 0x40), 17, 17,
         [](const Props& p) {
             // Key bytes are stored in report order, not reversed.
             EXPECT_EQ(0x40, p.padPublicKey[0]);
             EXPECT_EQ(0x4F, p.padPublicKey[15]);
         }},
        {"dh prime", sixteenFrom(0x1A, 0x60), 17, 17,
         [](const Props& p) {
             EXPECT_EQ(0x60, p.dhPrime[0]);
             EXPECT_EQ(0x6F, p.dhPrime[15]);
         }},
        {"dh base", {0x1B, 0x03, 0x05}, 3, 3,
         [](const Props& p) {
             // The base report holds only two bytes, kept in the first two places.
             EXPECT_EQ(0x03, p.dhBase[0]);
             EXPECT_EQ(0x05, p.dhBase[1]);
         }},
        {"ink mode", {0x21, 0x05}, 2, 2, [](const Props& p) { EXPECT_EQ(1, p.inkMode); }},
        {"ink threshold", {0x22, 0x15, 0x00, 0x11, 0x00}, 5, 5, [](const Props&) {}},
        {"pen colour", {0x28, 0x1F, 0x00, 0x02}, 4, 4,
         [](const Props& p) {
             // The colour arrives as RGB565, low byte first: 0x1F 0x00 is 0x001F, pure blue,
             // widened to 0x0000F8. The third byte is the thickness.
             EXPECT_EQ(0x0000F8u, p.penColor);
             EXPECT_EQ(2, p.penThickness);
         }},
        {"background", {0x29, 0x00, 0xF8}, 3, 3, [](const Props& p) { EXPECT_EQ(0xF80000u, p.backgroundColor); }},
        {"clip rectangle", {0x2A, 0x01, 0x00, 0x02, 0x00, 0x20, 0x03, 0xE0, 0x01}, 9, 9,
         [](const Props& p) {
             // Each corner is 16 bits, low byte first: 0x20 0x03 is 800 and 0xE0 0x01 is 480.
             EXPECT_EQ(1, p.clipRect[0]);
             EXPECT_EQ(2, p.clipRect[1]);
             EXPECT_EQ(800, p.clipRect[2]);
             EXPECT_EQ(480, p.clipRect[3]);
         }},
        {"brightness", {0x2B, 0x02, 0x00}, 3, 3, [](const Props& p) { EXPECT_EQ(2, p.brightness); }},
        {"time vectors", {0x32, 0x03}, 2, 2, [](const Props& p) { EXPECT_EQ(3, p.penDataFormat); }},
        {"crypto parameters", withTail({0x40, 0x04, 0x00, 0x03, 0xAA, 0xBB, 0xCC}, 12), 7, 12,
         [](const Props& p) { EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC}), p.cryptoParameters); }},
        {"encryption status", {0x50, 1, 2, 0, 7, 8, 9, 0}, 8, 8,
         [](const Props& p) {
             // Only report bytes 4 to 6 are kept; bytes 1 to 3 are skipped.
             EXPECT_EQ(7, p.encryptionStatus[0]);
             EXPECT_EQ(9, p.encryptionStatus[2]);
         }},
    };
    return cases;
}

// A fresh device for each case keeps one case's fields from leaking into another case's check.
TEST_F(Decoding, EveryReportStoresItsFieldsInTheirByteOrder) {
    for (const ReportCase& c : reportCases()) {
        SCOPED_TRACE(c.what);
        DeviceOnSimPad fresh(closedLink());
        const Bytes& r = c.report;
        EXPECT_EQ(c.taken, fresh.device->processMessage(r.data(), static_cast<uint32_t>(r.size())));
        c.check(fresh.device->getProperties());
    }
}

// Tries every length from 1 up to one below the case's minimum. A waiter for the id is registered
// first; the cut report must release it, take no more bytes than given and leave every compared
// property unchanged.
TEST_F(Decoding, ShortReportsStoreNothingAndStillReleaseTheirWaiter) {
    const Props before = props();
    for (const ReportCase& c : reportCases()) {
        const uint8_t id = c.report[0];
        for (size_t length = 1; length < c.minimum; ++length) {
            SCOPED_TRACE(std::string(c.what) + ", length " + std::to_string(length));
            device().addPendingMessage(id);
            const Bytes cut(c.report.begin(), c.report.begin() + static_cast<long>(length));
            const int taken = feed(cut);
            EXPECT_LE(taken, static_cast<int>(length));
            EXPECT_EQ(0, device().pendingCount(id));
            EXPECT_TRUE(sameProperties(before, props()));
        }
    }
}

// The length byte at offset 3 claims 200 data bytes in a 64-byte report, so nothing is taken or
// stored.
TEST_F(Decoding, CryptoParametersThatClaimMoreThanTheReportHoldAreDropped) {
    const Props before = props();
    Bytes report = withTail({0x40, 0x04, 0x00, 200, 0xAA}, 64);
    EXPECT_EQ(0, feed(report));
    EXPECT_TRUE(sameProperties(before, props()));
}

// The fixed seed makes failures repeat. Each id gets every length from 1 to 80 bytes of random
// content, with capture on so pen ids reach the sample path. Every call must take between zero and
// the given length, and ids that are not pen data must leave no waiter behind.
TEST_F(Decoding, GarbledReportsOfEveryIdAndLengthAreSurvivedAndCountedDown) {
    std::mt19937 random(20240611);
    const uint8_t ids[] = {0x01, 0x03, 0x04, 0x08, 0x09, 0x0A, 0x0B, 0x10, 0x14, 0x1A, 0x1B, 0x21, 0x22,
                           0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x32, 0x33, 0x34, 0x40, 0x50, 0x81, 0xEE};
    device().setCapturing(true);
    for (uint8_t id : ids) {
        for (size_t length = 1; length <= 80; ++length) {
            Bytes report(length);
            for (uint8_t& b : report)
                b = static_cast<uint8_t>(random());
            report[0] = id;
            if (length > 1 && id == 0x40)
                report[1] = static_cast<uint8_t>(3 + length % 2);  // the two sub-types that carry data
            const int taken = feed(report);
            EXPECT_GE(taken, 0);
            EXPECT_LE(taken, static_cast<int>(length));
        }
        if (!pad::isPenDataId(id)) {
            EXPECT_EQ(0, device().pendingCount(id)) << int(id);
        }
    }
    // A null buffer and a zero length are both answered with 0.
    EXPECT_EQ(0, device().processMessage(nullptr, 5));
    EXPECT_EQ(0, device().processMessage(ids, 0));
}

// Expected counts: 0x04 takes nothing, 0x81 takes 2 of its 3 bytes, the unknown 0xEE takes all 5,
// and 0x33 takes nothing.
TEST_F(Decoding, TakenCountsForReportsWithoutStoredFields) {
    EXPECT_EQ(0, feed({0x04, 0x00}));
    EXPECT_EQ(2, feed({0x81, 0x00, 0x12}));
    EXPECT_EQ(5, feed({0xEE, 1, 2, 3, 4}));
    EXPECT_EQ(0, feed(withTail({0x33}, 17)));
    EXPECT_EQ(17, feed(withTail({0x10}, 20)));  // encrypted, but nothing to decrypt with
}

// The second name matches no model, so the name is replaced while the model code stays as the
// first report set it.
TEST_F(Decoding, UnknownModelNameKeepsTheModelCode) {
    feed({0x08, 'S', 'T', 'U', '-', '5', '2', '0', 0, 0, 1, 0});
    feed({0x08, 'X', 'Y', 'Z', 0, 0, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ("XYZ", props().name);
    EXPECT_EQ(WQXDevice::eModelStu520, props().model);
}

// --- Pen samples -------------------------------------------------------------------

TEST_F(Decoding, RawSampleWhileCapturingIsDecodedAndNumberedByTheSampleCount) {
    // Byte 1's top bit marks the pen in range and bits 6 to 4 give the state (0x81 gives 0, 0xD0
    // gives 5). Pressure is byte 1's low nibble with byte 2, 0x123, and x and y follow high byte
    // first. Raw samples have no tag or timestamp, hence -1, and are numbered 0 and 1 by the
    // sample count.
    device().setCapturing(true);
    EXPECT_EQ(7, feed({0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67}));
    EXPECT_EQ(7, feed({0x01, 0xD0, 0x00, 0x00, 0x01, 0x00, 0x02}));
    const std::vector<pad::PenSample> samples = d.sink.samples();
    ASSERT_EQ(2u, samples.size());
    const pad::PenSample& s = samples[0];
    EXPECT_EQ(-1, s.tag);
    EXPECT_EQ(0u, s.sequence);
    EXPECT_EQ(0, s.reserved);
    EXPECT_EQ(0, s.state);
    EXPECT_EQ(0x123, s.pressure);
    EXPECT_EQ(0x1234, s.x);
    EXPECT_EQ(0x0567, s.y);
    EXPECT_EQ(-1, s.timestamp);
    EXPECT_EQ(1u, samples[1].sequence);
    EXPECT_EQ(5, samples[1].state);
    EXPECT_EQ(2u, props().sampleCount);
}

// The first report arrives before capture; the second has the in-range bit clear. Both are taken,
// yet neither is delivered.
TEST_F(Decoding, SamplesOutOfRangeOrOutsideCaptureAreNotDelivered) {
    EXPECT_EQ(7, feed({0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67}));  // not capturing
    device().setCapturing(true);
    EXPECT_EQ(7, feed({0x01, 0x01, 0x23, 0x12, 0x34, 0x05, 0x67}));  // in-range bit clear
    EXPECT_TRUE(d.sink.samples().empty());
}

// The 0x30 sample adds a timestamp, high byte first (0xAB 0xCD gives 0xABCD), and is numbered by
// the sample count. The 0x34 samples carry timestamp 1 and their own sequence in the last two
// bytes. Of 5, 6, 6, 4, 0, 1, the repeated 6 and the lower 4 are dropped, while 0 and 1 are
// delivered.
TEST_F(Decoding, TimestampedSampleAndSequenceCheck) {
    device().setCapturing(true);
    EXPECT_EQ(9, feed({0x30, 0x80, 0x10, 0x00, 0x20, 0x00, 0x30, 0xAB, 0xCD}));
    for (uint16_t seq : {5, 6, 6, 4, 0, 1})
        EXPECT_EQ(11, feed({0x34, 0x80, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x01, 0x00, static_cast<uint8_t>(seq)}));
    std::vector<uint32_t> delivered;
    for (const pad::PenSample& s : d.sink.samples())
        delivered.push_back(s.sequence);
    EXPECT_EQ((std::vector<uint32_t>{0, 5, 6, 0, 1}), delivered);
    EXPECT_EQ(0xABCD, d.sink.samples()[0].timestamp);
    EXPECT_EQ(1, d.sink.samples()[1].timestamp);
}

// While the sample path is held the report is still taken, all 7 bytes, but not delivered. After
// release the same report goes through.
TEST_F(Decoding, SamplesArrivingWhileCaptureStartOrStopHoldsThePathAreDropped) {
    device().setCapturing(true);
    device().acquireBusy();
    EXPECT_EQ(7, feed({0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67}));
    device().releaseBusy();
    EXPECT_TRUE(d.sink.samples().empty());
    feed({0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67});
    EXPECT_EQ(1u, d.sink.samples().size());
}

// Encryption is on but no crypto object exists, so none of the three encrypted kinds yields a
// sample or raises any event.
TEST_F(Decoding, EncryptedPenDataWithoutCryptoDeliversNothing) {
    device().setCapturing(true);
    device().setEncryptData(1);
    feed(withTail({0x10}, 17, 0x80));
    feed(withTail({0x31}, 21, 0x80));
    feed(withTail({0x33}, 17, 0x80));
    EXPECT_TRUE(d.sink.samples().empty());
    EXPECT_TRUE(d.sink.events().empty());
}

// The expected sizes fit maximum × 25.4 / resolution: 9600 × 25.4 / 2540 = 96 and 6000 × 25.4 /
// 2540 = 60.
TEST_F(Decoding, SizeInMillimetres) {
    feed({0x09, 0x25, 0x80, 0x17, 0x70, 0x03, 0xFF, 0x03, 0x20, 0x01, 0xE0});
    int w = 0, h = 0;
    device().getSizeMm(w, h);
    EXPECT_EQ(96, w);
    EXPECT_EQ(60, h);
    // A resolution of 0 gives no size, not a division by zero.
    feed({0x09, 0x25, 0x80, 0x17, 0x70, 0x03, 0xFF, 0x03, 0x20, 0x01, 0xE0, 200, 0x00, 0x00, 0, 0, 0});
    device().getSizeMm(w, h);
    EXPECT_EQ(0, w);
    EXPECT_EQ(0, h);
}

// --- Names and colours ---------------------------------------------------------------

TEST(PadReports, StateAndResultNames) {
    // States 0 to 3 have names; any other value, negative included, gives "unknown state".
    EXPECT_STREQ("ready", pad::padStateName(0));
    EXPECT_STREQ("wait for image", pad::padStateName(1));
    EXPECT_STREQ("capturing", pad::padStateName(2));
    EXPECT_STREQ("calculating", pad::padStateName(3));
    EXPECT_STREQ("unknown state", pad::padStateName(4));
    EXPECT_STREQ("unknown state", pad::padStateName(-1));

    // 0x90 and 0xFE share "internal error", while 0x7F and 0x04 fall to "unknown error".
    const std::pair<uint8_t, const char*> results[] = {
        {0x00, "OK"},          {0x01, "wrong command"},   {0x02, "wrong state"},     {0x03, "crc"},
        {0xFF, "wrong package"}, {0x12, "graphics failed"}, {0x25, "cryption failed"}, {0x90, "internal error"},
        {0xFE, "internal error"}, {0x7F, "unknown error"}, {0x04, "unknown error"},
    };
    for (const auto& [code, name] : results)
        EXPECT_STREQ(name, pad::resultCodeName(code)) << int(code);
}

TEST(PadReports, Rgb565BothWays) {
    // Widening keeps only the bits RGB565 holds: 5 for red and blue, 6 for green. White therefore
    // becomes 0xF8FCF8, not 0xFFFFFF. The round trip returns only colours whose dropped low bits
    // are already zero, as in 0x1084F8.
    EXPECT_EQ(0xF8FCF8u, pad::rgb565ToRgb888(0xFFFF));
    EXPECT_EQ(0xF80000u, pad::rgb565ToRgb888(0xF800));
    EXPECT_EQ(0x00FC00u, pad::rgb565ToRgb888(0x07E0));
    EXPECT_EQ(0xF800, pad::rgb888ToRgb565(0xFF0000));
    EXPECT_EQ(0x001F, pad::rgb888ToRgb565(0x0000FF));
    EXPECT_EQ(0xFFFF, pad::rgb888ToRgb565(0xFFFFFF));
    // swapBytes16 exchanges the two bytes of a 16-bit value.
    EXPECT_EQ(0x3412, pad::swapBytes16(0x1234));
    for (uint32_t c : {0xF8FCF8u, 0x000000u, 0x1084F8u})
        EXPECT_EQ(c, pad::rgb565ToRgb888(pad::rgb888ToRgb565(c)));
}

}  // namespace
