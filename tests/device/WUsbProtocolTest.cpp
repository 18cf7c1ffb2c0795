// The USB link's own rules, on a link that has no pad: what it refuses, how it
// confirms failures, and how it cuts input reports. The transfers themselves
// are exercised against the simulated pad in WUsbProtocolPadTest.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingListener.h"
#include "device/WUsbProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ClosedUsbLink : public ::testing::Test {
protected:
    void send(Bytes command, uint32_t flags) {
        link.sendMessage(command.data(), static_cast<uint32_t>(command.size()), flags);
    }

    RecordingListener listener;
    WUsbProtocol link{0, "", &listener};  // never started: no pad
};

TEST_F(ClosedUsbLink, ReportsItselfAsAnUnopenedUsbLinkWithoutQueue) {
    EXPECT_FALSE(link.isOpen());
    EXPECT_EQ(WProtocol::eProtocolUsb, link.getProtocolType());
    std::string name = "unchanged";
    EXPECT_EQ(-1, link.getDeviceName(name));
    EXPECT_FALSE(link.isBulkSupported());
    EXPECT_EQ(0u, link.getQueueSize());
    link.flushQueue();
    EXPECT_EQ(0u, link.getQueueSize());
    EXPECT_EQ(256u, link.getReportSize());
}

TEST_F(ClosedUsbLink, FailedWriteIsConfirmedWithLengthOneAndFailedReadNotAtAll) {
    send({0x20, 0x01, 0x02}, 0);
    send({0x80, 0x03}, WQXTransmitMessage::IsGetFeature);
    send({0x80, 0x08}, 0);  // a read without its flag is still a read
    EXPECT_EQ((std::vector<Bytes>{{0x20}}), listener.confirmed());
    EXPECT_TRUE(listener.messages().empty());
}

TEST_F(ClosedUsbLink, MalformedRequestsAreRefusedBeforeTheTransfer) {
    // A refused request confirms nothing, where a failed transfer would.
    const std::vector<std::pair<Bytes, uint32_t>> refused = {
        {{}, 0},                                          // nothing at all
        {{0x20}, 0},                                      // a write needs id and data
        {{0x80}, WQXTransmitMessage::IsGetFeature},       // a read without report id
        {Bytes(258, 0x80), WQXTransmitMessage::IsGetFeature},  // 257 bytes do not fit the buffer
    };
    for (const auto& [command, flags] : refused)
        send(command, flags);
    link.sendMessage(nullptr, 4, 0);
    EXPECT_TRUE(listener.confirmed().empty());
    EXPECT_TRUE(listener.messages().empty());
}

TEST_F(ClosedUsbLink, FailedBulkTransferStillReleasesTheImageWait) {
    Bytes image(1000, 0x55);
    link.sendBulk(0x26, image.data(), static_cast<uint32_t>(image.size()), 10);
    EXPECT_EQ((std::vector<Bytes>{{0x26}}), listener.confirmed());
}

TEST_F(ClosedUsbLink, InputReportsAreCutToTheirReportLength) {
    struct Case {
        uint8_t id;
        uint32_t delivered;
        uint32_t expected;
    } cases[] = {
        {0x01, 64, 7},  {0x10, 64, 17}, {0x30, 64, 9},  {0x31, 64, 21},
        {0x03, 64, 64}, {0x33, 64, 64}, {0x10, 5, 5},   {0x31, 21, 21},
    };
    for (const Case& c : cases) {
        listener.clear();
        Bytes report(c.delivered, 0xA5);
        report[0] = c.id;
        link.received(report.data(), c.delivered);
        ASSERT_EQ(1u, listener.messages().size()) << int(c.id);
        EXPECT_EQ(Bytes(report.begin(), report.begin() + c.expected), listener.messages()[0]) << int(c.id);
    }
    listener.clear();
    link.received(nullptr, 0);
    Bytes empty(1, 0x10);
    link.received(empty.data(), 0);
    EXPECT_TRUE(listener.messages().empty());
}

TEST_F(ClosedUsbLink, LinkEventsReachTheListener) {
    link.eventReceived(7);
    EXPECT_EQ(std::vector<uint32_t>{7}, listener.events());
}

}  // namespace
