#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "RleReferenceEncoder.h"
#include "RleTestDecoder.h"
#include "device/ImageRleEncoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(uint8_t value, std::size_t n) { return Bytes(n, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes encode(const Bytes& input) {
    Bytes out;
    EXPECT_TRUE(qxrle_encode(out, input.data(), 8, static_cast<uint32_t>(input.size())));
    return out;
}

// Every encoding must decode to its input, with copies and literals in range;
// only a final piece of 0 bits shorter than a byte may be left to the decoder.
void expectRoundTrip(const Bytes& input, const std::string& what) {
    SCOPED_TRACE(what);
    const Bytes code = encode(input);
    const rle_test::Decoded d = rle_test::decode(code, input.size());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.image, input);
    EXPECT_GT(d.pixels + 8, input.size() * 8);
}

struct CodeCase {
    const char* name;
    Bytes input;
    Bytes code;
};

// Worked by hand from the planning and emitting rules.
TEST(ImageRleEncoder, HandWorkedCodes) {
    const Bytes pattern = {0x55, 0x33, 0x0F, 0x99};
    const CodeCase cases[] = {
        // One run of the colour the decoder starts with: flip, then the run.
        {"128 pixels of 0", repeat(0x00, 16), {0x00, 0x80}},
        // A run of the other colour needs no flip, and 192 more pixels of it
        // take one code byte.
        {"384 pixels of 1", repeat(0xFF, 48), {0xC0, 0xC1}},
        {"128 pixels of 0, then 128 of 1", concat({repeat(0x00, 16), repeat(0xFF, 16)}), {0x00, 0x80, 0x80}},
        // 20 pixels of 1; the 4 pixels of 0 behind them the decoder fills in.
        {"runs end inside a byte", {0xFF, 0xFF, 0xF0}, {0x14}},
        // One-pixel runs cost more than the bytes themselves.
        {"one byte of single pixels", {0x55}, {0xC2, 0x55}},
        {"literal", repeat(0x55, 4), {0xC5, 0x55, 0x55, 0x55, 0x55}},
        // The same, then a literal that starts at the next byte boundary.
        {"runs, then a literal", concat({{0xFF, 0xFF, 0xF0}, pattern}), {0x14, 0xC5, 0x55, 0x33, 0x0F, 0x99}},
        // The pattern and its four zero bytes come back after four 0xFF bytes:
        // copy 8 bytes, 4 bytes between the source's end and the copy.
        {"copy after a gap",
         concat({pattern, repeat(0x00, 4), repeat(0xFF, 4), pattern, repeat(0x00, 4)}),
         {0xC5, 0x55, 0x33, 0x0F, 0x99, 0x00, 0x20, 0x20, 0xFF, 0x04, 0x05}},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.input), c.code);
        const rle_test::Decoded d = rle_test::decode(c.code, c.input.size());
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.image, c.input);
    }
}

TEST(ImageRleEncoder, RoundTripsImagesOfEveryKind) {
    std::mt19937 rng(7);
    auto random = [&](std::size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    // A pen stroke on a blank screen: sparse bits, long runs of 0.
    auto strokes = [&](std::size_t n) {
        Bytes b(n, 0x00);
        for (std::size_t i = 0; i < n; i += 1 + rng() % 97) b[i] = static_cast<uint8_t>(1u << (rng() % 8));
        return b;
    };
    // A period longer than the copy window and one just inside it.
    auto periodic = [&](std::size_t n, std::size_t period) {
        const Bytes unit = random(period);
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
        return b;
    };
    Bytes checker(600);
    for (std::size_t i = 0; i < checker.size(); ++i) checker[i] = (i / 50) % 2 ? 0xAA : 0x55;

    expectRoundTrip({0x00}, "one byte 0");
    expectRoundTrip({0x01}, "one byte ending in 1");
    expectRoundTrip({0xFE}, "one byte ending in 0");
    expectRoundTrip(repeat(0x00, 4800), "blank");
    expectRoundTrip(repeat(0xFF, 4800), "black");
    expectRoundTrip(concat({repeat(0xFF, 24), repeat(0x00, 24), repeat(0xFF, 25)}), "runs around 192 pixels");
    expectRoundTrip(random(3000), "random");
    expectRoundTrip(strokes(6000), "strokes");
    expectRoundTrip(periodic(4000, 3), "period 3");
    expectRoundTrip(periodic(4000, 300), "period 300");
    expectRoundTrip(periodic(4000, 600), "period 600");
    expectRoundTrip(checker, "checker");

    // Rows of every length up to a few hundred bytes, mixing the kinds above.
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = 1 + rng() % 400;
        Bytes row = i % 3 == 0 ? random(n) : i % 3 == 1 ? strokes(n) : periodic(n, 1 + rng() % 40);
        expectRoundTrip(row, "row " + std::to_string(i));
    }

    // Whole frames of the 800 x 480 displays.
    const std::size_t frame = 800 / 8 * 480;
    Bytes signature(frame, 0x00);
    for (std::size_t y = 200; y < 280; ++y)
        for (std::size_t x = 10; x < 90; ++x)
            signature[y * 100 + x] = static_cast<uint8_t>(0xFF >> (rng() % 9));
    expectRoundTrip(random(frame), "random frame");
    expectRoundTrip(strokes(frame), "strokes frame");
    expectRoundTrip(signature, "signature frame");
    expectRoundTrip(periodic(frame, 100), "striped frame");
}

TEST(ImageRleEncoder, RejectsBadShapes) {
    const Bytes input(16, 0xAB);
    struct Shape {
        const uint8_t* data;
        uint32_t width;
        uint32_t height;
    } shapes[] = {
        {nullptr, 8, 2}, {input.data(), 0, 2}, {input.data(), 12, 2}, {input.data(), 8, 0},
    };
    for (const Shape& s : shapes) {
        Bytes out = {1, 2, 3};
        EXPECT_FALSE(qxrle_encode(out, s.data, s.width, s.height)) << s.width << "x" << s.height;
    }
    // Width in bits: 16 bits by 8 rows is the whole of 16 bytes.
    Bytes out;
    ASSERT_TRUE(qxrle_encode(out, input.data(), 16, 8));
    const rle_test::Decoded d = rle_test::decode(out, input.size());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.image, input);
}

TEST(ImageRleEncoder, CopySearchKeepsToTheDistanceLimit) {
    const Bytes pattern = {0x12, 0x34, 0x56, 0x78};
    Bytes filler(300);
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>(0x80 + i % 7);

    // The only earlier copy ends 300 bytes back.
    const Bytes far = concat({pattern, filler, pattern});
    ImageRleMatch m = ImageRleEncoder::findMatch(far.data(), static_cast<uint32_t>(far.size()), 304);
    EXPECT_EQ(m.length, 0u);

    // Two sources of the same length: the earlier one wins.
    const Bytes twice = concat({pattern, {0x00}, pattern, {0x00}, pattern});
    m = ImageRleEncoder::findMatch(twice.data(), static_cast<uint32_t>(twice.size()), 10);
    EXPECT_EQ(m.length, 4u);
    EXPECT_EQ(m.distance, 6u);

    // A copy never runs past 258 bytes nor past the input.
    const Bytes zeros(1000, 0x00);
    m = ImageRleEncoder::findMatch(zeros.data(), 1000, 500);
    EXPECT_EQ(m.length, 258u);
    EXPECT_EQ(m.distance, 242u);
    // Sources further back would end more than 255 bytes away.
    m = ImageRleEncoder::findMatch(zeros.data(), 1000, 996);
    EXPECT_EQ(m.length, 4u);
    EXPECT_EQ(m.distance, 255u);
}

// The indexed copy search must not change one code byte: every row, random and of the shapes
// images have, encodes exactly as the encoder did before, and at every position of one row in
// twenty the search finds what the scan of the whole window found.
TEST(ImageRleEncoder, EncodesExactlyAsTheScanningEncoder) {
    std::mt19937 rng(2024);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random = [&](std::size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    // Few distinct bytes: many sources share their first three bytes, most copies are short
    // and lengths tie.
    auto fewBytes = [&](std::size_t n) {
        static const uint8_t alphabet[] = {0x00, 0xFF, 0x0F, 0xF0, 0x55};
        const std::size_t k = 2 + below(4);
        Bytes b(n);
        for (uint8_t& x : b) x = alphabet[below(k)];
        return b;
    };
    auto strokes = [&](std::size_t n) {
        Bytes b(n, 0x00);
        for (std::size_t i = 0; i < n; i += 1 + below(97)) b[i] = static_cast<uint8_t>(1u << below(8));
        return b;
    };
    // Periods around the copy limits (258 bytes, 255 back, 513 in the window), with a few
    // bytes changed so that copies stop short.
    auto periodic = [&](std::size_t n) {
        static const std::size_t periods[] = {1, 2, 3, 7, 64, 254, 255, 256, 257, 258, 259, 511, 512, 513, 514};
        const std::size_t period = below(2) ? periods[below(std::size(periods))] : 1 + below(600);
        const Bytes unit = random(period);
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % period];
        for (std::size_t k = below(4); k > 0 && n > 0; --k) b[below(n)] ^= static_cast<uint8_t>(1 + below(255));
        return b;
    };
    // Blocks of white, black and noise, as forms have.
    auto blocks = [&](std::size_t n) {
        Bytes b;
        while (b.size() < n) {
            const std::size_t len = 1 + below(60);
            const std::size_t kind = below(3);
            const Bytes block = kind == 0 ? Bytes(len, 0x00) : kind == 1 ? Bytes(len, 0xFF) : random(len);
            b.insert(b.end(), block.begin(), block.end());
        }
        b.resize(n);
        return b;
    };
    // Earlier stretches repeated at distances and lengths around the limits.
    auto repeats = [&](std::size_t n) {
        Bytes b = random(n);
        for (std::size_t at = 0; at < n; at += 1 + below(64)) {
            const std::size_t back = 250 + below(270);
            const std::size_t len = 1 + below(262);
            for (std::size_t i = 0; i < len && at >= back && at + i < n; ++i) b[at + i] = b[at + i - back];
        }
        return b;
    };

    int rows = 0;
    auto check = [&](const Bytes& row, bool everyPosition) {
        ++rows;
        Bytes expected;
        Bytes actual = {0xEE};
        const uint32_t length = static_cast<uint32_t>(row.size());
        const bool expectedOk = rle_reference::encode(expected, row.data(), 8, length);
        ASSERT_EQ(qxrle_encode(actual, row.data(), 8, length), expectedOk) << "row " << rows;
        ASSERT_EQ(actual, expected) << "row " << rows << " of " << length << " bytes";
        if (!everyPosition) return;
        ImageRleMatchFinder finder(row.data(), length);
        // The same search asked only for copies longer than some length finds the same copy
        // when there is a longer one, and none otherwise.
        ImageRleMatchFinder bounded(row.data(), length);
        for (uint32_t pos = 0; pos < length; ++pos) {
            const ImageRleMatch found = finder.find(pos);
            const rle_reference::Match scanned = rle_reference::Encoder::findMatch(row.data(), length, pos);
            ASSERT_EQ(found.length, scanned.length) << "row " << rows << " at " << pos;
            ASSERT_EQ(found.distance, scanned.distance) << "row " << rows << " at " << pos;
            const uint32_t longerThan = pos * 7 % 12;
            const ImageRleMatch longer = bounded.find(pos, longerThan);
            const bool any = scanned.length > longerThan;
            ASSERT_EQ(longer.length, any ? scanned.length : 0) << "row " << rows << " at " << pos;
            ASSERT_EQ(longer.distance, any ? scanned.distance : 0) << "row " << rows << " at " << pos;
        }
    };

    for (int i = 0; i < 20000; ++i) {
        // Mostly rows of up to a few display lines, some of many lines.
        const std::size_t n = 1 + (i % 200 == 0 ? below(6000) : below(300));
        const Bytes row = i % 6 == 0   ? random(n)
                          : i % 6 == 1 ? fewBytes(n)
                          : i % 6 == 2 ? strokes(n)
                          : i % 6 == 3 ? periodic(n)
                          : i % 6 == 4 ? blocks(n)
                                       : repeats(n);
        check(row, i % 20 == 0);
        if (HasFatalFailure()) return;
    }
    // Whole frames of the 800 x 480 displays.
    const std::size_t frame = 800 / 8 * 480;
    check(Bytes(frame, 0x00), true);
    check(strokes(frame), false);
    check(blocks(frame), false);
    check(repeats(frame), false);
    EXPECT_EQ(rows, 20004);
}

}  // namespace
