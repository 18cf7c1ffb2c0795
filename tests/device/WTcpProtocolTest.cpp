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
#include "support/ClosedPort.h"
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
// Receive path

// What the reader hands on, in order: 'A' an answer, 'N' a refusal, 'D' a report.
using Event = std::pair<char, Bytes>;

// Waits for the reply to one read, as the link does: the reply, once taken, ends the wait.
class RecordingReceiver : public WTcpPacket::Receiver {
public:
    void answer(uint8_t id) override {
        if (id != WTcpPacket::Ack && id != WTcpPacket::Nak)
            awaited = WTcpPacket::NoReply;
        events.emplace_back(id == WTcpPacket::Nak ? 'N' : 'A', Bytes{});
    }
    void deliver(const uint8_t* data, uint32_t length) override { events.emplace_back('D', Bytes(data, data + length)); }
    int awaitedReply() override { return awaited; }

    int awaited = WTcpPacket::NoReply;
    std::vector<Event> events;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A report of `length` bytes with id `id`; the bytes behind the id include ACK and NAK ids,
// which must not be taken for answers.
Bytes report(uint8_t id, size_t length, uint8_t seed = 0) {
    Bytes r(length);
    r[0] = id;
    for (size_t i = 1; i < length; ++i)
        r[i] = static_cast<uint8_t>(i % 3 == 0 ? WTcpPacket::Ack : i % 3 == 1 ? WTcpPacket::Nak : seed + i);
    return r;
}

Event answered() { return {'A', {}}; }
Event refused() { return {'N', {}}; }
Event delivered(const Bytes& b) { return {'D', b}; }

const Bytes kAck{0x06, 0x00, 0x00, 0x00};
const Bytes kNak{0x15, 0x00, 0x00, 0x00};

struct StreamCase {
    const char* name;
    int awaited;  // the read in flight
    Bytes stream;
    std::vector<Event> events;
    uint32_t held;  // still waiting for the rest at the end
};

std::vector<StreamCase> streamCases() {
    const Bytes pen01 = report(0x01, 7), pen30 = report(0x30, 9), pen34 = report(0x34, 11);
    const Bytes pen10 = report(0x10, 17), pen33 = report(0x33, 17), pen31 = report(0x31, 21);
    const Bytes status{0x03, 0x02, 0x00, 0x00, 0x00};
    const Bytes caps = report(0x09, 17);
    const int none = WTcpPacket::NoReply;
    return {
        {"ack", none, kAck, {answered()}, 0},
        {"nak", none, kNak, {refused()}, 0},
        {"ack then pen", none, cat({kAck, pen10}), {answered(), delivered(pen10)}, 0},
        {"pen then nak", none, cat({pen01, kNak}), {delivered(pen01), refused()}, 0},
        {"pens of every id back to back, none an answer", none, cat({pen01, pen30, pen34, pen10, pen33, pen31}),
         {delivered(pen01), delivered(pen30), delivered(pen34), delivered(pen10), delivered(pen33), delivered(pen31)},
         0},
        // Once "a reply takes the rest of the piece": the pen report behind it was lost.
        {"reply then pen", 0x03, cat({status, pen01}), {answered(), delivered(status), delivered(pen01)}, 0},
        {"reply of 17 bytes between pens", 0x09, cat({pen30, caps, pen10}),
         {delivered(pen30), answered(), delivered(caps), delivered(pen10)}, 0},
        // Once answered at once with what there was: an answer counts only whole.
        {"cut-off confirmation waits for the rest", none, {0x06, 0x00}, {}, 2},
        {"pen report waits for the rest", none, cat({kAck, Bytes(pen31.begin(), pen31.end() - 1)}), {answered()}, 20},
        {"bytes that start nothing are skipped", none, cat({{0x42, 0x00, 0x7F}, kAck}), {answered()}, 0},
        {"a report nobody asked for is skipped", none, cat({{0x03, 0x02, 0x00, 0x00, 0x00}, kNak}), {refused()}, 0},
        {"an ACK leaves the reply awaited", 0x21, cat({kAck, {0x21, 0x01}}),
         {answered(), answered(), delivered({0x21, 0x01})}, 0},
        {"a second reply to one read is skipped", 0x21, {0x21, 0x00, 0x21, 0x00, 0x06, 0x00, 0x00, 0x00},
         {answered(), delivered({0x21, 0x00}), answered()}, 0},
    };
}

// Feeds the stream in the given pieces to a fresh reader.
RecordingReceiver feed(const StreamCase& c, const std::vector<size_t>& cuts, uint32_t& held) {
    RecordingReceiver r;
    r.awaited = c.awaited;
    WTcpPacket::Reader reader;
    size_t at = 0;
    for (size_t cut : cuts) {
        // Each piece in a block of its own size, so that a read past it is seen by ASan.
        std::unique_ptr<uint8_t[]> piece(new uint8_t[cut]);
        std::copy(c.stream.begin() + at, c.stream.begin() + at + cut, piece.get());
        reader.push(piece.get(), static_cast<uint32_t>(cut), 0, r);
        at += cut;
    }
    held = reader.held();
    return r;
}

TEST(WTcpPacketReader, EveryMessageArrivesWholeOnceHoweverTheStreamIsCut) {
    for (const StreamCase& c : streamCases()) {
        const size_t n = c.stream.size();
        std::vector<std::vector<size_t>> cutsList{{n}, std::vector<size_t>(n, 1)};
        for (size_t k = 1; k < n; ++k)
            cutsList.push_back({k, n - k});
        for (const std::vector<size_t>& cuts : cutsList) {
            SCOPED_TRACE(std::string(c.name) + ", first piece " + std::to_string(cuts[0]));
            uint32_t held = 0;
            const RecordingReceiver r = feed(c, cuts, held);
            EXPECT_EQ(r.events, c.events);
            EXPECT_EQ(held, c.held);
        }
    }
}

TEST(WTcpPacketReader, SkippedBytesAreLoggedOncePerPiece) {
    LogCapture log(2);
    RecordingReceiver r;
    WTcpPacket::Reader reader;
    const Bytes piece = cat({{0x42, 0x00}, kAck, {0x77}});
    reader.push(piece.data(), static_cast<uint32_t>(piece.size()), 0, r);
    EXPECT_EQ(r.events, std::vector<Event>{answered()});
    EXPECT_TRUE(log.contains("received(): skipped 3 unexpected bytes (first 0x42) to find the next message\n"))
        << log.text();
}

TEST(WTcpPacketReader, AShortReplyEndsWhenTheStreamFallsQuiet) {
    RecordingReceiver r;
    WTcpPacket::Reader reader;
    // A brightness reply may have 9 bytes; this pad sends 3.
    r.awaited = 0x2B;
    const Bytes brightness{0x2B, 0x03, 0x00};
    reader.push(brightness.data(), 2, 1000, r);
    reader.quiet(1000 + WTcpPacket::SettleMs - 1, r);
    reader.push(brightness.data() + 2, 1, 1010, r);
    reader.quiet(1010 + WTcpPacket::SettleMs - 1, r);
    EXPECT_TRUE(r.events.empty());
    reader.quiet(1010 + WTcpPacket::SettleMs, r);
    EXPECT_EQ(r.events, (std::vector<Event>{answered(), delivered(brightness)}));

    // Short of the least the device reads, a reply waits for its rest.
    r.events.clear();
    r.awaited = 0x09;
    const Bytes caps = report(0x09, 11);
    reader.push(caps.data(), 10, 3000, r);
    reader.quiet(100000, r);
    EXPECT_TRUE(r.events.empty());
    reader.push(caps.data() + 10, 1, 100000, r);
    reader.quiet(100000 + WTcpPacket::SettleMs, r);
    EXPECT_EQ(r.events, (std::vector<Event>{answered(), delivered(caps)}));

    // Answers and pen reports have their lengths: they wait however long it takes.
    r.events.clear();
    const Bytes partial{0x06, 0x00, 0x00, 0x00, 0x01, 0x80};
    reader.push(partial.data(), 2, 2000, r);
    reader.quiet(100000, r);
    reader.push(partial.data() + 2, 4, 100000, r);
    reader.quiet(200000, r);
    EXPECT_EQ(r.events, std::vector<Event>{answered()});
    EXPECT_EQ(reader.held(), 2u);
}

TEST(WTcpPacketReader, NeverHoldsMoreThanItsCap) {
    LogCapture log(2);
    RecordingReceiver r;
    WTcpPacket::Reader reader;
    // A reply of an id with no known length, longer than anything the pad sends.
    r.awaited = 0x77;
    const Bytes flood(3000, 0x77);
    for (size_t at = 0; at < flood.size(); at += 100) {
        reader.push(flood.data() + at, 100, 0, r);
        EXPECT_LE(reader.held(), WTcpPacket::MaxHeld);
    }
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].second.size(), WTcpPacket::MaxHeld);
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_TRUE(log.contains("unexpected bytes (first 0x77)")) << log.text();
}

TEST(WTcpPacketReader, APartialReplyGoesWithTheAttemptThatAskedForIt) {
    LogCapture log(2);
    RecordingReceiver r;
    WTcpPacket::Reader reader;
    // Its bytes start no message, so that what is left of it is skipped.
    Bytes caps(17, 0x42);
    caps[0] = 0x09;
    // Attempt 1 of a read of 0x09 gets half a reply; attempt 2 a whole one.
    r.awaited = 1 << 8 | 0x09;
    reader.push(caps.data(), 8, 0, r);
    r.awaited = 2 << 8 | 0x09;
    reader.quiet(WTcpPacket::SettleMs, r);
    EXPECT_EQ(reader.held(), 0u);
    reader.push(caps.data(), static_cast<uint32_t>(caps.size()), 100, r);
    EXPECT_EQ(r.events, (std::vector<Event>{answered(), delivered(caps)}));
    EXPECT_TRUE(log.contains(
        "received(): dropped 8 bytes of a reply to 0x09 that did not come whole before its read ended\n"))
        << log.text();

    // The read given up: what comes of its reply is dropped too.
    r.events.clear();
    r.awaited = 3 << 8 | 0x09;
    reader.push(caps.data(), 8, 200, r);
    r.awaited = WTcpPacket::NoReply;
    reader.push(caps.data() + 8, static_cast<uint32_t>(caps.size() - 8), 200, r);
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_TRUE(r.events.empty());
}

TEST(WTcpPacketReader, ResetDropsThePartialMessage) {
    RecordingReceiver r;
    WTcpPacket::Reader reader;
    const Bytes pen = report(0x10, 17);
    reader.push(pen.data(), 5, 0, r);
    EXPECT_EQ(reader.reset(), 5u);
    EXPECT_EQ(reader.reset(), 0u);
    reader.push(pen.data(), static_cast<uint32_t>(pen.size()), 0, r);
    EXPECT_EQ(r.events, std::vector<Event>{delivered(pen)});
}

TEST(WTcpPacket, ReplySizesCoverEveryReadOfTheDevice) {
    // The least the device takes of each report it asks for, and the longest form a pad sends.
    struct Size {
        uint8_t id;
        uint32_t shortest, longest;
    } const sizes[] = {
        {0x03, 4, 5},   {0x08, 12, 17}, {0x09, 11, 17}, {0x0A, 5, 5}, {0x0B, 11, 11}, {0x14, 17, 17},
        {0x1A, 17, 17}, {0x1B, 3, 3},   {0x21, 2, 2},   {0x22, 5, 5}, {0x28, 4, 4},   {0x29, 3, 4},
        {0x2A, 9, 9},   {0x2B, 3, 9},   {0x32, 2, 9},   {0x40, 12, 68}, {0x50, 8, 17}, {0x77, 1, WTcpPacket::MaxHeld},
    };
    for (const Size& s : sizes) {
        EXPECT_EQ(WTcpPacket::replySize(s.id).shortest, s.shortest) << int(s.id);
        EXPECT_EQ(WTcpPacket::replySize(s.id).longest, s.longest) << int(s.id);
    }
    for (uint8_t id : {0x01, 0x10, 0x30, 0x31, 0x33, 0x34})
        EXPECT_TRUE(WTcpPacket::isPenData(id)) << int(id);
    EXPECT_FALSE(WTcpPacket::isPenData(0x03));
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
    // Replies of one fixed length, so that no cut can pass for a short form.
    const Bytes readUid{0x80, 0x0A}, readKey{0x80, 0x14};
    const Bytes uid = m_pad->get(0x0A, 4096).data;
    const Bytes key = m_pad->get(0x14, 4096).data;
    ASSERT_EQ(uid.size(), WTcpPacket::replySize(0x0A).shortest);
    ASSERT_EQ(key.size(), WTcpPacket::replySize(0x14).longest);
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

TEST_P(WTcpProtocolPad, AReplyShorterThanItsLongestFormEndsWhenTheStreamFallsQuiet) {
    auto link = open();
    ASSERT_TRUE(link->isOpen());
    const Bytes readBrightness{0x80, 0x2B};
    const Bytes brightness = m_pad->get(0x2B, 4096).data;
    ASSERT_LT(brightness.size(), WTcpPacket::replySize(0x2B).longest);
    send(*link, readBrightness, kRead);
    ASSERT_TRUE(m_listener.waitConfirmed(1, kDeadline));
    EXPECT_EQ(m_listener.confirmed(), std::vector<Bytes>{readBrightness});
    EXPECT_EQ(m_listener.messages(), std::vector<Bytes>{brightness});
    EXPECT_EQ(m_server.packets().size(), 1u);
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
