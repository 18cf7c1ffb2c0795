// The TCP link: its packet codec by tables, the whole link against the
// simulated pad on loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

// Takes what a pad report of that id takes: pen reports their own length,
// anything else the whole rest; or a fixed answer when the test sets one.
class ScriptedReceiver : public WTcpPacket::Receiver {
public:
    void answer(bool refused) override { answers.push_back(refused); }
    int deliver(const uint8_t* data, uint32_t length) override {
        deliveries.emplace_back(data, data + length);
        if (fixed)
            return *fixed;
        switch (data[0]) {
        case 0x01:
            return 7;
        case 0x30:
            return 9;
        case 0x10:
            return 17;
        case 0x31:
            return 21;
        default:
            return static_cast<int>(length);
        }
    }
    std::vector<bool> answers;
    std::vector<Bytes> deliveries;
    std::optional<int> fixed;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WTcpPacket, WalksTheRepliesOfOnePiece) {
    const Bytes ack{0x06, 0x00, 0x00, 0x00};
    const Bytes nak{0x15, 0x00, 0x00, 0x00};
    const Bytes pen1{0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67};
    const Bytes pen1b{0x01, 0x80, 0x00, 0x00, 0x10, 0x00, 0x20};
    Bytes pen10(17, 0x44);
    pen10[0] = 0x10;
    const Bytes status{0x03, 0x02, 0x00, 0x00, 0x00};

    struct Case {
        const char* name;
        Bytes piece;
        std::optional<int> fixed;  // what the listener claims; none: what the report takes
        std::vector<bool> answers;
        std::vector<Bytes> deliveries;
    } const cases[] = {
        {"ack then pen", cat({ack, pen10}), std::nullopt, {false}, {pen10}},
        {"nak", nak, std::nullopt, {true}, {}},
        {"reply takes the rest", cat({status, pen1}), std::nullopt, {false}, {cat({status, pen1})}},
        {"pens back to back", cat({pen1, pen1b}), std::nullopt, {}, {cat({pen1, pen1b}), pen1b}},
        {"two confirmations", cat({ack, nak}), std::nullopt, {false, true}, {}},
        {"cut-off confirmation", {0x06, 0x00}, std::nullopt, {false}, {}},
        {"pen then ack", cat({pen1, ack}), std::nullopt, {false}, {cat({pen1, ack})}},
        {"negative count", cat({pen1, pen1b}), -3, {}, {cat({pen1, pen1b})}},
        {"nothing consumed", cat({pen1, pen1b}), 0, {}, {cat({pen1, pen1b})}},
    };
    for (const Case& c : cases) {
        ScriptedReceiver r;
        r.fixed = c.fixed;
        WTcpPacket::dispatch(c.piece.data(), static_cast<uint32_t>(c.piece.size()), r);
        EXPECT_EQ(r.answers, c.answers) << c.name;
        EXPECT_EQ(r.deliveries, c.deliveries) << c.name;
    }
}

TEST(WTcpPacket, AListenerThatClaimsTooMuchEndsThePiece) {
    // The piece lives in a heap block of its exact size, so that a step beyond
    // it would be seen by the address sanitizer.
    std::unique_ptr<uint8_t[]> piece(new uint8_t[7]{0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67});
    ScriptedReceiver r;
    r.fixed = 1000;
    WTcpPacket::dispatch(piece.get(), 7, r);
    EXPECT_EQ(r.deliveries.size(), 1u);
    WTcpPacket::dispatch(piece.get(), 0, r);
    WTcpPacket::dispatch(nullptr, 5, r);
    EXPECT_EQ(r.deliveries.size(), 1u);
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
