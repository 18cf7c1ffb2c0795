// The channel packet server against a stand-in pad: reassembly, control packets, status,
// relaying, and the packets it sends to the host.
#include "channelaccess/ChannelPacket.h"
#include "channelaccess/VirtualChannelScribot.h"

#include "RecordingChannel.h"
#include "StandInPad.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using channel_test::Bytes;
using channel_test::PadRequest;

namespace {

using Pad = channel_test::StandInPad<ClientScribot>;

using Channel = channel_test::RecordingChannel;

class ChannelServer : public ::testing::Test {
protected:
    Channel channel{[this](VirtualChannelScribot::Impl& owner) {
        ++padsMade;
        auto pad = std::make_unique<Pad>(owner);
        pad->openOnStart = padPresent;
        pad->setReport(0x09, {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        pad->setBulk(true);
        lastPad = pad.get();
        return pad;
    }};
    int padsMade = 0;
    bool padPresent = true;
    Pad* lastPad = nullptr;

    void startAccess() {
        channel.chunk({0, 1});
        ASSERT_EQ(channel.take(), (std::vector<Bytes>{{0, 1, 1}}));
    }
};

Bytes statusReply(bool opened) {
    Bytes s{0, 3, 0, 8, 0};
    s.insert(s.end(), {'3', '.', '1', '.', '4', '1', '.', '0'});
    s.insert(s.end(), {1, 1, 0, static_cast<std::uint8_t>(opened ? 1 : 0)});
    return s;
}

}  // namespace

TEST_F(ChannelServer, ControlPackets) {
    struct Case {
        Bytes packet;
        std::vector<Bytes> replies;
    };
    const Case cases[] = {
        {{0, 0}, {}},                        // nop
        {{0, 5}, {}},                        // unknown code
        {{0, 1, 0}, {}},                     // wrong length
        {{0}, {}},                           // too short
        {{0, 2}, {{0, 2, 1}}},               // stop without access
        {{0, 3}, {statusReply(false)}},      // status without access
        {{1, 9}, {}},                        // get before start: ignored
        {{2, 0x20, 1}, {}},                  // set before start: ignored
        {{7, 1}, {}},                        // unknown type
        {{1}, {}},                           // get without report id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        channel.chunk(c.packet);
        EXPECT_EQ(channel.take(), c.replies);
    }
    EXPECT_EQ(padsMade, 0);
    EXPECT_EQ(statusReply(true).size(), 17u);
}

TEST_F(ChannelServer, AccessLifecycle) {
    startAccess();
    channel.chunk({0, 3});
    EXPECT_EQ(channel.take(), std::vector<Bytes>{statusReply(true)});
    // A second start finds the pad object and answers at once.
    startAccess();
    EXPECT_EQ(padsMade, 1);
    channel.chunk({0, 2});
    EXPECT_EQ(channel.take(), (std::vector<Bytes>{{0, 2, 1}}));
    channel.chunk({0, 3});
    EXPECT_EQ(channel.take(), std::vector<Bytes>{statusReply(false)});
    // Relaying stops with access.
    channel.chunk({1, 9});
    EXPECT_TRUE(channel.take().empty());
}

TEST_F(ChannelServer, StartWithoutPadReportsClosedPad) {
    padPresent = false;
    startAccess();
    channel.chunk({0, 3});
    EXPECT_EQ(channel.take(), std::vector<Bytes>{statusReply(false)});
}

TEST_F(ChannelServer, RelaysFeatureReportsAndInput) {
    startAccess();
    channel.chunk({1, 9});
    Bytes caps{1, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0, 0x01, 0x40};
    EXPECT_EQ(channel.take(), std::vector<Bytes>{caps});

    channel.chunk({2, 0x20, 0x01});
    EXPECT_EQ(channel.take(), (std::vector<Bytes>{{2, 0x20, 1}}));
    lastPad->failSet(0x21);
    channel.chunk({2, 0x21, 0x00});
    EXPECT_EQ(channel.take(), (std::vector<Bytes>{{2, 0x21, 0}}));
    EXPECT_EQ(lastPad->requests(), (std::vector<PadRequest>{{PadRequest::Get, {0x09}},
                                                            {PadRequest::Set, {0x20, 0x01}},
                                                            {PadRequest::Set, {0x21, 0x00}}}));

    // A failed get is not answered.
    channel.chunk({1, 0x55});
    EXPECT_TRUE(channel.take().empty());

    lastPad->pushInput({0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67});
    EXPECT_EQ(channel.take(), (std::vector<Bytes>{{3, 0x01, 0x81, 0x23, 0x12, 0x34, 0x05, 0x67}}));
    // Too long for one packet to the host: dropped.
    lastPad->pushInput(Bytes(259, 0x01));
    EXPECT_EQ(channel.take().size(), 1u);
    lastPad->pushInput(Bytes(260, 0x01));
    EXPECT_TRUE(channel.take().empty());
}

TEST_F(ChannelServer, ChunksAreReassembled) {
    startAccess();
    // The type comes from the last chunk; the bytes behind each marker are body bytes.
    channel.chunk({0xff, 0x20, 0xaa});
    channel.chunk({0xff, 0xbb});
    EXPECT_TRUE(lastPad->requests().empty());
    channel.chunk({2, 0xcc});
    EXPECT_EQ(lastPad->requests(), (std::vector<PadRequest>{{PadRequest::Set, {0x20, 0xaa, 0xbb, 0xcc}}}));
    EXPECT_EQ(channel.take(), (std::vector<Bytes>{{2, 0x20, 1}}));

    // A last chunk of an unknown type: dropped, and the buffer starts afresh.
    channel.chunk({0xff, 0x01});
    channel.chunk({7, 0x02});
    channel.chunk({0xff});  // an empty piece
    channel.chunk({2, 0x22, 0x01});
    channel.chunk({});  // nothing at all
    channel.chunk({2, 0x23});
    EXPECT_EQ(lastPad->requests().size(), 3u);
    EXPECT_EQ(lastPad->requests()[1], (PadRequest{PadRequest::Set, {0x22, 0x01}}));
    EXPECT_EQ(lastPad->requests()[2], (PadRequest{PadRequest::Set, {0x23}}));
    // Reassembled control packets are control packets.
    channel.take();
    channel.chunk({0xff});
    channel.chunk({0, 3});
    EXPECT_EQ(channel.take(), std::vector<Bytes>{statusReply(true)});
}

TEST_F(ChannelServer, OverlongPacketIsDroppedWhole) {
    startAccess();
    // A large image data report in pieces, at the largest length the host can mean.
    Bytes body(0xFFFF, 0x5a);
    Bytes first{0xff, 0x26, 0xff, 0xff};
    first.insert(first.end(), body.begin(), body.begin() + 30000);
    Bytes rest{0xff};
    rest.insert(rest.end(), body.begin() + 30000, body.end());
    channel.chunk(first);
    channel.chunk(rest);
    channel.chunk({2});
    ASSERT_EQ(channel.take(), (std::vector<Bytes>{{2, 0x26, 1}}));
    EXPECT_EQ(lastPad->requests().size(), (0xFFFF + 252) / 253);
    lastPad->clearRequests();

    // One byte more, then further pieces: nothing of it reaches the pad, and the last
    // chunk's tail is no packet of its own.
    Bytes over = rest;
    over.push_back(0x5a);
    channel.chunk(first);
    channel.chunk(over);
    channel.chunk({0xff, 0x20, 0x01});
    channel.chunk({2, 0x20, 0x01});
    EXPECT_TRUE(lastPad->requests().empty());
    EXPECT_TRUE(channel.take().empty());
    // And the next packet is served.
    channel.chunk({2, 0x20, 0x02});
    EXPECT_EQ(lastPad->requests(), (std::vector<PadRequest>{{PadRequest::Set, {0x20, 0x02}}}));
}

TEST_F(ChannelServer, CloseEndsAccessAndDropsLaterChunks) {
    startAccess();
    channel.close();
    channel.chunk({0, 3});
    channel.chunk({0, 1});
    EXPECT_TRUE(channel.take().empty());
    EXPECT_EQ(padsMade, 1);
}

TEST(StatusBlocks, LayoutAndLimit) {
    Bytes out;
    EXPECT_TRUE(addStringBlock(out, eBlockVersion, "ab"));
    EXPECT_TRUE(addFlagBlock(out, eBlockOpened, true));
    EXPECT_TRUE(addBlock(out, 9, nullptr, 0));
    EXPECT_EQ(out, (Bytes{0, 2, 0, 'a', 'b', 1, 1, 0, 1, 9, 0, 0}));

    const Bytes big(0x10000, 7);
    Bytes blocks;
    EXPECT_FALSE(addBlock(blocks, 2, big.data(), big.size()));
    EXPECT_TRUE(blocks.empty());
    EXPECT_TRUE(addBlock(blocks, 2, big.data(), 0xFFFF));
    EXPECT_EQ(blocks.size(), 3u + 0xFFFF);
    EXPECT_EQ(Bytes(blocks.begin(), blocks.begin() + 3), (Bytes{2, 0xff, 0xff}));
}
