// The TCP link: its packet codec by tables, the whole link against the
// simulated pad on loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transport/LogCapture.h"
#include "RecordingListener.h"
#include "device/WTcpPacket.h"
#include "device/WTcpProtocol.h"
#include "device/WTcpReceiver.h"
#include "device/WQXDevice.h"
#include "support/SimPadExchange.h"
#include "support/ClosedPort.h"
#include "support/ReplyForms.h"
#include "support/SimTcpPad.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::SimPad;
using simpad::SimTcpPad;
using testsupport::ClosedPort;
using transport_test::LogCapture;
using std::chrono::milliseconds;

const milliseconds kDeadline(10000);

// ---------------------------------------------------------------------------
// Command packets

struct BuildCase {
    const char* name;
    Bytes command;
    uint32_t flags;
    bool ok;
    Bytes packet;
    uint32_t flagsAfter;
};

TEST(WTcpPacket, BuildsTheSetupPacketOfEveryCommand) {
    Bytes big(0x10000, 0x26);
    Bytes largest(0xFFFF, 0x26);
    Bytes largestPacket{0x21, 0x09, 0x26, 0x03, 0x00, 0x00, 0xFF, 0xFF};
    largestPacket.insert(largestPacket.end(), largest.begin(), largest.end());
    const BuildCase cases[] = {
        {"write", {0x20, 0x00}, 0x02, true, {0x21, 0x09, 0x20, 0x03, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00}, 0x02},
        {"read", {0x80, 0x03}, 0x04, true, {0xA1, 0x01, 0x03, 0x03, 0x00, 0x00, 0x12, 0x00}, 0x04},
        {"read without flag", {0x80, 0x09}, 0x02, true, {0xA1, 0x01, 0x09, 0x03, 0x00, 0x00, 0x12, 0x00}, 0x06},
        {"long read", {0x80, 0x40, 0x03, 0x00}, 0x04, true, {0xA1, 0x01, 0x40, 0x03, 0x00}, 0x04},
        // The read flag, not the first byte, makes a read.
        {"status request by the flag", {0x50, 0x00, 0x00, 0x00}, 0x04, true,
         {0xA1, 0x01, 0x50, 0x03, 0x00, 0x00, 0x12, 0x00}, 0x04},
        {"read of one byte by the flag", {0x03}, 0x06, true, {0xA1, 0x01, 0x03, 0x03, 0x00, 0x00, 0x12, 0x00}, 0x06},
        {"the same bytes without the flag are a write", {0x50, 0x00}, 0x02, true,
         {0x21, 0x09, 0x50, 0x03, 0x00, 0x00, 0x02, 0x00, 0x50, 0x00}, 0x02},
        {"largest write", largest, 0, true, largestPacket, 0},
        {"too long", big, 0, false, {}, 0},
        {"empty", {}, 0x02, false, {}, 0x02},
        {"read without id", {0x80}, 0x04, false, {}, 0x04},
    };
    for (const BuildCase& c : cases) {
        uint32_t flags = c.flags;
        Bytes packet{0xEE};
        EXPECT_EQ(WTcpPacket::build(c.command.data(), static_cast<uint32_t>(c.command.size()), flags, packet), c.ok)
            << c.name;
        EXPECT_EQ(packet, c.packet) << c.name;
        EXPECT_EQ(flags, c.flagsAfter) << c.name;
    }
}

TEST(WTcpPacket, ReadWithoutFlagIsLogged) {
    LogCapture log(2);
    uint32_t flags = 0;
    Bytes packet;
    const uint8_t read[] = {0x80, 0x09};
    ASSERT_TRUE(WTcpPacket::build(read, 2, flags, packet));
    EXPECT_TRUE(log.contains("sendMessage(): Command 0x80, 0x9 should have IsGetFeature set\n"));
}

// ---------------------------------------------------------------------------
// Receive path: the link's own receiver, fed as the worker feeds it, with the
// command in flight published and withdrawn as the transmit thread does.

using Event = std::pair<char, Bytes>;  // 'A' answered, 'N' refused, 'D' delivered

class Recorder : public RecordingListener, public WTcpReceiver::Answers {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        events.emplace_back('D', Bytes(data, data + length));
        return RecordingListener::processMessage(data, length);
    }
    void answer(State state) override {
        if (state != eNone)
            events.emplace_back(state == eRefused ? 'N' : 'A', Bytes{});
    }
    std::vector<Event> events;
};

Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A report of `length` bytes with id `id`; its body is full of ACK, NAK and pen-data ids,
// which must never be taken for messages of their own.
Bytes report(uint8_t id, size_t length, uint8_t seed = 0) {
    static const uint8_t body[] = {0x06, 0x15, 0x01, 0x10, 0x30, 0x31, 0x33, 0x34};
    Bytes r(length);
    r[0] = id;
    for (size_t i = 1; i < length; ++i)
        r[i] = body[(i + seed) % sizeof body];
    return r;
}

// A pen report whose body starts no message: behind the shorter form of a reply, it cannot
// pass for the rest of the longer one.
Bytes plainPen(uint8_t id, size_t length) {
    Bytes r(length, 0xC5);
    r[0] = id;
    return r;
}

// The information report of a model as the simulated pad sends it.
Bytes infoOf(const char* model) { return SimPad::create(model)->get(0x08, 4096).data; }
Bytes capsOf(const char* model) { return SimPad::create(model)->get(0x09, 4096).data; }

Event answered() { return {'A', {}}; }
Event refused() { return {'N', {}}; }
Event delivered(const Bytes& b) { return {'D', b}; }

const Bytes kAck{0x06, 0x00, 0x00, 0x00};
const Bytes kNak{0x15, 0x00, 0x00, 0x00};
// The UID reply of issue reports: its body holds the pen-data id 0x10.
const Bytes kUid{0x0A, 0xA2, 0x00, 0x10, 0x00};

// One step of a scenario: the transmit thread publishes ('r' a read of `id`, 'w' a write)
// or withdraws ('x') its command, or the pad's bytes arrive ('b').
struct Step {
    char what;
    uint8_t id;
    Bytes bytes;
    std::vector<size_t> noCut;  // offsets where no piece may end (a shorter form ends there)
};
Step read(uint8_t id) { return {'r', id, {}, {}}; }
Step write() { return {'w', 0x20, {}, {}}; }
Step withdraw() { return {'x', 0, {}, {}}; }
Step bytes(Bytes b) { return {'b', 0, std::move(b), {}}; }
// Messages sent back to back as one write.
Step messages(const std::vector<Bytes>& sent) { return {'b', 0, cat(std::vector<Bytes>(sent)), replyforms::formEnds(sent)}; }

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<Event> events;
    bool anyCut;  // false: a message of no known length, which ends with its piece
};

std::vector<Scenario> scenarios() {
    const Bytes pen01 = report(0x01, 7), pen30 = report(0x30, 9), pen34 = report(0x34, 11);
    const Bytes pen10 = report(0x10, 17), pen33 = report(0x33, 17), pen31 = report(0x31, 21);
    // Behind a reply of two forms.
    const Bytes plain01 = plainPen(0x01, 7), plain30 = plainPen(0x30, 9), plain34 = plainPen(0x34, 11);
    const Bytes plain10 = plainPen(0x10, 17), plain31 = plainPen(0x31, 21);
    const Bytes info540 = infoOf("STU-540"), caps540 = capsOf("STU-540");
    const Bytes info300 = infoOf("STU-300"), caps300 = capsOf("STU-300");
    const Bytes info500 = infoOf("STU-500"), caps500 = capsOf("STU-500");
    const Bytes status{0x03, 0x02, 0x00, 0x10, 0x00};
    const Bytes crypto = report(0x40, 68), encryption = report(0x50, 17);
    Bytes strangeInfo = info540;
    strangeInfo[1] = 'X';
    // The rest of a reply whose first 10 bytes came before: the capabilities' shorter form ends
    // after its first byte.
    Step restOfCaps = messages({Bytes(caps540.begin() + 10, caps540.end()), caps540});
    restOfCaps.noCut.push_back(1);
    return {
        {"ACK answers a write, NAK refuses it", {write(), bytes(kAck), write(), bytes(kNak)}, {answered(), refused()},
         true},
        {"pen reports of every id back to back answer nothing",
         {write(), bytes(cat({pen01, pen30, pen34, pen10, pen33, pen31}))},
         {delivered(pen01), delivered(pen30), delivered(pen34), delivered(pen10), delivered(pen33),
          delivered(pen31)},
         true},
        {"a reply with pen ids in its body answers its read, pens around it",
         {read(0x0A), messages({pen30, kUid, pen01})},
         {delivered(pen30), answered(), delivered(kUid), delivered(pen01)}, true},
        {"late reply skipped whole, then an ACK and a pen report",
         {write(), messages({kUid, status, kAck, pen10})}, {answered(), delivered(pen10)}, true},
        {"duplicate reply skipped whole",
         {read(0x03), messages({status, status}), withdraw(), write(), messages({status, kAck, pen30})},
         {answered(), delivered(status), answered(), delivered(pen30)}, true},
        {"the rest of a resent read completes it; the resent answer is skipped",
         {read(0x08), messages({info540}), withdraw(), read(0x09), bytes(Bytes(caps540.begin(), caps540.begin() + 10)),
          read(0x09), restOfCaps, withdraw(), write(),
          messages({kAck, pen10})},
         {answered(), delivered(info540), answered(), delivered(caps540), answered(), delivered(pen10)}, true},
        {"ACK and reply of a read in one piece",
         {read(0x03), messages({kAck, status, pen01})}, {answered(), delivered(status), delivered(pen01)}, true},
        {"a reply owed after an ACK still arrives once the next command is out",
         {read(0x50), bytes(kAck), withdraw(), write(), messages({encryption, kAck}), withdraw(), read(0x40),
          bytes(crypto)},
         {answered(), delivered(encryption), answered(), answered(), delivered(crypto)}, true},
        {"short forms of an STU-300 packed with pen reports",
         {read(0x08), messages({info300, plain01, plain30}), withdraw(), read(0x09),
          messages({caps300, plain34, kNak})},
         {answered(), delivered(info300), delivered(plain01), delivered(plain30), answered(), delivered(caps300),
          delivered(plain34)},
         true},
        {"short forms of an STU-500 packed with pen reports",
         {read(0x08), messages({info500, plain10}), withdraw(), read(0x09), messages({caps500, plain31}), withdraw(),
          write(), bytes(kAck)},
         {answered(), delivered(info500), delivered(plain10), answered(), delivered(caps500), delivered(plain31),
          answered()},
         true},
        {"capabilities before any information report end at their own length",
         {read(0x09), messages({caps540, pen01})}, {answered(), delivered(caps540), delivered(pen01)}, true},
        {"an information report of a name no model has ends at its own length",
         {read(0x08), messages({strangeInfo, kAck})}, {answered(), delivered(strangeInfo)}, true},
        {"bytes of no known message take their piece, answering nothing",
         {write(), bytes(cat({{0x77, 0x06}, kAck})), bytes(kAck)}, {answered()}, false},
    };
}

// Plays one scenario, each byte step cut where `cut` says (0: whole).
std::vector<Event> play(const Scenario& c, size_t cut) {
    Recorder recorder;
    WTcpReceiver receiver(&recorder, recorder);
    for (const Step& step : c.steps) {
        switch (step.what) {
        case 'r':
            receiver.publish(true, step.id);
            break;
        case 'w':
            receiver.publish(false, step.id);
            break;
        case 'x':
            receiver.withdraw();
            break;
        default:
            for (size_t at = 0; at < step.bytes.size();) {
                size_t n = cut == 0 ? step.bytes.size() - at : std::min(cut, step.bytes.size() - at);
                while (std::find(step.noCut.begin(), step.noCut.end(), at + n) != step.noCut.end())
                    ++n;
                // Each piece in a block of its own size, so that a read past it is seen by ASan.
                std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
                std::copy(step.bytes.begin() + at, step.bytes.begin() + at + n, piece.get());
                receiver.received(piece.get(), static_cast<uint32_t>(n));
                at += n;
            }
        }
    }
    return recorder.events;
}

TEST(WTcpReceiver, EveryMessageEndsByItsOwnBytesAndAnswersOnlyWhatIsInFlight) {
    for (const Scenario& c : scenarios()) {
        for (size_t cut : {0, 1, 2, 3, 5, 7, 13}) {
            if (cut != 0 && !c.anyCut)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(cut));
            EXPECT_EQ(play(c, cut), c.events);
        }
    }
}

TEST(WTcpReceiver, AnUnawaitedReplyIsSkippedWithOneLogLine) {
    LogCapture log(2);
    Recorder recorder;
    WTcpReceiver receiver(&recorder, recorder);
    const Bytes piece = cat({kUid, kAck});
    receiver.received(piece.data(), static_cast<uint32_t>(piece.size()));
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(log.contains("received(): skipped a reply to 0x0a (5 bytes) that no read in flight awaits\n"))
        << log.text();
    const std::string text = log.text();
    EXPECT_EQ(text.find("skipped"), text.rfind("skipped")) << text;
}

TEST(WTcpReceiver, ALostConnectionDropsThePartialMessageAndTheRepliesOwed) {
    Recorder recorder;
    WTcpReceiver receiver(&recorder, recorder);
    receiver.publish(true, 0x03);
    receiver.received(kAck.data(), 4);
    const Bytes pen = report(0x10, 17);
    receiver.received(pen.data(), 5);
    EXPECT_EQ(receiver.connectionChanged(), 5u);
    EXPECT_EQ(receiver.connectionChanged(), 0u);
    const Bytes status{0x03, 0x00, 0x00, 0x00, 0x00};
    receiver.received(cat({status, pen}).data(), 22);
    EXPECT_EQ(recorder.events, (std::vector<Event>{answered(), delivered(pen)}));
}

// ---------------------------------------------------------------------------
// The link against the simulated pad

class TcpListener : public RecordingListener {
public:
    void getStatus() override { ++statusRequests; }
    std::atomic<int> statusRequests{0};
};

const Bytes kReadCaps{0x80, 0x09};
const Bytes kClear{0x20, 0x00};
constexpr uint32_t kConfirm = WQXTransmitMessage::WaitForAnswer;
constexpr uint32_t kRead = WQXTransmitMessage::IsGetFeature | WQXTransmitMessage::WaitForAnswer;

class WTcpProtocolPad : public ::testing::TestWithParam<SimTcpPad::Family> {
protected:
    std::unique_ptr<WTcpProtocol> open() {
        auto link = std::make_unique<WTcpProtocol>(m_server.address(), 2000, &m_listener);
        link->start();
        return link;
    }
    void send(WTcpProtocol& link, const Bytes& command, uint32_t flags) {
        link.sendMessage(command.data(), static_cast<uint32_t>(command.size()), flags);
    }

    std::shared_ptr<SimPad> m_pad = SimPad::create("STU-540");
    SimTcpPad m_server{m_pad, GetParam()};
    TcpListener m_listener;
};

TEST_P(WTcpProtocolPad, ReadsAReportAndConfirmsIt) {
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    EXPECT_TRUE(link->hasTransmitThread());
    EXPECT_EQ(link->getProtocolType(), static_cast<int>(WProtocol::eProtocolTcp));
    EXPECT_FALSE(link->isBulkSupported());
    std::string name;
    EXPECT_EQ(link->getDeviceName(name), 0);
    EXPECT_EQ(name, GetParam() == SimTcpPad::Family::IPv6 ? "0:0:0:0:0:0:0:1" : "127.0.0.1");

    send(*link, kReadCaps, kRead);
    ASSERT_TRUE(m_listener.waitConfirmed(1));
    EXPECT_EQ(m_listener.confirmed(), std::vector<Bytes>{kReadCaps});
    // The reply answers the message in flight before it reaches the listener.
    ASSERT_TRUE(m_listener.waitMessages(1));
    ASSERT_EQ(m_listener.messages().size(), 1u);
    EXPECT_EQ(m_listener.messages()[0].at(0), 0x09);
    EXPECT_EQ(m_listener.messages()[0].size(), 17u);
    EXPECT_EQ(m_server.packets(), (std::vector<Bytes>{{0xA1, 0x01, 0x09, 0x03, 0x00, 0x00, 0x12, 0x00}}));
}

TEST_P(WTcpProtocolPad, WriteIsAcknowledgedAndPenDataArriveUnasked) {
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    send(*link, kClear, kConfirm);
    ASSERT_TRUE(m_listener.waitConfirmed(1));
    EXPECT_EQ(m_listener.confirmed(), std::vector<Bytes>{kClear});
    EXPECT_TRUE(m_listener.messages().empty());  // the ACK is the link's own
    EXPECT_EQ(m_server.packets(),
              (std::vector<Bytes>{{0x21, 0x09, 0x20, 0x03, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00}}));
    EXPECT_EQ(m_pad->settings().clears, 1u);

    simpad::PenSample sample;
    sample.x = 0x1234;
    sample.pressure = 0x123;
    m_pad->pushPen(0x30, sample);
    ASSERT_TRUE(m_listener.waitMessages(1));
    EXPECT_EQ(m_listener.messages()[0], simpad::penReport(0x30, sample));
}

TEST_P(WTcpProtocolPad, EveryCutOfEveryAnswerAndReportArrivesWholeOnce) {
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    const Bytes readUid{0x80, 0x0A}, readKey{0x80, 0x14};
    const Bytes uid = m_pad->get(0x0A, 4096).data;
    const Bytes key = m_pad->get(0x14, 4096).data;
    // Pen reports as long as any, with ACK and NAK ids inside.
    const Bytes pen = report(0x31, 21);

    std::vector<std::vector<size_t>> cutsList{{1}};
    for (size_t k = 1; k < pen.size(); ++k)
        cutsList.push_back({k, SimTcpPad::kRest});
    std::vector<Bytes> commands, reports;
    for (const std::vector<size_t>& cuts : cutsList) {
        SCOPED_TRACE("first piece " + std::to_string(cuts[0]));
        m_server.cutWrites(cuts);
        send(*link, kClear, kConfirm);
        send(*link, readUid, kRead);
        send(*link, readKey, kRead);
        commands.insert(commands.end(), {kClear, readUid, readKey});
        ASSERT_TRUE(m_listener.waitConfirmed(commands.size(), kDeadline));
        m_server.sendRaw(pen);
        reports.insert(reports.end(), {uid, key, pen});
        ASSERT_TRUE(m_listener.waitMessages(reports.size(), kDeadline));
    }
    // Each command answered at its first attempt, each report once and nothing more.
    EXPECT_EQ(m_listener.confirmed(), commands);
    EXPECT_EQ(m_server.packets().size(), commands.size());
    EXPECT_EQ(m_listener.messages(), reports);
}

TEST_P(WTcpProtocolPad, ReportsCoalescedIntoOneWriteArriveOnceAndAnswerNothing) {
    // 17-byte reports, as the pad sends encrypted pen data; and a mix of every pen id, so that
    // the 1024-byte reads of the link cut reports at many offsets.
    std::vector<Bytes> even, mixed;
    const std::pair<uint8_t, size_t> ids[] = {{0x01, 7}, {0x30, 9}, {0x34, 11}, {0x10, 17}, {0x33, 17}, {0x31, 21}};
    for (int i = 0; i < 100; ++i) {
        even.push_back(report(0x10, 17, static_cast<uint8_t>(i)));
        mixed.push_back(report(ids[i % 6].first, ids[i % 6].second, static_cast<uint8_t>(i)));
    }
    m_listener.m_timeout = 30;
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    // The write is never acknowledged: nothing in the burst may pass for its answer.
    m_pad->silence(0x20);
    std::vector<Bytes> all;
    for (const std::vector<Bytes>* burst : {&even, &mixed}) {
        send(*link, kClear, kConfirm);
        Bytes bytes;
        for (const Bytes& r : *burst)
            bytes.insert(bytes.end(), r.begin(), r.end());
        m_server.sendRaw(bytes);
        all.insert(all.end(), burst->begin(), burst->end());
        ASSERT_TRUE(m_listener.waitMessages(all.size(), kDeadline));
        ASSERT_TRUE(m_listener.waitConfirmed(all.size() / 100, kDeadline));
    }
    EXPECT_EQ(m_listener.messages(), all);
    EXPECT_EQ(m_listener.confirmed(), (std::vector<Bytes>{{0x20}, {0x20}}));  // both failed
    EXPECT_EQ(m_server.packets().size(), 6u);                               // three attempts each
}

TEST_P(WTcpProtocolPad, ALostConnectionDropsThePartialReport) {
    LogCapture log(2);
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    ASSERT_TRUE(m_server.waitConnections(1, kDeadline));
    const Bytes pen = report(0x10, 17);
    m_server.sendRaw(Bytes(pen.begin(), pen.begin() + 5));
    m_server.closeConnection();
    ASSERT_TRUE(m_server.waitConnections(2, kDeadline));
    const Bytes whole = report(0x30, 9);
    m_server.sendRaw(whole);
    ASSERT_TRUE(m_listener.waitMessages(1, kDeadline));
    EXPECT_EQ(m_listener.messages(), std::vector<Bytes>{whole});
    EXPECT_TRUE(log.contains("Connection state Disconnected, dropped 5 bytes of a partial message\n")) << log.text();
}

TEST_P(WTcpProtocolPad, NakIsSentAgainAtOnceAtMostThreeTimes) {
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    m_pad->stall(0x20, 1);
    send(*link, kClear, kConfirm);
    ASSERT_TRUE(m_listener.waitConfirmed(1));
    EXPECT_EQ(m_listener.confirmed().back(), kClear);
    EXPECT_EQ(m_server.packets().size(), 2u);

    m_pad->stall(0x20);
    send(*link, kClear, kConfirm);
    ASSERT_TRUE(m_listener.waitConfirmed(2));
    EXPECT_EQ(m_listener.confirmed().back(), Bytes{0x20});  // failed: length 1
    EXPECT_EQ(m_server.packets().size(), 5u);
}

TEST_P(WTcpProtocolPad, SilentPadFailsAfterThreeBoundedWaits) {
    LogCapture log(2);
    m_listener.m_timeout = 30;
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    m_pad->silence(SimPad::kAllReports);
    send(*link, kReadCaps, kRead);
    ASSERT_TRUE(m_listener.waitConfirmed(1));
    EXPECT_EQ(m_listener.confirmed(), std::vector<Bytes>{{0x80}});
    ASSERT_TRUE(m_server.waitPackets(3, kDeadline));
    EXPECT_EQ(m_server.packets().size(), 3u);
    EXPECT_TRUE(log.contains("): transmit msg results in timeout after "));

    // The next message gets its own three attempts.
    m_pad->clearFaults();
    send(*link, kClear, kConfirm);
    ASSERT_TRUE(m_listener.waitConfirmed(2));
    EXPECT_EQ(m_listener.confirmed().back(), kClear);
}

TEST_P(WTcpProtocolPad, PeerCloseThenTheNextCommandUsesTheNewConnection) {
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    // The kernel completes a connect before the pad has accepted it.
    ASSERT_TRUE(m_server.waitConnections(1, kDeadline));
    m_server.closeConnection();
    ASSERT_TRUE(m_server.waitConnections(2, kDeadline));
    send(*link, kReadCaps, kRead);
    ASSERT_TRUE(m_listener.waitConfirmed(1));
    EXPECT_EQ(m_listener.confirmed(), std::vector<Bytes>{kReadCaps});
}

TEST_P(WTcpProtocolPad, EndlessWaitEndsWithTheLink) {
    m_listener.m_timeout = 0;  // waits without limit
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    m_pad->silence(SimPad::kAllReports);
    send(*link, kClear, kConfirm);
    send(*link, kClear, kConfirm);
    ASSERT_TRUE(m_server.waitPackets(1, kDeadline));
    link.reset();
    // The message in flight is given up; the one behind it is discarded.
    EXPECT_LE(m_listener.confirmed().size(), 1u);
}

TEST_P(WTcpProtocolPad, AliveAsksForAStatusRequest) {
    LogCapture log(3);
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    link->statusChanged(CTcpIp::Alive);
    EXPECT_EQ(m_listener.statusRequests.load(), 1);
    EXPECT_TRUE(log.contains("statusChanged(): Requesting Alive-Package getStatus()\n"));
}

TEST_P(WTcpProtocolPad, StopWhileConnecting) {
    m_server.pauseAccept(true);
    auto link = std::make_unique<WTcpProtocol>(m_server.address(), 120000, &m_listener);
    EXPECT_EQ(link->getState(), static_cast<uint32_t>(CTcpIp::Waiting));
    const auto begin = std::chrono::steady_clock::now();
    link.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Loopback, WTcpProtocolPad,
                         ::testing::Values(SimTcpPad::Family::IPv4, SimTcpPad::Family::IPv6),
                         [](const ::testing::TestParamInfo<SimTcpPad::Family>& info) {
                             return info.param == SimTcpPad::Family::IPv6 ? "IPv6" : "IPv4";
                         });

// ---------------------------------------------------------------------------
// The link against a loopback peer that plays the pad's side with hostile
// timing: pauses inside replies, answers nobody waits for, several messages
// in one piece.

// A link to a simulated pad of one model.
struct LinkRig {
    LinkRig(const char* model, SimTcpPad::Family family) : pad(SimPad::create(model)), server(pad, family) {
        listener.m_timeout = 2000;
        link = std::make_unique<WTcpProtocol>(server.address(), 2000, &listener);
        link->start();
    }
    void send(const Bytes& command, uint32_t flags) {
        link->sendMessage(command.data(), static_cast<uint32_t>(command.size()), flags);
    }
    // Sends a command the pad leaves unanswered and, once it is out, the bytes that stand for
    // the pad's answer, as one piece.
    void sendAnsweredBy(const Bytes& command, uint32_t flags, const Bytes& answer) {
        const size_t before = server.packets().size();
        send(command, flags);
        ASSERT_TRUE(server.waitPackets(before + 1, kDeadline));
        server.sendRaw(answer);
    }

    std::shared_ptr<SimPad> pad;
    SimTcpPad server;
    TcpListener listener;
    std::unique_ptr<WTcpProtocol> link;  // last: goes first
};

class WTcpLinkScenario : public ::testing::TestWithParam<SimTcpPad::Family> {};

const uint8_t kReads[] = {0x03, 0x09, 0x0A, 0x0B, 0x14, 0x1A, 0x1B, 0x21, 0x22, 0x28, 0x29, 0x2A, 0x2B, 0x32};

TEST_P(WTcpLinkScenario, RepliesThatPauseInsideArriveWhole) {
    for (const char* model : {"STU-540", "STU-300"}) {
        for (int pauseMs : {30, 100}) {
            SCOPED_TRACE(std::string(model) + ", pause " + std::to_string(pauseMs) + " ms");
            LinkRig rig(model, GetParam());
            ASSERT_TRUE(rig.link->isOpen());
            // Cut after the id and again inside the longest reports, where no form of any ends.
            rig.server.cutWrites({1, 9, SimTcpPad::kRest}, milliseconds(pauseMs));
            std::vector<Bytes> commands{{0x80, 0x08}}, replies{rig.pad->get(0x08, 4096).data};
            for (uint8_t id : kReads) {
                const simpad::Reply reply = rig.pad->get(id, 4096);
                if (reply.fault != simpad::Fault::None)
                    continue;  // a report this model does not know
                commands.push_back({0x80, id});
                replies.push_back(reply.data);
            }
            for (const Bytes& command : commands)
                rig.send(command, kRead);
            ASSERT_TRUE(rig.listener.waitConfirmed(commands.size(), kDeadline));
            ASSERT_TRUE(rig.listener.waitMessages(replies.size(), kDeadline));
            EXPECT_EQ(rig.listener.confirmed(), commands);
            EXPECT_EQ(rig.listener.messages(), replies);
            EXPECT_EQ(rig.server.packets().size(), commands.size());  // each at its first attempt
        }
    }
}

TEST_P(WTcpLinkScenario, RepliesNoReadAwaitsAreSkippedWholeAndTheAckBehindThemCounts) {
    LogCapture log(2);
    LinkRig rig("STU-540", GetParam());
    ASSERT_TRUE(rig.link->isOpen());
    const Bytes readUid{0x80, 0x0A};
    const Bytes pen = report(0x10, 17);
    rig.pad->silence(0x20);
    rig.pad->silence(0x0A);

    // Late: the read was given up before its reply came.
    rig.listener.m_timeout = 30;
    rig.send(readUid, kRead);
    ASSERT_TRUE(rig.listener.waitConfirmed(1, kDeadline));
    rig.listener.m_timeout = 2000;
    rig.sendAnsweredBy(kClear, kConfirm, cat({kUid, kAck, pen}));
    ASSERT_TRUE(rig.listener.waitConfirmed(2, kDeadline));
    ASSERT_TRUE(rig.listener.waitMessages(1, kDeadline));

    // Resent: the first half of the reply answers the first attempt, the rest comes during the
    // second, and then the second attempt's own answer.
    rig.listener.m_timeout = 500;
    rig.sendAnsweredBy(readUid, kRead, Bytes(kUid.begin(), kUid.begin() + 2));
    ASSERT_TRUE(rig.server.waitPackets(rig.server.packets().size() + 1, kDeadline));
    rig.server.sendRaw(cat({Bytes(kUid.begin() + 2, kUid.end()), kUid}));
    ASSERT_TRUE(rig.listener.waitConfirmed(3, kDeadline));
    rig.listener.m_timeout = 2000;
    // Duplicate: the same reply once more, with an ACK and a pen report behind it.
    rig.sendAnsweredBy(kClear, kConfirm, cat({kUid, kAck, pen}));
    ASSERT_TRUE(rig.listener.waitConfirmed(4, kDeadline));
    ASSERT_TRUE(rig.listener.waitMessages(3, kDeadline));

    EXPECT_EQ(rig.listener.confirmed(), (std::vector<Bytes>{{0x80}, kClear, readUid, kClear}));
    EXPECT_EQ(rig.listener.messages(), (std::vector<Bytes>{pen, kUid, pen}));
    EXPECT_TRUE(log.contains("received(): skipped a reply to 0x0a (5 bytes) that no read in flight awaits\n"))
        << log.text();
}

TEST_P(WTcpLinkScenario, AckAndReplyInOnePieceNeverLoseTheReply) {
    LinkRig rig("STU-540", GetParam());
    ASSERT_TRUE(rig.link->isOpen());
    rig.pad->silence(0x03);
    const Bytes status{0x03, 0x02, 0x10, 0x30, 0x00};
    const size_t rounds = 40;
    for (size_t i = 1; i <= rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        rig.sendAnsweredBy({0x80, 0x03}, kRead, cat({kAck, status}));
        ASSERT_TRUE(rig.listener.waitMessages(i, kDeadline));
        ASSERT_TRUE(rig.listener.waitConfirmed(i, kDeadline));
    }
    EXPECT_EQ(rig.listener.messages(), std::vector<Bytes>(rounds, status));
    EXPECT_EQ(rig.listener.confirmed(), std::vector<Bytes>(rounds, Bytes{0x80, 0x03}));
    EXPECT_EQ(rig.server.packets().size(), rounds);
}

TEST_P(WTcpLinkScenario, ShortFormsOfOlderModelsPackedWithPenReports) {
    for (const char* model : {"STU-300", "STU-500"}) {
        SCOPED_TRACE(model);
        LinkRig rig(model, GetParam());
        ASSERT_TRUE(rig.link->isOpen());
        const Bytes info = rig.pad->get(0x08, 4096).data, caps = rig.pad->get(0x09, 4096).data;
        ASSERT_EQ(info.size(), replyforms::reply(0x08)->minimum);
        ASSERT_EQ(caps.size(), replyforms::reply(0x09)->minimum);
        const Bytes pen01 = plainPen(0x01, 7), pen30 = plainPen(0x30, 9), pen34 = plainPen(0x34, 11);
        rig.pad->silence(0x08);
        rig.pad->silence(0x09);
        rig.sendAnsweredBy({0x80, 0x08}, kRead, cat({info, pen01, pen30}));
        rig.sendAnsweredBy({0x80, 0x09}, kRead, cat({caps, pen34, pen01}));
        // Answered by the pad itself: no fake answer is left over to take its place.
        rig.send(kClear, kConfirm);
        ASSERT_TRUE(rig.listener.waitConfirmed(3, kDeadline));
        ASSERT_TRUE(rig.listener.waitMessages(6, kDeadline));
        EXPECT_EQ(rig.listener.confirmed(), (std::vector<Bytes>{{0x80, 0x08}, {0x80, 0x09}, kClear}));
        EXPECT_EQ(rig.listener.messages(), (std::vector<Bytes>{info, pen01, pen30, caps, pen34, pen01}));
        EXPECT_EQ(rig.server.packets().size(), 3u);
        EXPECT_EQ(rig.pad->settings().clears, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, WTcpLinkScenario,
                         ::testing::Values(SimTcpPad::Family::IPv4, SimTcpPad::Family::IPv6),
                         [](const ::testing::TestParamInfo<SimTcpPad::Family>& info) {
                             return info.param == SimTcpPad::Family::IPv6 ? "IPv6" : "IPv4";
                         });

// ---------------------------------------------------------------------------
// Every form of every reply, from every model: a pad may send either form of a report, and
// the device decodes both. The lengths expected are the decode table's (ReplyForms.h).

// A pad of `model` that answers every read, the crypto reports included.
std::shared_ptr<SimPad> anyReportPad(const std::string& model) {
    auto pad = SimPad::create(model);
    pad->setReport(0x40, {0x40, 0x04, 0x02, 0x40, 0xA5, 0x5A});
    pad->setReport(0x50, {0x50, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
    return pad;
}

// The reply of `id` that `pad` sends in the form of `length` bytes.
Bytes replyInForm(SimPad& pad, uint8_t id, size_t length) {
    pad.answerLength(id, length);
    Bytes reply = pad.get(id, 4096).data;
    EXPECT_EQ(reply.size(), length) << "report " << int(id);
    return reply;
}

// A pen report behind a reply: its bytes start no reply that could stand for the longer form.
const Bytes kPenBehind = simpad::penReport(0x34, {true, 1, 0x123, 0x1200, 0x0C80, 0x0200, 0x0007});

// Offsets inside a reply of `length` bytes where no form of it ends.
std::vector<size_t> cutsInside(const replyforms::Forms& forms, size_t length) {
    std::vector<size_t> cuts;
    for (size_t k = 1; k < length; ++k)
        if (k != forms.minimum)
            cuts.push_back(k);
    return cuts;
}

TEST(WTcpReceiver, EveryFormOfEveryReplyOfEveryModelEndsWhereItsOwnLengthSays) {
    for (const simpad::PadProfile& profile : simpad::knownModels()) {
        auto pad = anyReportPad(profile.name);
        const Bytes info = pad->get(0x08, 4096).data;  // the model's own form first
        for (const replyforms::Forms& forms : replyforms::kReplies) {
            for (size_t length : replyforms::lengths(forms)) {
                const Bytes reply = replyInForm(*pad, forms.id, length);
                SCOPED_TRACE(profile.name + ", report " + std::to_string(forms.id) + " of " + std::to_string(length) +
                             " bytes");
                std::vector<std::pair<std::string, std::vector<Bytes>>> cases{
                    {"alone", {reply}},
                    {"with a pen report behind", {cat({reply, kPenBehind})}},
                    {"with an ACK behind", {cat({reply, kAck})}},
                };
                for (size_t k : cutsInside(forms, length))
                    cases.push_back({"cut at " + std::to_string(k),
                                     {Bytes(reply.begin(), reply.begin() + static_cast<long>(k)),
                                      cat({Bytes(reply.begin() + static_cast<long>(k), reply.end()), kPenBehind})}});
                for (const auto& c : cases) {
                    Recorder recorder;
                    WTcpReceiver receiver(&recorder, recorder);
                    receiver.publish(true, 0x08);
                    receiver.received(info.data(), static_cast<uint32_t>(info.size()));
                    receiver.withdraw();
                    receiver.publish(true, forms.id);
                    for (const Bytes& piece : c.second)
                        receiver.received(piece.data(), static_cast<uint32_t>(piece.size()));
                    std::vector<Event> want{answered(), delivered(info), answered(), delivered(reply)};
                    if (c.first != "alone" && c.first != "with an ACK behind")
                        want.push_back(delivered(kPenBehind));
                    EXPECT_EQ(recorder.events, want) << c.first;
                    EXPECT_EQ(receiver.connectionChanged(), 0u) << c.first;
                }
            }
            pad->answerLength(forms.id, 0);
        }
    }
}

// The same through the link on loopback, for every model: each form answered by the pad
// alone, packed with a pen report, packed with an ACK; the longer form of the replies of two
// forms also cut at every offset where no form ends, with a pause between the pieces.
TEST(WTcpLinkForms, EveryFormOfEveryReplyOfEveryModelArrivesWhole) {
    for (const simpad::PadProfile& profile : simpad::knownModels()) {
        SCOPED_TRACE(profile.name);
        LinkRig rig(profile.name.c_str(), SimTcpPad::Family::IPv4);
        ASSERT_TRUE(rig.link->isOpen());
        rig.pad->setReport(0x40, {0x40, 0x04, 0x02, 0x40, 0xA5, 0x5A});
        rig.pad->setReport(0x50, {0x50, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
        std::vector<Bytes> commands{{0x80, 0x08}}, messages{rig.pad->get(0x08, 4096).data};
        rig.send(commands[0], kRead);
        ASSERT_TRUE(rig.listener.waitConfirmed(1, kDeadline));
        for (const replyforms::Forms& forms : replyforms::kReplies) {
            const Bytes read{0x80, forms.id};
            for (size_t length : replyforms::lengths(forms)) {
                SCOPED_TRACE("report " + std::to_string(forms.id) + " of " + std::to_string(length) + " bytes");
                const Bytes reply = replyInForm(*rig.pad, forms.id, length);
                rig.send(read, kRead);
                commands.push_back(read);
                messages.push_back(reply);
                ASSERT_TRUE(rig.listener.waitConfirmed(commands.size(), kDeadline));
                for (const Bytes& behind : {kPenBehind, kAck}) {
                    rig.pad->silence(forms.id);
                    rig.sendAnsweredBy(read, kRead, cat({reply, behind}));
                    commands.push_back(read);
                    messages.push_back(reply);
                    if (behind == kPenBehind)
                        messages.push_back(kPenBehind);
                    ASSERT_TRUE(rig.listener.waitConfirmed(commands.size(), kDeadline));
                    if (behind == kAck) {
                        // Once this has arrived the ACK has been read, so it cannot answer the next command.
                        rig.server.sendRaw(kPenBehind);
                        messages.push_back(kPenBehind);
                    }
                    ASSERT_TRUE(rig.listener.waitMessages(messages.size(), kDeadline));
                    rig.pad->clearFaults();
                }
                if (length != forms.minimum) {
                    for (size_t k : cutsInside(forms, length)) {
                        rig.server.cutWrites({k, SimTcpPad::kRest}, milliseconds(2));
                        rig.send(read, kRead);
                        commands.push_back(read);
                        messages.push_back(reply);
                        ASSERT_TRUE(rig.listener.waitConfirmed(commands.size(), kDeadline)) << "cut at " << k;
                    }
                    rig.server.cutWrites({});
                }
                ASSERT_TRUE(rig.listener.waitConfirmed(commands.size(), kDeadline));
                ASSERT_TRUE(rig.listener.waitMessages(messages.size(), kDeadline));
            }
            rig.pad->answerLength(forms.id, 0);
        }
        EXPECT_EQ(rig.listener.confirmed(), commands);
        EXPECT_EQ(rig.listener.messages(), messages);
        EXPECT_EQ(rig.server.packets().size(), commands.size());  // each answered at its first attempt
    }
}

// Another pad behind the same address after the connection came back: nothing of the first
// pad's model decides where the second's replies end.
TEST(WTcpLinkForms, AnotherModelBehindTheSameAddressAfterAReconnect) {
    const std::pair<const char*, const char*> swaps[] = {{"STU-540", "STU-300"}, {"STU-300", "STU-540"},
                                                         {"STU-430", "STU-500"}};
    for (const auto& swap : swaps) {
        SCOPED_TRACE(std::string(swap.first) + " then " + swap.second);
        TcpListener listener;
        listener.m_timeout = 2000;
        auto first = std::make_unique<SimTcpPad>(SimPad::create(swap.first));
        const uint16_t port = first->port();
        WTcpProtocol link(first->address(), 2000, &listener);
        link.start();
        ASSERT_TRUE(link.isOpen());
        const Bytes readInfo{0x80, 0x08}, readCaps{0x80, 0x09};
        link.sendMessage(readInfo.data(), 2, kRead);
        link.sendMessage(readCaps.data(), 2, kRead);
        ASSERT_TRUE(listener.waitConfirmed(2, kDeadline));
        ASSERT_TRUE(listener.waitMessages(2, kDeadline));

        first.reset();
        auto second = SimPad::create(swap.second);
        SimTcpPad server(second, SimTcpPad::Family::IPv4, port);
        ASSERT_TRUE(server.waitConnections(1, kDeadline));
        const Bytes caps = second->get(0x09, 4096).data, info = second->get(0x08, 4096).data;
        second->silence(0x09);
        second->silence(0x08);
        for (const auto& [read, reply] : {std::make_pair(readCaps, caps), std::make_pair(readInfo, info)}) {
            const size_t before = server.packets().size();
            link.sendMessage(read.data(), 2, kRead);
            ASSERT_TRUE(server.waitPackets(before + 1, kDeadline));
            server.sendRaw(cat({reply, kPenBehind}));
        }
        ASSERT_TRUE(listener.waitConfirmed(4, kDeadline));
        ASSERT_TRUE(listener.waitMessages(6, kDeadline));
        const std::vector<Bytes> got = listener.messages();
        EXPECT_EQ(std::vector<Bytes>(got.begin() + 2, got.end()), (std::vector<Bytes>{caps, kPenBehind, info, kPenBehind}));
        EXPECT_EQ(listener.confirmed(), (std::vector<Bytes>{readInfo, readCaps, readCaps, readInfo}));
    }
}

TEST(WTcpProtocol, UnreachablePadLeavesTheLinkClosed) {
    ClosedPort closed;
    TcpListener listener;
    WTcpProtocol link(closed.address(), 2000, &listener);
    link.start();
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.hasTransmitThread());
    EXPECT_EQ(link.getState(), static_cast<uint32_t>(CTcpIp::Error));
    // Still accepted; nothing will send it.
    link.sendMessage(kClear.data(), 2, kConfirm);
    EXPECT_EQ(link.getQueueSize(), 1u);
}

TEST(WTcpProtocol, MalformedAddressThrows) {
    TcpListener listener;
    try {
        WTcpProtocol link("[::1", 200, &listener);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Misformed V6 address");
    }
}

}  // namespace
