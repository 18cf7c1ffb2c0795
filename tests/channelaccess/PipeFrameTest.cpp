/*
 * Checks the frame format on its own, without any pipe. PipeFrame::encodeHeader writes a command
 * byte followed by a 24-bit little-endian length. PipeFrameReader takes a byte stream in steps:
 * the caller asks wanted(), copies at most that many bytes to next(), then calls advance(n).
 * advance returns true once a frame is whole, and command(), length() and data() then describe
 * that frame. The helpers below drive the reader the way reads of a fixed size would.
 */
#include "channelaccess/PipeFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Equality lets whole vectors of decoded frames be compared in one EXPECT_EQ.
struct Frame {
    std::uint8_t command;
    Bytes payload;
    bool operator==(const Frame& o) const { return command == o.command && payload == o.payload; }
};

// Each frame becomes its encoded header followed by its payload. A length that encodeHeader
// refuses fails the test at that point.
Bytes encode(const std::vector<Frame>& frames) {
    Bytes out;
    for (const Frame& f : frames) {
        std::uint8_t header[PipeFrame::kHeaderSize];
        EXPECT_TRUE(PipeFrame::encodeHeader(f.command, f.payload.size(), header));
        out.insert(out.end(), header, header + sizeof header);
        out.insert(out.end(), f.payload.begin(), f.payload.end());
    }
    return out;
}

// Feeds the stream in pieces of at most `piece` bytes, as reads of that size would.
std::vector<Frame> decode(const Bytes& stream, std::size_t piece, PipeFrameReader& reader) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        // Taking no more than wanted() keeps a piece from spanning two frames. For example, with
        // piece 5 and a frame with a 3-byte payload, the reader gets 4 header bytes and then 3
        // payload bytes.
        std::size_t n = std::min({piece, reader.wanted(), stream.size() - at});
        std::memcpy(reader.next(), stream.data() + at, n);
        at += n;
        if (reader.advance(n)) {
            // A frame with no payload must give a null data pointer, not a pointer to zero bytes.
            if (reader.length() == 0) {
                EXPECT_EQ(reader.data(), nullptr);
            }
            frames.push_back({reader.command(),
                              reader.length() ? Bytes(reader.data(), reader.data() + reader.length()) : Bytes()});
        }
    }
    return frames;
}

TEST(PipeFrame, HeaderIsCommandThenLittleEndian24BitLength) {
    struct Case {
        std::uint8_t command;
        std::size_t length;
        Bytes header;
    };
    // Worked example: 300 is 0x12c, so the length bytes are 0x2c 0x01 0x00. The last case is the
    // largest length 24 bits can hold.
    const Case cases[] = {
        {ePipeData, 300, {0x00, 0x2c, 0x01, 0x00}},
        {ePipeStop, 0, {0x2a, 0x00, 0x00, 0x00}},
        {ePipePing, 0, {0x80, 0x00, 0x00, 0x00}},
        {ePipeData, 0x123456, {0x00, 0x56, 0x34, 0x12}},
        {ePipeData, 0xFFFFFF, {0x00, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        std::uint8_t header[PipeFrame::kHeaderSize] = {};
        ASSERT_TRUE(PipeFrame::encodeHeader(c.command, c.length, header)) << c.length;
        EXPECT_EQ(Bytes(header, header + 4), c.header) << c.length;
        EXPECT_EQ(PipeFrame::decodeLength(header), c.length);
    }
}

TEST(PipeFrame, LengthBeyond24BitsIsRefusedAndHeaderUntouched) {
    std::uint8_t header[PipeFrame::kHeaderSize] = {1, 2, 3, 4};
    // 0x1000000 is one more than 24 bits hold, so it is refused and the preset bytes must stay as
    // they were.
    EXPECT_FALSE(PipeFrame::encodeHeader(ePipeData, 0x1000000, header));
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{1, 2, 3, 4}));
}

TEST(PipeFrameReader, DeliversEveryFrameWholeWhateverThePieces) {
    // 70000 needs the third length byte. The piece sizes range from single bytes up to the whole
    // stream at once.
    Bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::vector<Frame> frames = {
        {ePipeData, {1, 2, 3}}, {ePipePing, {}}, {ePipeData, big}, {ePipeStop, {}}, {ePipeData, {9}}, {0x55, {4, 5}},
    };
    const Bytes stream = encode(frames);
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{4096},
                              stream.size()}) {
        PipeFrameReader reader;
        EXPECT_EQ(decode(stream, piece, reader), frames) << "piece " << piece;
        EXPECT_EQ(reader.pending(), 0u);
    }
}

TEST(PipeFrameReader, NeverAsksBeyondTheCurrentFrame) {
    const Bytes stream = encode({{ePipeData, {1, 2, 3, 4, 5}}, {ePipePing, {}}});
    PipeFrameReader reader;
    EXPECT_EQ(reader.wanted(), 4u);
    std::memcpy(reader.next(), stream.data(), 4);
    EXPECT_FALSE(reader.advance(4));
    EXPECT_EQ(reader.wanted(), 5u);
    // Asking to take 6 bytes when only 5 are wanted is refused, and none of the bytes count.
    EXPECT_FALSE(reader.advance(6));  // more than wanted: refused, nothing taken
    EXPECT_EQ(reader.pending(), 4u);
    std::memcpy(reader.next(), stream.data() + 4, 5);
    EXPECT_TRUE(reader.advance(5));
    EXPECT_EQ(reader.length(), 5u);
    EXPECT_EQ(reader.wanted(), 4u);
}

TEST(PipeFrameReader, AnUnfinishedFrameIsNotDelivered) {
    Bytes stream = encode({{ePipeData, {1, 2, 3}}, {ePipeData, {4, 5, 6, 7}}});
    stream.pop_back();
    PipeFrameReader reader;
    EXPECT_EQ(decode(stream, 1, reader), (std::vector<Frame>{{ePipeData, {1, 2, 3}}}));
    // Seven bytes are held back: the second frame's 4-byte header and the 3 of its 4 payload bytes
    // that arrived.
    EXPECT_EQ(reader.pending(), 7u);
}

}  // namespace
