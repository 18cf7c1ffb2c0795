// The serial link: its frame codec by tables, its receive path fed by hand, and the whole link
// against the simulated pad on a real pseudo-terminal reached at /dev/ttyS<n>.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigSandbox.h"
#include "RecordingListener.h"
#include "device/PadConfig.h"
#include "device/WQXDevice.h"
#include "device/WSerialFrame.h"
#include "device/WSerialProtocol.h"
#include "support/SerialNodes.h"
#include "support/SimSerialPad.h"
#include "transport/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::SerialNode;
using simpad::SimPad;
using simpad::SimSerialPad;
using transport_test::LogCapture;
using std::chrono::milliseconds;

// Upper bound for waits against the simulated pad, so a lost frame fails the test rather than
// hanging it.
const milliseconds kDeadline(10000);

// Appends the CRC low byte first: {0x20, 0x00} has CRC 0xC019 and becomes {0x20, 0x00, 0x19,
// 0xC0}, the same form the CRC write is later confirmed with.
Bytes withCrc(Bytes payload) {
    const uint16_t crc = WSerialFrame::crc16(payload.data(), payload.size());
    payload.push_back(static_cast<uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<uint8_t>(crc >> 8));
    return payload;
}

// The crc flag only marks the header (0x40 in byte 0); callers add the CRC bytes themselves with
// withCrc, as the empty-with-CRC case in the table shows.
Bytes encode(const Bytes& payload, bool crc) {
    return WSerialFrame::encodeData(payload.data(), payload.size(), crc);
}

// Bytes differ from one position to the next (11, 48, 85, ...), so a unit shifted or dropped by
// the codec changes the result.
Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 37 + 11);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The frame with every fill bit of its last unit set, as a pad that pads with ones sends it.
Bytes fillWithOnes(Bytes frame) {
    // The header takes two bytes and the rest are 7-bit units. Bits beyond the last whole byte are
    // fill, and they sit low in the last unit. For the 9-byte pen report, 11 units hold 77 bits
    // and 72 carry payload, so the last unit's low 5 bits are set.
    const size_t units = frame.size() - 2;
    const size_t payloadBits = (units * 7) / 8 * 8;
    const size_t fill = units * 7 - payloadBits;
    frame.back() = static_cast<uint8_t>(frame.back() | ((1u << fill) - 1));
    return frame;
}

// The frame with one more unit behind its last, counted in the header: 8q + 1 units for a
// payload of 7q bytes.
Bytes withLoneUnit(Bytes frame, uint8_t unit) {
    // The unit count has 13 bits: its top six go into byte 0 below the start and CRC flags, which
    // the mask keeps, and its low seven into byte 1. A 7-byte report of 8 units becomes 9, so byte
    // 0 stays 0x80 and byte 1 becomes 0x09.
    const uint32_t units = WSerialFrame::headerUnits(frame[0], frame[1]) + 1;
    frame[0] = static_cast<uint8_t>((frame[0] & 0xC0) | (units >> 7));
    frame[1] = static_cast<uint8_t>(units & 0x7F);
    frame.push_back(unit);
    return frame;
}

// Reports that a pad may frame in the ways the host's own encoder never does; each must reach
// the listener as the payload it carries.
struct OddFrame {
    const char* what;
    Bytes payload;
    Bytes frame;
};

// Five bytes and their CRC fill eight units; one lone unit more, and a payload bit flipped.
const Bytes kFive{0x20, 0x00, 0x01, 0x02, 0x03};
// kFive plus its CRC is seven bytes in eight units, and with the lone unit there are nine.
// Flipping bit 0 of the first unit changes a payload bit, so the carried CRC stays that of kFive
// but no longer matches.
Bytes badCrcOfNineUnits() {
    Bytes frame = withLoneUnit(encode(withCrc(kFive), true), 0x7F);
    frame[2] ^= 0x01;
    return frame;
}

// Under a CRC, pen30 grows to 11 bytes in 13 units, so three fill bits are set; pen01's seven
// bytes fill eight units exactly, so the lone unit makes nine.
std::vector<OddFrame> oddFrames() {
    const Bytes pen30{0x30, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67, 0x00, 0x10};
    const Bytes pen01{0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67};
    const Bytes info = concat({{0x08}, pattern(11)});  // 11 + 1 + CRC = 14 bytes: 16 units
    return {
        {"fill bits set", pen30, fillWithOnes(encode(pen30, false))},
        {"fill bits set under a CRC", pen30, fillWithOnes(encode(withCrc(pen30), true))},
        {"8q+1 units", pen01, withLoneUnit(encode(pen01, false), 0x7F)},
        {"8q+1 units under a CRC", info, withLoneUnit(encode(withCrc(info), true), 0x55)},
    };
}

// ---------------------------------------------------------------------------
// The codec

TEST(WSerialFrame, Crc16MatchesKnownVectors) {
    // The empty input yields 0x0000, and {0x20, 0x00} yields the 0xC019 that the encode table and
    // the CRC write test carry.
    const std::string check = "123456789";
    struct Case {
        Bytes data;
        uint16_t crc;
    } cases[] = {
        {Bytes(check.begin(), check.end()), 0xBB3D},
        {{}, 0x0000},
        {{'A'}, 0x30C0},
        {{0xFF}, 0x4040},
        {{0x20, 0x00}, 0xC019},
        {{0x80, 0x08}, 0x0660},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.crc, WSerialFrame::crc16(c.data.data(), c.data.size())) << c.data.size();
}

// Units carry the payload most significant bit first, seven bits at a time, with zero fill. {0x80,
// 0x03} is 16 bits in three units (1000000, 0000000, then 11 and five zeros), which gives 0x40,
// 0x00, 0x60. Byte 0 is 0x80 for the start, plus 0x40 with the CRC flag.
TEST(WSerialFrame, EncodesByTable) {
    struct Case {
        const char* what;
        Bytes payload;
        bool crc;
        Bytes frame;
    } cases[] = {
        {"read request", {0x80, 0x03}, false, {0x80, 0x03, 0x40, 0x00, 0x60}},
        {"with its CRC", withCrc({0x20, 0x00}), true, {0xC0, 0x05, 0x10, 0x00, 0x03, 0x1C, 0x00}},
        {"empty", {}, false, {0x80, 0x00}},
        {"empty with CRC flag", {}, true, {0xC0, 0x00}},
        {"one byte", {0x01}, false, {0x80, 0x02, 0x00, 0x40}},
        {"seven bytes fill eight units", Bytes(7, 0xFF), false,
         {0x80, 0x08, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.frame, encode(c.payload, c.crc));
    }
    // The count's high bits go into byte 0.
    const Bytes big = encode(pattern(200), false);
    ASSERT_EQ(2u + 229u, big.size());
    EXPECT_EQ(0x81, big[0]);
    EXPECT_EQ(0x65, big[1]);
    // The largest payload fills all 8191 units the 13-bit count allows, so byte 0 has the start
    // bit, the CRC flag and all six count bits set.
    const Bytes largest = encode(pattern(WSerialFrame::MaxPayload), true);
    ASSERT_EQ(2u + 8191u, largest.size());
    EXPECT_EQ(0xFF, largest[0]);
    EXPECT_EQ(0x7F, largest[1]);
}

// Lengths 1 to 120 cover every remainder modulo 7 many times over; 7165 plus a two-byte CRC fills
// the 8191 units exactly.
TEST(WSerialFrame, EveryLengthRoundTripsAndMatchesThePadsCodec) {
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 120; ++n)
        lengths.push_back(n);
    for (size_t n : {700u, 7000u, 7165u})
        lengths.push_back(n);
    for (size_t n : lengths) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (crc ? " with CRC" : ""));
            const Bytes payload = pattern(n);
            // The simulated pad's encoder is given the bare payload and adds the CRC itself, while
            // the host's codec gets it ready-made.
            const Bytes sent = crc ? withCrc(payload) : payload;
            const Bytes frame = encode(sent, crc);
            // Written apart from this codec: the two must agree bit for bit.
            ASSERT_EQ(simpad::serialwire::frame(payload, crc), frame);
            // Eight bits per byte spread over seven-bit units, rounded up: 14 bytes need 16 units,
            // and only lengths that are multiples of 7 leave no fill.
            const size_t units = frame.size() - 2;
            EXPECT_EQ((8 * sent.size() + 6) / 7, units);
            EXPECT_EQ(sent.size() % 7 == 0, units % 8 == 0);
            // Bit 7 marks a frame start, so no byte after the first may carry it.
            for (size_t i = 1; i < frame.size(); ++i)
                ASSERT_EQ(0, frame[i] & 0x80) << i;
            // decodeData gives back every byte the units carry, CRC included, while parse returns
            // the payload without its CRC; that is why sent is compared here and payload below.
            EXPECT_EQ(sent, WSerialFrame::decodeData(frame.data() + 2, units));
            Bytes back;
            uint16_t calculated = 0, received = 0;
            ASSERT_EQ(WSerialFrame::eOk, WSerialFrame::parse(frame.data(), frame.size(), back, calculated, received));
            EXPECT_EQ(payload, back);
        }
    }
}

// MaxPayload fills the 13-bit unit count; one byte more, or far more, gives an empty frame and an
// error naming the count against its limit.
TEST(WSerialFrame, RefusesPayloadsTheCountCannotCarry) {
    LogCapture log(1);
    EXPECT_EQ(2u + 8191u, encode(pattern(WSerialFrame::MaxPayload), false).size());
    EXPECT_TRUE(encode(pattern(WSerialFrame::MaxPayload + 1), false).empty());
    EXPECT_TRUE(log.contains("encodeData(): Program error, package size too large (0x2000 >= 0x2000)")) << log.text();
    EXPECT_TRUE(encode(pattern(16384), false).empty());
    EXPECT_TRUE(log.contains("encodeData(): Program error, package size too large (0x4927 >= 0x4000)")) << log.text();
}

// A header needs both bytes and a start bit, the unit count must match what follows, and a CRC
// flag needs room for two CRC bytes, which two units (one byte) or a lone unit lack.
TEST(WSerialFrame, ParseNamesWhatIsWrongWithAFrame) {
    Bytes badCrc = encode(withCrc({0x20, 0x00}), true);
    // Flipping bit 0 of the second unit corrupts the payload, while the carried CRC is still
    // 0xC019.
    badCrc[3] ^= 0x01;
    struct Case {
        const char* what;
        Bytes frame;
        WSerialFrame::Status status;
        uint16_t received;  // the CRC the frame carries, for eBadCrc
    } cases[] = {
        {"flipped bit", badCrc, WSerialFrame::eBadCrc, 0xC019},
        {"flipped bit in 8q+1 units", badCrcOfNineUnits(), WSerialFrame::eBadCrc,
         WSerialFrame::crc16(kFive.data(), kFive.size())},
        {"units missing", {0x80, 0x03, 0x40, 0x00}, WSerialFrame::eBadLength, 0},
        {"units extra", {0x80, 0x02, 0x00, 0x40, 0x00}, WSerialFrame::eBadLength, 0},
        {"CRC flag on one byte", {0xC0, 0x02, 0x00, 0x40}, WSerialFrame::eBadLength, 0},
        {"CRC flag on a lone unit", {0xC0, 0x01, 0x7F}, WSerialFrame::eBadLength, 0},
        {"a unit with bit 7", {0x80, 0x02, 0x80, 0x40}, WSerialFrame::eBadUnit, 0},
        {"no start bit", {0x00, 0x02, 0x00, 0x40}, WSerialFrame::eBadHeader, 0},
        {"count byte with bit 7", {0x80, 0x82, 0x00, 0x40}, WSerialFrame::eBadHeader, 0},
        {"header cut short", {0x80}, WSerialFrame::eBadLength, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output starts with one byte, so each case shows that a failing parse clears it.
        Bytes payload{0xEE};
        uint16_t calculated = 0, received = 0;
        EXPECT_EQ(c.status, WSerialFrame::parse(c.frame.data(), c.frame.size(), payload, calculated, received));
        EXPECT_TRUE(payload.empty());
        if (c.status == WSerialFrame::eBadCrc) {
            EXPECT_EQ(c.received, received);
            EXPECT_NE(calculated, received);
        }
    }
}

// Parse ignores the value of fill bits and treats a unit beyond 8q as carrying nothing, so these
// frames give back their payload.
TEST(WSerialFrame, ParseTakesFillBitsAndLoneUnitsAsThePadSentThem) {
    for (const OddFrame& c : oddFrames()) {
        SCOPED_TRACE(c.what);
        Bytes payload;
        uint16_t calculated = 0, received = 0;
        EXPECT_EQ(WSerialFrame::eOk, WSerialFrame::parse(c.frame.data(), c.frame.size(), payload, calculated, received));
        EXPECT_EQ(c.payload, payload);
    }
    // A lone unit carries no byte of its own: one unit is an empty payload.
    const Bytes oneUnit{0x80, 0x01, 0x7F};
    // Starting non-empty shows that a one-unit frame clears the output rather than leaving it
    // untouched.
    Bytes payload{0xEE};
    uint16_t calculated = 0, received = 0;
    EXPECT_EQ(WSerialFrame::eOk, WSerialFrame::parse(oneUnit.data(), oneUnit.size(), payload, calculated, received));
    EXPECT_TRUE(payload.empty());
}

// ---------------------------------------------------------------------------
// The receive path, fed as the port would

// A link that was never started: no port, no threads.
struct UnopenedLink {
    RecordingListener listener;
    WSerialProtocol link{7, &listener};
};

TEST(WSerialReceive, FindsFramesInAStreamCutAnywhere) {
    const Bytes info{0x08, 'S', 'T', 'U', '-', '4', '3', '0'};
    const Bytes pen{0x30, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67, 0x00, 0x10};
    const Bytes stream = concat({
        {0x11, 0x22},                       // before any start byte
        encode(info, false),                // a report
        {0x05, 0x06, 0x07},                 // after a complete frame: collected, completes nothing
        {0x80, 0x0A, 0x01, 0x02},           // cut short by the next start byte
        encode(withCrc(pen), true),         // a report with its CRC
        encode(withCrc({0x81, 0x00}), true),  // a Command Notification: the link's, not the listener's
        {0x80, 0x00, 0x01, 0x02, 0x03},     // a frame of no units: nothing
    });
    // The stream is fed whole, then one, two and five bytes at a time, so frames are split at many
    // places and reassembly across calls is exercised.
    for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(piece);
        // A fresh link for each split size, so no partial frame carries over between runs.
        UnopenedLink l;
        EXPECT_FALSE(l.link.isOpen());
        for (size_t at = 0; at < stream.size(); at += piece)
            l.link.received(stream.data() + at, static_cast<uint32_t>(std::min(piece, stream.size() - at)));
        EXPECT_EQ((std::vector<Bytes>{info, pen}), l.listener.messages());
    }
}

// Each malformed frame is logged and dropped, and the good frame right behind it must still
// arrive.
TEST(WSerialReceive, MalformedFramesAreDroppedAndTheNextOneCounts) {
    Bytes badCrc = encode(withCrc({0x03, 0x00, 0x00, 0x00}), true);
    badCrc[4] ^= 0x02;
    const Bytes good{0x03, 0x01, 0x00, 0x00};
    struct Case {
        const char* what;
        Bytes frame;
        const char* logged;
    } cases[] = {
        {"bad CRC", badCrc, "received(): CRC error in data, calculated 0x"},
        {"bad CRC over 8q+1 units", badCrcOfNineUnits(), "received(): CRC error in data, calculated 0x"},
        {"CRC flag without room for it", {0xC0, 0x02, 0x00, 0x40},
         "received(): dropped a malformed frame (bad length), 2 units"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(2);
        UnopenedLink l;
        const Bytes stream = concat({c.frame, encode(good, false)});
        l.link.received(stream.data(), static_cast<uint32_t>(stream.size()));
        EXPECT_EQ((std::vector<Bytes>{good}), l.listener.messages());
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
}

// A notification belongs to the link; with result code 2 it is logged by name and never reaches
// the listener.
TEST(WSerialReceive, ANotificationWithAnErrorIsLoggedByName) {
    LogCapture log(2);
    UnopenedLink l;
    const Bytes frame = encode({0x81, 0x02}, false);
    l.link.received(frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_TRUE(l.listener.messages().empty());
    EXPECT_TRUE(log.contains("received(): Received Command Notification, result code 0x2, wrong state")) << log.text();
}

// ---------------------------------------------------------------------------
// The link against the simulated pad

// A simulated pad on its own terminal, reachable at /dev/ttyS<port>.
struct SerialPadAt {
    // node is declared after line, so line and its terminal exist before node is built from
    // terminalPath().
    explicit SerialPadAt(int port, const std::string& model = "STU-430", SimSerialPad::Options options = {})
        : line(SimPad::create(model), options), node("/dev/ttyS" + std::to_string(port), line.terminalPath()) {}
    SimPad& model() { return line.pad(); }

    SimSerialPad line;
    SerialNode node;
};

class WSerialLink : public ::testing::Test {
protected:
    // Skips rather than fails when the serial nodes cannot be provided, and gives the reason.
    void SetUp() override {
        const std::string why = SerialNode::unavailableReason();
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    // The link's own frames, line actions excluded (they put nothing on the wire).
    static size_t setsOf(SimPad& pad, uint8_t id) { return pad.sets(id).size(); }
};

const Bytes kClear{0x20, 0x00};

TEST_F(WSerialLink, OpensThePortAndCarriesRequestsAndAnswers) {
    LogCapture log(2);
    SerialPadAt pad(21);
    RecordingListener listener;
    WSerialProtocol link(21, &listener);
    link.start();
    ASSERT_TRUE(link.isOpen());
    std::string name;
    EXPECT_EQ(0, link.getDeviceName(name));
    EXPECT_EQ("/dev/ttyS21", name);
    EXPECT_EQ(WProtocol::eProtocolSerial, link.getProtocolType());
    EXPECT_FALSE(link.isBulkSupported());

    // A read: the report comes back to the listener.
    const Bytes read{0x80, 0x08};
    // The read carries IsGetFeature and goes out without CRC, and the pad's answer for report 0x08
    // reaches the listener unchanged.
    link.sendMessage(read.data(), 2, WQXTransmitMessage::IsGetFeature);
    ASSERT_TRUE(listener.waitMessages(1, kDeadline));
    const simpad::Reply info = pad.model().get(0x08, 4096);
    EXPECT_EQ(info.data, listener.messages()[0]);
    EXPECT_EQ(encode(read, false), pad.line.frames()[0]);

    // A write that waits for the answer, with and without its CRC.
    link.sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer);
    // With Crc16 set the link appends the CRC itself: the confirmed command gains 0x19 0xC0, and
    // the third frame equals the table's CRC frame.
    link.sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer | WQXTransmitMessage::Crc16);
    ASSERT_TRUE(listener.waitConfirmed(2, kDeadline));
    EXPECT_EQ((std::vector<Bytes>{kClear, {0x20, 0x00, 0x19, 0xC0}}), listener.confirmed());
    EXPECT_EQ(2u, pad.model().settings().clears);
    const std::vector<Bytes> frames = pad.line.frames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ((Bytes{0xC0, 0x05, 0x10, 0x00, 0x03, 0x1C, 0x00}), frames[2]);

    // A read request without its flag is still a read.
    const Bytes caps{0x80, 0x09};
    // Flags 0 on a 0x80 command: the link warns but still treats it as a read and delivers report
    // 0x09.
    link.sendMessage(caps.data(), 2, 0);
    ASSERT_TRUE(listener.waitMessages(2, kDeadline));
    EXPECT_EQ(0x09, listener.messages()[1][0]);
    EXPECT_TRUE(log.contains("sendMessage(): Command 0x80, 0x9 should have IsGetFeature set")) << log.text();
}

// Result code 3 makes the link send again, up to three frames in all, as the refused-every-time
// case shows; any other code ends the exchange as answered after one frame.
TEST_F(WSerialLink, ResultCodeThreeSendsTheCommandAgainAtMostThreeTimes) {
    struct Case {
        const char* what;
        int refusals;
        uint8_t code;
        size_t frames;
        bool ok;
    } cases[] = {
        {"one refusal", 1, 0x03, 2, true},
        {"two refusals", 2, 0x03, 3, true},
        {"refused every time", SimPad::kForever, 0x03, 3, false},
        {"another code is an answer", SimPad::kForever, 0x01, 1, true},
    };
    int port = 22;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // port++ gives each case its own pad and node; the link below uses the port just taken.
        SerialPadAt pad(port++);
        pad.line.setRefusalCode(c.code);
        pad.model().stall(0x20, c.refusals);
        RecordingListener listener;
        {
            WSerialProtocol link(port - 1, &listener);
            link.start();
            ASSERT_TRUE(link.isOpen());
            link.sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer);
            ASSERT_TRUE(listener.waitConfirmed(1, kDeadline));
        }
        EXPECT_EQ(c.frames, setsOf(pad.model(), 0x20));
        EXPECT_EQ(c.ok ? kClear : Bytes{0x20}, listener.confirmed()[0]);
    }
}

TEST_F(WSerialLink, ASilentPadCostsOneTimeOutAndIsReportedAsAFailure) {
    LogCapture log(3);
    SerialPadAt pad(26);
    pad.model().silence(0x20);
    RecordingListener listener;
    listener.m_timeout = 100;
    WSerialProtocol link(26, &listener);
    link.start();
    ASSERT_TRUE(link.isOpen());
    link.sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(listener.waitConfirmed(1, kDeadline));
    // A timeout with no notification confirms the command as failed, keeping only its first byte.
    EXPECT_EQ(Bytes{0x20}, listener.confirmed()[0]);
    // Not sent again: only a refusal asks for that.
    EXPECT_EQ(1u, setsOf(pad.model(), 0x20));
    EXPECT_TRUE(log.contains("processMessage(): Waited for Command Notification(0x20), result timeout")) << log.text();
    EXPECT_TRUE(log.contains("WSerialProtocol::processMessage(): could not send command - 5 bytes:")) << log.text();
}

TEST_F(WSerialLink, WithoutATimeOutTheCommandWaitsForItsNotification) {
    SerialPadAt pad(27);
    // One notification is held back; with timeout 0 the link waits without limit until the test
    // sends the notification itself, then confirms the whole command.
    pad.model().silence(0x20, 1);
    RecordingListener listener;
    listener.m_timeout = 0;
    WSerialProtocol link(27, &listener);
    link.start();
    ASSERT_TRUE(link.isOpen());
    link.sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(pad.line.waitFrames(1, kDeadline));
    // 300 ms without a confirmation shows the link is still waiting rather than giving up.
    EXPECT_FALSE(listener.waitConfirmed(1, milliseconds(300)));
    pad.line.sendFrame({0x81, 0x00}, true);
    ASSERT_TRUE(listener.waitConfirmed(1, kDeadline));
    EXPECT_EQ(kClear, listener.confirmed()[0]);
}

// Pen reports the pad pushes unasked reach the listener in order, each matching the pad's own
// report encoding.
TEST_F(WSerialLink, PenDataArriveUnasked) {
    SerialPadAt pad(28, "STU-540", SimSerialPad::Options{false, 0x03});
    RecordingListener listener;
    WSerialProtocol link(28, &listener);
    link.start();
    ASSERT_TRUE(link.isOpen());
    simpad::PenSample sample;
    sample.x = 0x1234;
    sample.y = 0x0567;
    sample.pressure = 0x123;
    pad.model().pushPen(0x30, sample);
    pad.model().pushPen(0x01, sample);
    ASSERT_TRUE(listener.waitMessages(2, kDeadline));
    EXPECT_EQ(simpad::penReport(0x30, sample), listener.messages()[0]);
    EXPECT_EQ(simpad::penReport(0x01, sample), listener.messages()[1]);
}

TEST_F(WSerialLink, FramesPaddedWithOnesOrWithALoneUnitAreHeard) {
    SerialPadAt pad(32, "STU-540");
    RecordingListener listener;
    WSerialProtocol link(32, &listener);
    link.start();
    ASSERT_TRUE(link.isOpen());
    size_t heard = 0;
    for (const OddFrame& c : oddFrames()) {
        SCOPED_TRACE(c.what);
        // Raw frames bypass the pad's encoder, so the odd framings reach the link exactly as
        // built.
        pad.line.sendRaw(c.frame);
        ASSERT_TRUE(listener.waitMessages(++heard, kDeadline));
        EXPECT_EQ(c.payload, listener.messages().back());
    }
}

// All 20 writes need no answer; destroying the link at the end of the scope still sends every
// queued one first.
TEST_F(WSerialLink, ClosingSendsEverythingThatWasQueued) {
    SerialPadAt pad(29);
    RecordingListener listener;
    {
        WSerialProtocol link(29, &listener);
        link.start();
        ASSERT_TRUE(link.isOpen());
        for (int i = 0; i < 20; ++i)
            link.sendMessage(kClear.data(), 2, 0);
    }
    ASSERT_TRUE(pad.line.waitFrames(20, kDeadline));
    EXPECT_EQ(20u, pad.model().settings().clears);
}

TEST_F(WSerialLink, AHungUpLineAndARefusedFrameFailWithinTheTimeOut) {
    SerialPadAt pad(30);
    RecordingListener listener;
    listener.m_timeout = 100;
    WSerialProtocol link(30, &listener);
    link.start();
    ASSERT_TRUE(link.isOpen());
    // Too long for the unit count: queued without wire data, confirmed as failed.
    const Bytes huge(WSerialFrame::MaxPayload + 1, 0x26);
    link.sendMessage(huge.data(), static_cast<uint32_t>(huge.size()), WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(listener.waitConfirmed(1, kDeadline));
    EXPECT_EQ(Bytes{0x26}, listener.confirmed()[0]);
    EXPECT_TRUE(pad.line.bytes().empty());

    // After hangUp the write gets no answer and is confirmed as failed within the 100 ms timeout.
    pad.line.hangUp();
    link.sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(listener.waitConfirmed(2, kDeadline));
    EXPECT_EQ(Bytes{0x20}, listener.confirmed()[1]);
}

// A negative ScribotTimeout reaches the link as a huge unsigned time-out; the close of a link
// whose pad never answers a write must still end after the silent-wait limit, not wait for it.
TEST_F(WSerialLink, ClosingPastAnUnansweredWriteEndsAfterTheSilentLimitWhateverTheTimeOut) {
    LogCapture log(2);
    SerialPadAt pad(20);
    pad.model().silence(0x20);
    RecordingListener listener;
    // -1 becomes 0xFFFFFFFF, the largest time-out a uint32_t can hold.
    listener.m_timeout = static_cast<uint32_t>(-1);
    auto link = std::make_unique<WSerialProtocol>(20, &listener);
    link->start();
    ASSERT_TRUE(link->isOpen());
    link->sendMessage(kClear.data(), 2, WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(pad.line.waitFrames(1, kDeadline));

    const auto begin = std::chrono::steady_clock::now();
    // The close runs on another thread, so the test can time it and step in if it hangs.
    std::future<void> closed = std::async(std::launch::async, [&] { link.reset(); });
    // The silent-wait limit plus five seconds of slack.
    const milliseconds bound(WProtocolListener::kSilentWaitLimitMs + 5000);
    const bool ended = closed.wait_for(bound) == std::future_status::ready;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
    // Without this answer a hung close would never return, and closed.get() would hang the test.
    if (!ended)
        pad.line.sendFrame({0x81, 0x00}, true);  // answer after all, so that the close can end
    closed.get();
    EXPECT_TRUE(ended) << "the close still waited after " << bound.count() << " ms";
    EXPECT_LT(elapsed.count(), bound.count());
    EXPECT_TRUE(log.contains("~WSerialProtocol(): some commands are still queued, terminating after timeout"))
        << log.text();
}

TEST_F(WSerialLink, ADeviceSetsItsPadUpOverTheLine) {
    ConfigSandbox sandbox;
    SerialPadAt pad(31, "STU-540");
    const PadConfig config("LcdBrightness = 0\nScribotTimeout = 500\n", nullptr, nullptr);
    {
        WQXDevice device(nullptr, 31, config, 0, nullptr);
        EXPECT_TRUE(device.isValid());
        EXPECT_EQ(500u, device.getTimeout());
        std::string name;
        device.getModelName(name);
        EXPECT_EQ("SCRIBOT STU-540", name);
    }
    const simpad::PadSettings settings = pad.model().settings();
    EXPECT_EQ(0, settings.brightness);
    EXPECT_EQ(3, settings.vectorFormat);  // pen data format 3 on a serial line
    // Every write the device waited for was answered, so none was sent twice.
    EXPECT_EQ(1u, pad.model().sets(0x2B).size());
}

// Port 33 cannot be opened, so start leaves no thread: getDeviceName fails without touching its
// argument, and a message stays queued until flushed.
TEST(WSerialLinkPorts, APortThatCannotBeOpenedLeavesTheLinkClosed) {
    RecordingListener listener;
    WSerialProtocol link(33, &listener);  // beyond the ports the front may open
    link.start();
    EXPECT_FALSE(link.isOpen());
    std::string name = "unchanged";
    EXPECT_EQ(-1, link.getDeviceName(name));
    EXPECT_EQ("unchanged", name);
    // Still taken, never sent.
    link.sendMessage(kClear.data(), 2, 0);
    EXPECT_EQ(1u, link.getQueueSize());
    link.flushQueue();
    EXPECT_EQ(0u, link.getQueueSize());
}

}  // namespace
