/*
 * Exercises PadImage: loading raw rows or in-memory BMP files, converting them to monochrome rows
 * or big-endian RGB565 pixels, and producing raw, zlib or run-length output through
 * getCompressedData, plus the static zipCompress. makeBmp builds little-endian BMP files from a
 * BmpShape, and flipped reverses row order. Monochrome encodings are checked against the flipped
 * rows, because stored data keeps the bottom row first and the encodings send the top row first.
 * zlib output is checked with inflate and run-length output with rle_test::decode. Failure cases
 * check that a rejected call leaves the image, the output vector and the encoding value untouched.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "RleTestDecoder.h"
#include "device/PadImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as every BMP header field is little-endian: 0x1234 gives 0x34, then 0x12.
void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Two little-endian halves, low half first: 0x00030002 gives 02 00 03 00.
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A BMP file image; rows in stored order, each padded to the stride here.
struct BmpShape {
    uint32_t width;
    uint32_t height;
    uint16_t bits;
    std::vector<uint32_t> palette;  // 0x00RRGGBB
    // rows[0] is the first row in the file, which is the bottom row unless topDown is set.
    std::vector<Bytes> rows;        // missing rows and bytes are 0
    // Written as a negative height in the header.
    bool topDown = false;
    // Header compression value: the tests use 1 (run-length, refused) and 3 (bit fields).
    uint32_t compression = 0;
    std::vector<uint32_t> masks = {};  // bit fields: red, green, blue, behind the header
};

Bytes makeBmp(const BmpShape& s) {
    // Row bits rounded up to a multiple of 32, then expressed in bytes. 800 pixels at 24 bits:
    // (19200 + 31) / 32 * 4 = 2400 bytes; 16 pixels at 1 bit: 4 bytes.
    const uint32_t stride = (uint32_t{s.bits} * s.width + 31) / 32 * 4;
    // 14-byte file header, 40-byte info header, then 4 bytes per mask and per palette entry. A
    // 1-bit image with 2 colours gives 62, which is why the "headers only" case cuts its file to
    // 62 bytes.
    const uint32_t offset = 14 + 40 + 4 * static_cast<uint32_t>(s.masks.size() + s.palette.size());
    const uint32_t total = offset + stride * s.height;
    Bytes b = {'B', 'M'};
    put32(b, total);
    put32(b, 0);
    put32(b, offset);
    put32(b, 40);
    put32(b, s.width);
    // The two's-complement cast stores -height, the BMP marker for rows stored top first.
    put32(b, s.topDown ? static_cast<uint32_t>(-static_cast<int32_t>(s.height)) : s.height);
    put16(b, 1);
    put16(b, s.bits);
    put32(b, s.compression);
    // Image size, both resolutions, colours used and important colours, all left at 0.
    for (int i = 0; i < 5; ++i) put32(b, 0);
    for (uint32_t m : s.masks) put32(b, m);
    for (uint32_t c : s.palette) put32(b, c);
    for (uint32_t y = 0; y < s.height; ++y) {
        // Missing rows become all zero, and every row is zero-padded to the stride.
        Bytes row = y < s.rows.size() ? s.rows[y] : Bytes();
        row.resize(stride, 0);
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

// A palette of n entries, all black, for tests that only need the right entry count.
std::vector<uint32_t> grey(std::size_t n) { return std::vector<uint32_t>(n, 0); }

// One byte more than expected: a stream that inflates to exactly expected + 1 bytes still decodes,
// and the size comparison in the caller reports it. A longer stream makes uncompress fail the
// EXPECT.
Bytes inflate(const Bytes& z, std::size_t expected) {
    Bytes out(expected + 1);
    uLongf length = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &length, z.data(), static_cast<uLong>(z.size())), Z_OK);
    out.resize(length);
    return out;
}

// Seeded mt19937, so each seed always yields the same bytes and failures repeat.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Rows of `rowBytes` in reverse order.
Bytes flipped(const Bytes& data, std::size_t rowBytes) {
    Bytes out;
    // Counts y down from the last whole row to 0. Bytes after the last whole row are dropped.
    for (std::size_t y = data.size() / rowBytes; y-- > 0;)
        out.insert(out.end(), data.begin() + y * rowBytes, data.begin() + (y + 1) * rowBytes);
    return out;
}

TEST(PadImage, RawRowsOfTheExactSizeOnly) {
    // 12 pixels round up to 2 bytes a row, so exactly 6 bytes are accepted.
    PadImage image(12, 3);  // 2 bytes a row
    const Bytes rows = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    ASSERT_EQ(image.setImageData(rows.data(), rows.size()), 0);
    EXPECT_EQ(image.getImageData(), rows);
    EXPECT_FALSE(image.isColor());

    const Bytes longer = {1, 2, 3, 4, 5, 6, 7};
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{7}}) {
        // Each wrong size returns -1 and keeps the previously loaded rows.
        EXPECT_EQ(image.setImageData(longer.data(), n), -1) << n << " bytes";
        EXPECT_EQ(image.getImageData(), rows);
    }
    EXPECT_EQ(image.setImageData(nullptr, 6), -1);

    // Rows that happen to begin like a BMP file are still rows.
    const Bytes bmLike = {'B', 'M', 0, 0, 0xFF, 0xFF};
    // An input of exactly the row size is taken as rows, even if it starts with "BM".
    ASSERT_EQ(image.setImageData(bmLike.data(), bmLike.size()), 0);
    EXPECT_EQ(image.getImageData(), bmLike);
}

// 396 pixels a row is not a whole number of bytes: every byte of every row
// must still reach the encoders.
TEST(PadImage, MonochromeEncodingsInvertToTheTopFirstRows) {
    // 396 / 8 = 49.5, so each row holds 50 bytes, and the last 4 bits of each row are padding.
    const uint32_t width = 396, height = 100, rowBytes = 50;
    Bytes rows(rowBytes * height, 0x00);
    // A distinct byte per row, at a column that moves with y, so a dropped or misplaced row
    // changes the output.
    for (uint32_t y = 0; y < height; ++y) rows[y * rowBytes + (y % rowBytes)] = static_cast<uint8_t>(0x81 + y);
    rows.back() = 0x0F;  // the last byte of the top row
    PadImage image(width, height);
    ASSERT_EQ(image.setImageData(rows.data(), rows.size()), 0);
    const Bytes topFirst = flipped(rows, rowBytes);

    Bytes out;
    // Sentinel showing that a successful call writes the encoding.
    uint32_t encoding = 0x55;
    ASSERT_EQ(image.getCompressedData(PadImage::eRaw, out, encoding), 0);
    EXPECT_EQ(encoding, PadImage::kMonoRaw);
    EXPECT_EQ(out, topFirst);

    ASSERT_EQ(image.getCompressedData(PadImage::eZlib, out, encoding), 0);
    EXPECT_EQ(encoding, PadImage::kMonoZlib);
    EXPECT_EQ(inflate(out, topFirst.size()), topFirst);

    ASSERT_EQ(image.getCompressedData(PadImage::eRunLength, out, encoding), 0);
    EXPECT_EQ(encoding, PadImage::kMonoRunLength);
    const rle_test::Decoded d = rle_test::decode(out, topFirst.size());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.image, topFirst);
    // The decoded pixel count may fall short of the image's bits by at most 7, part of one byte.
    EXPECT_GT(d.pixels + 8, topFirst.size() * 8);

    // The smaller of raw and zlib: a sparse image packs, noise does not.
    ASSERT_EQ(image.getCompressedData(PadImage::eSmallest, out, encoding), 0);
    // The mostly zero image compresses, so eSmallest picks zlib over raw.
    EXPECT_EQ(encoding, PadImage::kMonoZlib);
    EXPECT_LT(out.size(), topFirst.size());
    const Bytes noise = randomBytes(rows.size(), 3);
    ASSERT_EQ(image.setImageData(noise.data(), noise.size()), 0);
    ASSERT_EQ(image.getCompressedData(PadImage::eSmallest, out, encoding), 0);
    // Random rows do not shrink under zlib, so eSmallest falls back to raw rows.
    EXPECT_EQ(encoding, PadImage::kMonoRaw);
    EXPECT_EQ(out, flipped(noise, rowBytes));
}

// Whole frames of every pad's display must go out in each monochrome mode: blank ones have
// runs and copies at their longest, noise has literals throughout.
TEST(PadImage, EveryFrameOfThePadsDisplaysEncodesInEveryMonochromeMode) {
    struct Display {
        uint32_t width;
        uint32_t height;
    };
    const Display displays[] = {{396, 100}, {320, 200}, {640, 480}, {800, 480}};
    for (const Display& display : displays) {
        // Bytes per row rounded up: 396 pixels give 50; the other widths divide by 8.
        const std::size_t rowBytes = (display.width + 7) / 8;
        const std::size_t size = rowBytes * display.height;
        Bytes form(size, 0xFF);  // white, a box and a signature line
        for (std::size_t x = 2; x + 2 < rowBytes; ++x)
            form[10 * rowBytes + x] = form[(display.height - 10) * rowBytes + x] = 0x00;
        // 0x7F clears only the leftmost bit of byte column 2: a one-pixel vertical line.
        for (std::size_t y = 10; y < display.height - 10; ++y) form[y * rowBytes + 2] = 0x7F;
        // Shifted 0xF0 patterns along row 30 add short runs between the long white ones.
        for (std::size_t x = 5; x + 5 < rowBytes; ++x) form[30 * rowBytes + x] = static_cast<uint8_t>(0xF0 >> (x % 4));
        const struct {
            const char* name;
            Bytes rows;
        } frames[] = {{"blank", Bytes(size, 0x00)}, {"white", Bytes(size, 0xFF)}, {"form", form},
                      {"noise", randomBytes(size, display.width)}};
        for (const auto& frame : frames) {
            SCOPED_TRACE(std::to_string(display.width) + " x " + std::to_string(display.height) + ", " + frame.name);
            PadImage image(display.width, display.height);
            ASSERT_EQ(image.setImageData(frame.rows.data(), frame.rows.size()), 0);
            const Bytes topFirst = flipped(frame.rows, rowBytes);
            // eRunLength is checked separately below, since its output is decoded rather than
            // inflated.
            for (int mode : {int{PadImage::eSmallest}, int{PadImage::eRaw}, int{PadImage::eZlib}}) {
                Bytes out;
                uint32_t encoding = 0x55;
                ASSERT_EQ(image.getCompressedData(mode, out, encoding), 0) << "mode " << mode;
                // eSmallest may choose raw or zlib, so the reported encoding decides how the
                // output is compared.
                EXPECT_EQ(encoding == PadImage::kMonoRaw ? out : inflate(out, size), topFirst) << "mode " << mode;
            }
            Bytes code;
            uint32_t encoding = 0x55;
            ASSERT_EQ(image.getCompressedData(PadImage::eRunLength, code, encoding), 0);
            EXPECT_EQ(encoding, PadImage::kMonoRunLength);
            const rle_test::Decoded d = rle_test::decode(code, size);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.image, topFirst);
        }
    }
}

// With no image loaded every mode fails. On a monochrome image, modes outside 0 to 3 fail. On a
// colour image, -1 fails, while ColourEncodings shows 7 succeeding as raw.
TEST(PadImage, NoImageOrUnknownModeFails) {
    Bytes out = {9};
    uint32_t encoding = 0x55;
    PadImage empty(16, 2);
    for (int mode : {0, 1, 2, 3})
        EXPECT_EQ(empty.getCompressedData(mode, out, encoding), -1) << "mode " << mode;

    PadImage mono(16, 2);
    const Bytes rows(4, 0xF0);
    ASSERT_EQ(mono.setImageData(rows.data(), rows.size()), 0);
    for (int mode : {-1, 4, 255}) EXPECT_EQ(mono.getCompressedData(mode, out, encoding), -1) << "mode " << mode;

    PadImage colour(800, 1);
    const Bytes bmp = makeBmp({800, 1, 24, {}, {}});
    ASSERT_EQ(colour.setImageData(bmp.data(), bmp.size()), 0);
    EXPECT_EQ(colour.getCompressedData(-1, out, encoding), -1);

    // None of the failing calls touched the output vector or the encoding.
    EXPECT_EQ(out, Bytes{9});
    EXPECT_EQ(encoding, 0x55u);
}

// In 1-bit bitmaps a set bit must mean the lighter palette colour. With the palette white, black
// the bits invert: 0x0F becomes 0xF0 and 0x81 becomes 0x7E. The result keeps bottom-row-first
// order.
TEST(PadImage, MonochromeBitmapSetBitsAreTheLighterColour) {
    const Bytes bottom = {0x0F, 0x81}, top = {0xF0, 0x3C};
    struct Case {
        const char* name;
        std::vector<uint32_t> palette;
        bool topDown;
        Bytes expected;  // bottom row first
    } cases[] = {
        {"black, white", {0x000000, 0xFFFFFF}, false, {0x0F, 0x81, 0xF0, 0x3C}},
        {"white, black", {0xFFFFFF, 0x000000}, false, {0xF0, 0x7E, 0x0F, 0xC3}},
        // Stored top row first, the same picture.
        {"top-down", {0x000000, 0xFFFFFF}, true, {0x0F, 0x81, 0xF0, 0x3C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpShape shape{16, 2, 1, c.palette, {bottom, top}};
        // The top-down file stores the same picture in the other order, so the expected bytes are
        // the same.
        if (c.topDown) shape.rows = {top, bottom};
        shape.topDown = c.topDown;
        const Bytes bmp = makeBmp(shape);
        PadImage image(16, 2);
        ASSERT_EQ(image.setImageData(bmp.data(), bmp.size()), 0);
        EXPECT_FALSE(image.isColor());
        EXPECT_EQ(image.getImageData(), c.expected);
    }
}

// Each depth of the 800-pixel colour displays: stored row 0 (the bottom row)
// carries the test pixels and becomes the last output row.
TEST(PadImage, ColourBitmapsBecomeRgb565TopRowFirst) {
    // All entries are black except the ones set below.
    std::vector<uint32_t> pal8 = grey(256), pal4 = grey(16), pal2 = grey(4);
    pal8[1] = 0xFF0000;
    pal8[2] = 0x0000FF;
    pal4[3] = 0x00FF00;
    pal4[0xA] = 0xFFFFFF;
    // Each 2-bit index maps to its own colour: 0 black, 1 red, 2 green, 3 blue.
    pal2 = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    struct Case {
        uint16_t bits;
        std::vector<uint32_t> palette;
        Bytes row;
        std::vector<uint16_t> expected;
    } cases[] = {
        {24, {}, {0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF}, {0x001F, 0xF800}},
        {32, {}, {0x00, 0xFF, 0x00, 0x00, 0x10, 0x20, 0x30, 0xAA}, {0x07E0, 0x3102}},
        {16, {}, {0xFF, 0x7F, 0xE0, 0x03, 0x00, 0x7C, 0x1F, 0x00}, {0xFFDF, 0x07C0, 0xF800, 0x001F}},
        {8, pal8, {0x01, 0x02}, {0xF800, 0x001F}},
        {4, pal4, {0x3A}, {0x07E0, 0xFFFF}},
        {2, pal2, {0x1B}, {0x0000, 0xF800, 0x07E0, 0x001F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits");
        const Bytes bmp = makeBmp({800, 2, c.bits, c.palette, {c.row}});
        PadImage image(800, 2);
        ASSERT_EQ(image.setImageData(bmp.data(), bmp.size()), 0);
        ASSERT_TRUE(image.isColor());
        const Bytes& data = image.getImageData();
        // Two bytes per pixel for 800 x 2 pixels, with no row padding.
        ASSERT_EQ(data.size(), 800u * 2 * 2);
        for (std::size_t x = 0; x < c.expected.size(); ++x) {
            // Second output row: the stored bottom row comes out last.
            const std::size_t at = (800 + x) * 2;
            // Each pixel is read high byte first.
            EXPECT_EQ(data[at] << 8 | data[at + 1], c.expected[x]) << "pixel " << x;
        }
        // The top row comes from the omitted stored row 1, which makeBmp filled with zeros.
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 1600), Bytes(1600, 0)) << "top row";
    }

    // A top-down bitmap stores its top row first.
    const Bytes bmp = makeBmp({800, 2, 24, {}, {{0xFF, 0x00, 0x00}}, true});
    PadImage image(800, 2);
    ASSERT_EQ(image.setImageData(bmp.data(), bmp.size()), 0);
    // Top-down row 0 is the top row, so the blue pixel 0x001F leads the output.
    EXPECT_EQ(image.getImageData()[0], 0x00);
    EXPECT_EQ(image.getImageData()[1], 0x1F);
}

// Bit-field bitmaps: each pixel's colours where the masks put them.
TEST(PadImage, BitFieldBitmapsKeepTheColoursTheyDeclare) {
    // BMP compression value for bit-field masks.
    constexpr uint32_t kBitFields = 3;
    struct Case {
        const char* name;
        uint16_t bits;
        std::vector<uint32_t> masks;
        Bytes row;
        std::vector<uint16_t> expected;
    } cases[] = {
        // Red, all six green bits, blue, the lowest bit of each, white.
        {"5-6-5", 16, {0xF800, 0x07E0, 0x001F},
         {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x21, 0x08, 0xFF, 0xFF},
         {0xF800, 0x07E0, 0x001F, 0x0821, 0xFFFF}},
        {"5-5-5 declared", 16, {0x7C00, 0x03E0, 0x001F}, {0xFF, 0x7F, 0xE0, 0x03}, {0xFFDF, 0x07C0}},
        // Red in the lowest byte, blue in the third.
        {"32 bits, red first", 32, {0x000000FF, 0x0000FF00, 0x00FF0000},
         {0x30, 0x20, 0x10, 0xAA, 0xFF, 0x00, 0x00, 0x00}, {0x3102, 0xF800}},
        // Ten bits per colour: the highest eight count.
        {"32 bits, 10-10-10", 32, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0xFF, 0x03, 0x00, 0x00}, {0x001F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bmp = makeBmp({800, 1, c.bits, {}, {c.row}, false, kBitFields, c.masks});
        PadImage image(800, 1);
        ASSERT_EQ(image.setImageData(bmp.data(), bmp.size()), 0);
        ASSERT_TRUE(image.isColor());
        const Bytes& data = image.getImageData();
        for (std::size_t x = 0; x < c.expected.size(); ++x)
            EXPECT_EQ(data[2 * x] << 8 | data[2 * x + 1], c.expected[x]) << "pixel " << x;
    }
}

// Each malformed or mismatched bitmap must be refused by both setImageData and loadBitmap, keeping
// the 0x5A rows and monochrome state.
TEST(PadImage, BadBitmapsLeaveTheImageAlone) {
    Bytes cut = makeBmp({800, 2, 24, {}, {}});
    // One byte short of the total that the header declares.
    cut.pop_back();
    Bytes noPixels = makeBmp({16, 2, 1, grey(2), {}});
    noPixels.resize(62);
    struct Case {
        const char* name;
        uint32_t width;
        Bytes bmp;
    } cases[] = {
        {"truncated", 800, cut},
        {"headers only", 16, noPixels},
        {"wrong width", 800, makeBmp({799, 2, 24, {}, {}})},
        {"wrong height", 16, makeBmp({16, 3, 1, grey(2), {}})},
        {"colour on a monochrome display", 16, makeBmp({16, 2, 24, {}, {}})},
        {"4 bits on a monochrome display", 16, makeBmp({16, 2, 4, grey(16), {}})},
        {"run-length compressed", 800, makeBmp({800, 2, 8, grey(256), {}, false, 1})},
        {"overlapping pixels", 800, makeBmp({800, 2, 20, {}, {}})},
        {"no pixels per row", 800, makeBmp({800, 2, 0, {}, {}})},
        {"bit fields without their masks", 800, makeBmp({800, 2, 16, {}, {}, false, 3})},
        {"bit fields on 24 bits", 800, makeBmp({800, 2, 24, {}, {}, false, 3, {0xFF0000, 0xFF00, 0xFF}})},
        {"bit fields on palette pixels", 800, makeBmp({800, 2, 8, grey(256), {}, false, 3, {0xE0, 0x1C, 0x03}})},
        {"bit fields on a monochrome image", 16, makeBmp({16, 2, 1, grey(2), {}, false, 3, {4, 2, 1}})},
        {"overlapping masks", 800, makeBmp({800, 2, 16, {}, {}, false, 3, {0xF800, 0x0FE0, 0x001F}})},
        {"mask with a gap", 800, makeBmp({800, 2, 16, {}, {}, false, 3, {0xF800, 0x07E0, 0x0015}})},
        {"mask beyond the pixel", 800, makeBmp({800, 2, 16, {}, {}, false, 3, {0x1F0000, 0x07E0, 0x001F}})},
        {"empty mask", 800, makeBmp({800, 2, 16, {}, {}, false, 3, {0xF800, 0, 0x001F}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PadImage image(c.width, 2);
        // Raw rows of the exact size are loaded first, so any change made by a failed load would
        // show.
        const Bytes before(image.expectedSize(), 0x5A);
        ASSERT_EQ(image.setImageData(before.data(), before.size()), 0);
        EXPECT_EQ(image.setImageData(c.bmp.data(), c.bmp.size()), -1);
        EXPECT_EQ(image.loadBitmap(c.bmp.data(), c.bmp.size()), -1);
        EXPECT_EQ(image.getImageData(), before);
        EXPECT_FALSE(image.isColor());
    }
}

TEST(PadImage, ColourEncodings) {
    const uint32_t width = 800, height = 4;
    BmpShape shape{width, height, 24, {}, {}};
    const Bytes flat = makeBmp(shape);
    // Rows are added only after flat is built, so flat's pixels are all zero.
    for (uint32_t y = 0; y < height; ++y) shape.rows.push_back(randomBytes(width * 3, 5 + y));
    const Bytes noisy = makeBmp(shape);

    PadImage image(width, height);
    ASSERT_EQ(image.setImageData(flat.data(), flat.size()), 0);
    const Bytes pixels = image.getImageData();
    Bytes out;
    uint32_t encoding = 0;
    // Run-length and unknown modes such as 7 fall back to raw for colour images.
    for (int mode : {int{PadImage::eRaw}, int{PadImage::eRunLength}, 7}) {
        ASSERT_EQ(image.getCompressedData(mode, out, encoding), 0);
        EXPECT_EQ(encoding, PadImage::kColorRaw) << "mode " << mode;
        EXPECT_EQ(out, pixels);
    }
    for (int mode : {int{PadImage::eZlib}, int{PadImage::eSmallest}}) {
        ASSERT_EQ(image.getCompressedData(mode, out, encoding), 0);
        EXPECT_EQ(encoding, PadImage::kColorZlib) << "mode " << mode;
        EXPECT_EQ(inflate(out, pixels.size()), pixels);
    }

    // Noise does not pack: the smallest is raw, zlib on request still zlib.
    ASSERT_EQ(image.setImageData(noisy.data(), noisy.size()), 0);
    ASSERT_EQ(image.getCompressedData(PadImage::eSmallest, out, encoding), 0);
    EXPECT_EQ(encoding, PadImage::kColorRaw);
    EXPECT_EQ(out, image.getImageData());
    ASSERT_EQ(image.getCompressedData(PadImage::eZlib, out, encoding), 0);
    EXPECT_EQ(encoding, PadImage::kColorZlib);
    // Random pixels grow under zlib, yet eZlib still returns zlib.
    EXPECT_GT(out.size(), image.getImageData().size());
    EXPECT_EQ(inflate(out, image.getImageData().size()), image.getImageData());
}

TEST(PadImage, ZipCompressIsAZlibStreamAtLevel9) {
    const Bytes input = randomBytes(70000, 9);
    Bytes out;
    ASSERT_EQ(PadImage::zipCompress(input, out), 0);
    ASSERT_GE(out.size(), 2u);
    // 0x78 is deflate with a 32K window.
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0xDA);  // the header's flag byte for the best compression
    EXPECT_EQ(inflate(out, input.size()), input);

    // Empty input still yields a complete stream that inflates to nothing.
    ASSERT_EQ(PadImage::zipCompress(Bytes(), out), 0);
    EXPECT_TRUE(inflate(out, 0).empty());
}

// Each result is what compress2 at level 9 makes, whatever came before it (big after small,
// compressible after random).
TEST(PadImage, ZipCompressMakesCompress2sBytes) {
    Bytes frame(48000, 0x00);  // a pad frame: blank, with a few strokes
    // A sparse stroke every 97 bytes.
    for (std::size_t i = 0; i < frame.size(); i += 97) frame[i] = static_cast<uint8_t>(0xF0 >> (i % 5));
    Bytes stripes(48000);
    // Alternating 100-byte bands of 0x00 and 0xFF.
    for (std::size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / 100) % 2 ? 0xFF : 0x00;
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", Bytes()},
        {"one byte", Bytes{0x5A}},
        {"small text", Bytes{'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'd'}},
        {"blank frame", Bytes(48000, 0x00)},
        {"frame with strokes", frame},
        {"random frame", randomBytes(48000, 3)},
        {"striped frame", stripes},
        {"random, large", randomBytes(300000, 4)},
        {"small after large", randomBytes(17, 5)},
        {"empty again", Bytes()},
        {"blank frame again", Bytes(48000, 0x00)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference output is made with compress2 at level 9 into a compressBound-sized
        // buffer.
        Bytes expected(compressBound(c.input.size()));
        uLongf length = expected.size();
        ASSERT_EQ(compress2(expected.data(), &length, c.input.data(), c.input.size(), 9), Z_OK);
        expected.resize(length);
        // Prefilled, to show that zipCompress replaces rather than appends.
        Bytes out{1, 2, 3};
        ASSERT_EQ(PadImage::zipCompress(c.input, out), 0);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
