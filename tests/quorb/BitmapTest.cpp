/*
 * Exercises quorb::Bitmap in three roles: a read-only view over a caller's buffer, a writable view
 * that patches header, palette and pixel bytes in place, and an owned image built from setters and
 * written out as BMP bytes. BmpSpec serialises every stored field in little-endian order, so each
 * parse case changes one field of an otherwise valid 66-byte monochrome file. stateOf parses a
 * buffer and returns its state: 0 for unusable headers, 1 when the headers are valid but the pixel
 * rows are short, and 2 for a whole image. Owned images are built with create, then optional
 * setters, then setPixelData, and produce data only once they are complete.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorb/Bitmap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first: put32(b, 0x11223344) appends 44 33 22 11.
void put16(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t get32(const std::uint8_t* p) {
    // The top byte is widened to 32 bits before the shift by 24, because shifting a promoted int
    // byte of 0x80 or more that far would overflow.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// The fields of a BMP file as stored, so that each case changes one thing.
struct BmpSpec {
    // When false, the 14-byte file header is left out and the bytes start at the information
    // header.
    bool fileHeader = true;
    char magic[2] = {'B', 'M'};
    // A value of -1 stores the computed file length; any other value is stored as given, so a case
    // can make the stored length disagree with the buffer.
    std::int64_t total = -1;  // -1: the real length
    std::uint16_t reserved1 = 0, reserved2 = 0;
    std::int64_t offset = -1;  // -1: right behind the palette
    std::uint32_t headerSize = 40;
    std::int32_t width = 1, height = 1;
    std::uint16_t planes = 1, bitCount = 1;
    std::uint32_t compression = 0, imageSize = 0;
    std::int32_t xRes = 2835, yRes = 2835;
    std::uint32_t colorsUsed = 0, colorsImportant = 0;
    std::vector<std::uint32_t> palette = {0x00FFFFFF, 0x00000000};
    // One row of a 1-bit, 1-pixel image, padded to four bytes; 0x80 sets its single pixel.
    Bytes pixels = Bytes(4, 0x80);

    Bytes bytes() const {
        Bytes b;
        // For the default spec this is 14 + 40 + 4 * 2 = 62 bytes ahead of the pixels, and len is
        // 62 + 4 = 66.
        std::uint32_t before = (fileHeader ? 14 : 0) + headerSize + 4 * static_cast<std::uint32_t>(palette.size());
        std::uint32_t len = before + static_cast<std::uint32_t>(pixels.size());
        if (fileHeader) {
            b.push_back(static_cast<std::uint8_t>(magic[0]));
            b.push_back(static_cast<std::uint8_t>(magic[1]));
            put32(b, total < 0 ? len : static_cast<std::uint32_t>(total));
            put16(b, reserved1);
            put16(b, reserved2);
            put32(b, offset < 0 ? before : static_cast<std::uint32_t>(offset));
        }
        put32(b, headerSize);
        put32(b, static_cast<std::uint32_t>(width));
        put32(b, static_cast<std::uint32_t>(height));
        put16(b, planes);
        put16(b, bitCount);
        put32(b, compression);
        put32(b, imageSize);
        put32(b, static_cast<std::uint32_t>(xRes));
        put32(b, static_cast<std::uint32_t>(yRes));
        put32(b, colorsUsed);
        put32(b, colorsImportant);
        // A header longer than 40 bytes is padded with 0xEE. The 4096 cap means a huge headerSize
        // such as 0xffffffff still writes only the 40 standard bytes.
        if (headerSize > 40 && headerSize <= 4096) b.resize(b.size() + (headerSize - 40), 0xEE);  // rest of a longer header
        for (std::uint32_t p : palette) put32(b, p);
        b.insert(b.end(), pixels.begin(), pixels.end());
        return b;
    }
};

// Truncates a copy to n bytes so that a case can end the buffer inside a chosen field.
Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

int stateOf(const Bytes& b, bool fileHeader = true) {
    quorb::Bitmap bmp(b.data(), static_cast<std::uint32_t>(b.size()), fileHeader);
    return bmp.getState();
}

// --- parsing -------------------------------------------------------------

TEST(BitmapParse, MonochromePixelReferenceFile) {
    const Bytes file = BmpSpec{}.bytes();
    ASSERT_EQ(file.size(), 66u);
    // The lambda's Bitmap goes out of scope and only its copy survives, while file still owns the
    // bytes both of them view.
    const quorb::Bitmap copy = [&] {
        quorb::Bitmap bmp(static_cast<const void*>(file.data()), 66, true);
        EXPECT_EQ(bmp.getState(), quorb::Bitmap::kComplete);
        EXPECT_EQ(bmp.getSize(), 66u);
        EXPECT_EQ(bmp.getBitsOffset(), 62u);
        EXPECT_EQ(bmp.getHeaderSize(), 40u);
        EXPECT_EQ(bmp.getData(), file.data());
        EXPECT_EQ(bmp.getPixels(), file.data() + 62);
        return bmp;
    }();
    // A copy of a view still describes the caller's buffer.
    EXPECT_EQ(copy.getWidth(), 1u);
    EXPECT_EQ(copy.getHeight(), 1u);
    EXPECT_EQ(copy.getBitCount(), 1u);
    EXPECT_EQ(copy.getXResolution(), 2835u);
    EXPECT_EQ(copy.getPaletteSize(), 2u);
    EXPECT_EQ(copy.getPaletteEntry(0), 0x00FFFFFFu);
    EXPECT_EQ(copy.getPaletteEntry(1), 0u);
    // An index past the two entries reads as 0 instead of failing.
    EXPECT_EQ(copy.getPaletteEntry(2), 0u);
    // One pixel at 1 bit per pixel fills part of one byte, and the row is rounded up to 4 bytes.
    EXPECT_EQ(copy.getStride(), 4u);
}

struct ParseCase {
    const char* name;
    Bytes bytes;
    bool fileHeader;
    int state;
};

// Returns a default spec with one change applied, so each table entry states only what it breaks.
BmpSpec with(void (*change)(BmpSpec&)) {
    BmpSpec s;
    change(s);
    return s;
}

TEST(BitmapParse, StateTable) {
    const Bytes mono = BmpSpec{}.bytes();
    // Worked sizes for the default file: the palette ends at 62, so a cut at 61 gives 0 and a cut
    // at 65 loses one pixel byte and gives 1. Headerless, the palette ends at 48 and the pixels at
    // 52, hence 0 at 47 and 1 at 51. A stored total larger than the buffer still gives 2, while a
    // total of 65 gives 1. Compression 5 is accepted and 6 is rejected.
    const ParseCase cases[] = {
        {"empty", {}, true, 0},
        {"cut in the file header", cut(mono, 10), true, 0},
        {"cut in the info header", cut(mono, 40), true, 0},
        {"palette past the end", cut(mono, 61), true, 0},
        {"last pixel byte missing", cut(mono, 65), true, 1},
        {"wrong magic", with([](BmpSpec& s) { s.magic[1] = 'A'; }).bytes(), true, 0},
        {"total size below 54", with([](BmpSpec& s) { s.total = 53; }).bytes(), true, 0},
        {"first reserved word set", with([](BmpSpec& s) { s.reserved1 = 1; }).bytes(), true, 0},
        {"second reserved word set", with([](BmpSpec& s) { s.reserved2 = 1; }).bytes(), true, 0},
        {"pixel offset below 54", with([](BmpSpec& s) { s.offset = 53; }).bytes(), true, 0},
        {"header size 39", with([](BmpSpec& s) { s.headerSize = 39; }).bytes(), true, 0},
        {"negative width", with([](BmpSpec& s) { s.width = -1; }).bytes(), true, 0},
        {"compression 6", with([](BmpSpec& s) { s.compression = 6; }).bytes(), true, 0},
        {"compression 5", with([](BmpSpec& s) { s.compression = 5; }).bytes(), true, 2},
        {"negative x resolution", with([](BmpSpec& s) { s.xRes = -1; }).bytes(), true, 0},
        {"negative y resolution", with([](BmpSpec& s) { s.yRes = -1; }).bytes(), true, 0},
        {"more colours used than bits allow", with([](BmpSpec& s) { s.colorsUsed = 3; }).bytes(), true, 0},
        {"total size short of the pixels", with([](BmpSpec& s) { s.total = 65; }).bytes(), true, 1},
        {"total size beyond the buffer", with([](BmpSpec& s) { s.total = 1000; }).bytes(), true, 2},
        {"pixel offset beyond the buffer", with([](BmpSpec& s) { s.offset = 1000; }).bytes(), true, 1},
        {"pixel offset at 2^32-1", with([](BmpSpec& s) { s.offset = 0xffffffff; }).bytes(), true, 1},
        {"header size 2^32-1", with([](BmpSpec& s) { s.headerSize = 0xffffffff; s.palette.clear(); })
                                   .bytes(), true, 0},
        // 32-bit arithmetic would see 2^32 pixel bytes as none.
        {"stride x height wraps 32 bits",
         with([](BmpSpec& s) { s.width = 0x40000000; s.bitCount = 32; s.palette.clear(); }).bytes(), true, 1},
        {"huge width and height",
         with([](BmpSpec& s) { s.width = 0x7fffffff; s.height = 0x7fffffff; s.bitCount = 24; s.palette.clear(); })
             .bytes(), true, 1},
        {"lowest height", with([](BmpSpec& s) { s.height = INT32_MIN; }).bytes(), true, 1},
        {"zero height has no rows", with([](BmpSpec& s) { s.height = 0; s.pixels.clear(); }).bytes(), true, 2},
        // Bit counts without a stride of their own still need their rows.
        {"2 bits, rows missing",
         with([](BmpSpec& s) { s.bitCount = 2; s.width = 100; s.palette.clear(); }).bytes(), true, 1},
        {"2 bits, rows present",
         with([](BmpSpec& s) { s.bitCount = 2; s.width = 16; s.palette.clear(); }).bytes(), true, 2},
        {"bit count 0 has no rows", with([](BmpSpec& s) { s.bitCount = 0; s.palette.clear(); }).bytes(), true, 2},
        {"headerless", with([](BmpSpec& s) { s.fileHeader = false; }).bytes(), false, 2},
        {"headerless, last pixel byte missing", cut(with([](BmpSpec& s) { s.fileHeader = false; }).bytes(), 51),
         false, 1},
        {"headerless, palette cut", cut(with([](BmpSpec& s) { s.fileHeader = false; }).bytes(), 47), false, 0},
    };
    for (const ParseCase& c : cases) {
        // Tags any failure in the loop with the case name, since every case runs the same check.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stateOf(c.bytes, c.fileHeader), c.state);
    }
}

TEST(BitmapParse, InvalidBufferReportsNothing) {
    // Compression 6 makes the buffer invalid. Width 7 is stored but must not be reported, so every
    // getter gives 0 or null.
    Bytes b = with([](BmpSpec& s) { s.compression = 6; s.width = 7; }).bytes();
    quorb::Bitmap bmp(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), true);
    EXPECT_EQ(bmp.getState(), 0);
    EXPECT_EQ(bmp.getWidth(), 0u);
    EXPECT_EQ(bmp.getPaletteSize(), 0u);
    EXPECT_EQ(bmp.getPixels(), nullptr);

    // A null buffer gives state 0 and size 0, whatever length is passed in.
    quorb::Bitmap none(static_cast<const void*>(nullptr), 100, true);
    EXPECT_EQ(none.getState(), 0);
    EXPECT_EQ(none.getData(), nullptr);
    EXPECT_EQ(none.getSize(), 0u);
}

TEST(BitmapParse, NegativeHeightIsTopDown) {
    // Height -2 marks the rows as top-down; getHeight reports its magnitude 2, and two rows of 4
    // bytes need 8 pixel bytes.
    Bytes b = with([](BmpSpec& s) { s.height = -2; s.pixels.assign(8, 0); }).bytes();
    quorb::Bitmap bmp(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), true);
    EXPECT_EQ(bmp.getState(), 2);
    EXPECT_EQ(bmp.getTopDown(), 1u);
    EXPECT_EQ(bmp.getHeight(), 2u);
}

TEST(BitmapParse, SizeAndPixelsStayWithinTheBuffer) {
    // The stored total of 1000 is clamped to the 66 bytes actually supplied.
    Bytes big = with([](BmpSpec& s) { s.total = 1000; }).bytes();
    quorb::Bitmap a(static_cast<const void*>(big.data()), static_cast<std::uint32_t>(big.size()), true);
    EXPECT_EQ(a.getSize(), 66u);

    Bytes far = with([](BmpSpec& s) { s.offset = 1000; }).bytes();
    // An offset past the buffer is reported as stored, but no pixel pointer is handed out, and the
    // state drops to 1.
    quorb::Bitmap b(static_cast<const void*>(far.data()), static_cast<std::uint32_t>(far.size()), true);
    EXPECT_EQ(b.getState(), 1);
    EXPECT_EQ(b.getBitsOffset(), 1000u);
    EXPECT_EQ(b.getPixels(), nullptr);
}

TEST(BitmapParse, PaletteFollowsTheActualHeaderSize) {
    // A 108-byte header: the palette starts behind all of it, not at byte 40.
    for (bool fileHeader : {true, false}) {
        SCOPED_TRACE(fileHeader);
        BmpSpec s;
        s.fileHeader = fileHeader;
        s.headerSize = 108;
        s.palette = {0x00112233, 0x00445566};
        Bytes b = s.bytes();
        quorb::Bitmap bmp(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), fileHeader);
        EXPECT_EQ(bmp.getState(), 2);
        EXPECT_EQ(bmp.getHeaderSize(), 108u);
        EXPECT_EQ(bmp.getPaletteEntry(0), 0x00112233u);
        EXPECT_EQ(bmp.getPaletteEntry(1), 0x00445566u);
        // That is 14 + 108 + 8 = 130 with the file header and 116 without it.
        EXPECT_EQ(bmp.getBitsOffset(), (fileHeader ? 14u : 0u) + 108u + 8u);
        EXPECT_EQ(bmp.getPixels()[0], 0x80);
    }
}

TEST(BitmapParse, ColorsUsedSizesThePalette) {
    // An 8-bit image that stores only the three colours it uses.
    BmpSpec s;
    s.fileHeader = false;
    s.bitCount = 8;
    s.width = 4;
    s.colorsUsed = 3;
    s.palette = {0x000000FF, 0x0000FF00, 0x00FF0000};
    s.pixels = {0, 1, 2, 1};
    Bytes b = s.bytes();
    quorb::Bitmap bmp(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), false);
    EXPECT_EQ(bmp.getState(), 2);
    EXPECT_EQ(bmp.getPaletteSize(), 3u);
    EXPECT_EQ(bmp.getPaletteEntry(2), 0x00FF0000u);
    EXPECT_EQ(bmp.getBitsOffset(), 40u + 12u);
    EXPECT_EQ(bmp.getPixels()[2], 2);

    // Without colours used, the full 256 entries are expected and are missing here.
    s.colorsUsed = 0;
    // Without colorsUsed, an 8-bit image implies 256 entries, or 1024 bytes, far more than the
    // buffer holds, so the state is 0.
    Bytes b2 = s.bytes();
    EXPECT_EQ(stateOf(b2, false), 0);
}

// With 32 bits and no stored palette, the pixel offset depends on what may follow the header:
// nothing gives 40, compression 3 adds 12 bytes of bit-field masks to give 52, and colorsUsed 2
// adds an 8-byte optional table to give 48.
TEST(BitmapParse, HeaderlessOffsetsWithoutPalette) {
    struct Case {
        const char* name;
        std::uint32_t compression, colorsUsed, offset;
    };
    const Case cases[] = {
        {"plain", 0, 0, 40},
        {"bit-field masks", 3, 0, 52},
        {"optional colour table", 0, 2, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpSpec s;
        s.fileHeader = false;
        s.bitCount = 32;
        s.compression = c.compression;
        s.colorsUsed = c.colorsUsed;
        s.palette.clear();
        // The bytes between 40 and the offset stand in for the masks or table, and the last 4
        // bytes are the single pixel row; for masks that is 52 - 40 + 4 = 16 bytes.
        s.pixels.assign(c.offset - 40 + 4, 0);
        Bytes b = s.bytes();
        quorb::Bitmap bmp(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), false);
        EXPECT_EQ(bmp.getState(), 2);
        EXPECT_EQ(bmp.getBitsOffset(), c.offset);
        EXPECT_EQ(bmp.getSize(), b.size());
    }
}

TEST(BitmapParse, StrideByBitCount) {
    // Width 10, rounded up to 4 bytes: 1 bit gives 10 bits, so 2 bytes, so 4; 4 bits gives 5
    // bytes, so 8; 24 bits gives 30 bytes, so 32. Bit counts 2, 0 and 15 give a stride of 0 here.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {1, 4}, {4, 8}, {8, 12}, {16, 20}, {24, 32}, {32, 40}, {2, 0}, {0, 0}, {15, 0},
    };
    for (auto [bits, stride] : cases) {
        quorb::Bitmap own(true);
        ASSERT_TRUE(own.create(10, 1));
        ASSERT_TRUE(own.setBitCount(bits));
        EXPECT_EQ(own.getStride(), stride) << bits;
    }
    quorb::Bitmap wide(true);
    wide.create(0x7fffffff, 1);
    wide.setBitCount(32);
    // 4 * 0x7fffffff does not fit in 32 bits, so the stride must be computed in 64 bits.
    EXPECT_EQ(wide.getStride(), 4ull * 0x7fffffff);
}

// --- writable view -------------------------------------------------------

TEST(BitmapView, WritableViewPatchesTheBuffer) {
    BmpSpec s;
    s.headerSize = 108;
    // The info header starts at byte 14, so the resolutions and colour counts land at 14 + 24 to
    // 14 + 36, and palette entry 1 lands at 14 + 108 + 4.
    Bytes b = s.bytes();
    quorb::Bitmap bmp(static_cast<void*>(b.data()), static_cast<std::uint32_t>(b.size()), true);
    ASSERT_EQ(bmp.getState(), 2);
    EXPECT_TRUE(bmp.setXResolution(100));
    EXPECT_TRUE(bmp.setYResolution(200));
    EXPECT_TRUE(bmp.setColorsUsed(2));
    EXPECT_TRUE(bmp.setColorsImportant(1));
    EXPECT_TRUE(bmp.setPaletteEntry(1, 0x00ABCDEF));
    EXPECT_EQ(get32(&b[14 + 24]), 100u);
    EXPECT_EQ(get32(&b[14 + 28]), 200u);
    EXPECT_EQ(get32(&b[14 + 32]), 2u);
    EXPECT_EQ(get32(&b[14 + 36]), 1u);
    EXPECT_EQ(get32(&b[14 + 108 + 4]), 0x00ABCDEFu);
    EXPECT_EQ(bmp.getPaletteEntry(1), 0x00ABCDEFu);

    // Fields that reshape the image, bad values and bad indexes are refused.
    const Bytes before = b;
    EXPECT_FALSE(bmp.setWidth(2));
    EXPECT_FALSE(bmp.setHeight(2));
    EXPECT_FALSE(bmp.setTopDown(1));
    EXPECT_FALSE(bmp.setPlanes(1));
    EXPECT_FALSE(bmp.setBitCount(8));
    EXPECT_FALSE(bmp.setCompression(1));
    EXPECT_FALSE(bmp.setXResolution(0x80000000u));
    EXPECT_FALSE(bmp.setPaletteEntry(2, 0));
    EXPECT_FALSE(bmp.create(1, 1));
    EXPECT_EQ(b, before);

    quorb::Bitmap reparsed(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), true);
    EXPECT_EQ(reparsed.getXResolution(), 100u);
    EXPECT_EQ(reparsed.getPaletteEntry(1), 0x00ABCDEFu);
}

TEST(BitmapView, SetPixelDataOnlyWithinTheBuffer) {
    // Headerless with two 4-byte rows: the pixels start at 40 + 8 = 48 and end at 56.
    Bytes b = with([](BmpSpec& s) { s.fileHeader = false; s.pixels.assign(8, 0); s.height = 2; }).bytes();
    quorb::Bitmap bmp(static_cast<void*>(b.data()), static_cast<std::uint32_t>(b.size()), false);
    ASSERT_EQ(bmp.getBitsOffset(), 48u);
    const std::uint8_t row[4] = {1, 2, 3, 4};
    // An offset of 4 plus 4 bytes ends exactly at the eighth pixel byte. An offset of 5 would run
    // one byte over, and 0xffffffff must not wrap around.
    EXPECT_TRUE(bmp.setPixelData(4, row, 4));
    EXPECT_EQ(b[48 + 7], 4);
    EXPECT_FALSE(bmp.setPixelData(5, row, 4));
    EXPECT_FALSE(bmp.setPixelData(0xffffffffu, row, 4));
    // Null data is refused when bytes are asked for, but a zero-length write with null data
    // succeeds.
    EXPECT_FALSE(bmp.setPixelData(0, nullptr, 1));
    EXPECT_TRUE(bmp.setPixelData(0, nullptr, 0));
}

TEST(BitmapView, PatchNeedsTheHeaderInTheBuffer) {
    // The x resolution sits at byte 38, past this cut, so no field can be patched.
    Bytes b = cut(BmpSpec{}.bytes(), 30);  // ends inside the information header
    quorb::Bitmap bmp(static_cast<void*>(b.data()), static_cast<std::uint32_t>(b.size()), true);
    EXPECT_EQ(bmp.getState(), 0);
    EXPECT_FALSE(bmp.setXResolution(1));
    EXPECT_FALSE(bmp.setColorsImportant(1));
}

TEST(BitmapView, ReadOnlyViewRefusesEveryChange) {
    Bytes b = BmpSpec{}.bytes();
    const Bytes before = b;
    quorb::Bitmap bmp(static_cast<const void*>(b.data()), static_cast<std::uint32_t>(b.size()), true);
    const std::uint8_t px[1] = {0};
    EXPECT_FALSE(bmp.setXResolution(1));
    EXPECT_FALSE(bmp.setColorsUsed(1));
    EXPECT_FALSE(bmp.setPaletteEntry(0, 1));
    EXPECT_FALSE(bmp.setPixelData(0, px, 1));
    EXPECT_FALSE(bmp.setWidth(1));
    EXPECT_EQ(bmp.getXResolution(), 2835u);
    EXPECT_EQ(b, before);
}

// --- own image -----------------------------------------------------------

TEST(BitmapImage, MonochromeImageIsWrittenAsBmp) {
    quorb::Bitmap bmp(true);
    // Eight 1-bit pixels make one byte per row, padded to 4. The size is 14 + 40 + 8 + 2 * 4 = 70,
    // and the state stays 1 until the 8 pixel bytes arrive.
    ASSERT_TRUE(bmp.create(8, 2));
    EXPECT_EQ(bmp.getState(), 1);  // no pixels yet
    const std::uint8_t rows[8] = {0xA5, 0, 0, 0, 0x5A, 0, 0, 0};
    ASSERT_TRUE(bmp.setPixelData(0, rows, 8));
    EXPECT_EQ(bmp.getState(), 2);
    ASSERT_EQ(bmp.getSize(), 70u);
    EXPECT_EQ(bmp.getBitsOffset(), 62u);
    EXPECT_EQ(bmp.getHeaderSize(), 40u);
    const std::uint8_t* d = bmp.getData();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), 2), "BM");
    EXPECT_EQ(get32(d + 2), 70u);
    EXPECT_EQ(get32(d + 6), 0u);
    EXPECT_EQ(get32(d + 10), 62u);
    EXPECT_EQ(get32(d + 14), 40u);
    EXPECT_EQ(get32(d + 18), 8u);
    EXPECT_EQ(get32(d + 22), 2u);
    EXPECT_EQ(get32(d + 26), 0x00010001u);  // planes 1, bit count 1
    EXPECT_EQ(get32(d + 54), 0x00FFFFFFu);   // white first
    EXPECT_EQ(get32(d + 58), 0u);            // then black
    EXPECT_EQ(bmp.getPixels(), d + 62);
    EXPECT_EQ(std::memcmp(d + 62, rows, 8), 0);

    // What it writes parses back to the same image.
    quorb::Bitmap view(static_cast<const void*>(d), 70, true);
    EXPECT_EQ(view.getState(), 2);
    EXPECT_EQ(view.getWidth(), 8u);
    EXPECT_EQ(view.getHeight(), 2u);
    EXPECT_EQ(view.getPaletteEntry(0), 0x00FFFFFFu);
}

TEST(BitmapImage, HeaderlessTopDownAndRebuildAfterChange) {
    quorb::Bitmap bmp(false);
    // Headerless: 40 header bytes plus 8 palette bytes put the pixels at 48, and one padded row
    // makes the size 52.
    ASSERT_TRUE(bmp.create(1, 1));
    const std::uint8_t row[4] = {0x80, 0, 0, 0};
    bmp.setPixelData(0, row, 4);
    ASSERT_EQ(bmp.getSize(), 52u);
    EXPECT_EQ(bmp.getBitsOffset(), 48u);
    // Changes after the pixels are in cause the output to be rebuilt. setTopDown stores the height
    // as -1 at byte 8, and the x resolution lands at byte 24.
    ASSERT_TRUE(bmp.setTopDown(1));
    ASSERT_TRUE(bmp.setXResolution(3780));
    ASSERT_EQ(bmp.getSize(), 52u);
    const std::uint8_t* d = bmp.getData();
    EXPECT_EQ(static_cast<std::int32_t>(get32(d + 8)), -1);
    EXPECT_EQ(get32(d + 24), 3780u);
    quorb::Bitmap view(static_cast<const void*>(d), 52, false);
    EXPECT_EQ(view.getState(), 2);
    EXPECT_EQ(view.getTopDown(), 1u);
    EXPECT_EQ(view.getBitsOffset(), 48u);
}

TEST(BitmapImage, BuildFailuresGiveNothing) {
    // Each case leaves the image unfinished or unwritable, so the size and offset must be 0 and
    // both pointers null.
    struct Case {
        const char* name;
        void (*prepare)(quorb::Bitmap&);
    };
    const std::uint8_t zeros[64] = {};
    static const std::uint8_t* px = zeros;
    const Case cases[] = {
        {"never created", [](quorb::Bitmap&) {}},
        {"pixels short", [](quorb::Bitmap& b) { b.create(8, 2); b.setPixelData(0, px, 7); }},
        {"no palette for 24 bits", [](quorb::Bitmap& b) { b.create(1, 1); b.setBitCount(24); b.setPixelData(0, px, 4); }},
        {"two planes", [](quorb::Bitmap& b) { b.create(1, 1); b.setPlanes(2); b.setPixelData(0, px, 4); }},
        {"zero width", [](quorb::Bitmap& b) { b.create(0, 1); b.setPixelData(0, px, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quorb::Bitmap bmp(true);
        c.prepare(bmp);
        EXPECT_EQ(bmp.getSize(), 0u);
        EXPECT_EQ(bmp.getBitsOffset(), 0u);
        EXPECT_EQ(bmp.getData(), nullptr);
        EXPECT_EQ(bmp.getPixels(), nullptr);
    }
}

// Raising the bit count to 8 grows the palette to 256 entries; existing entries are kept and the
// new ones are white.
TEST(BitmapImage, BitCountGrowsPaletteWithWhite) {
    quorb::Bitmap bmp(true);
    bmp.create(4, 1);
    bmp.setPaletteEntry(1, 0x00123456);
    ASSERT_TRUE(bmp.setBitCount(8));
    EXPECT_EQ(bmp.getPaletteSize(), 256u);
    EXPECT_EQ(bmp.getPaletteEntry(1), 0x00123456u);
    EXPECT_EQ(bmp.getPaletteEntry(255), 0x00FFFFFFu);
    ASSERT_TRUE(bmp.setBitCount(1));
    EXPECT_EQ(bmp.getPaletteSize(), 256u);  // never shrunk
    bmp.setBitCount(4);
    const std::uint8_t row[4] = {0x12, 0x34, 0, 0};
    bmp.setPixelData(0, row, 4);
    // At 4 bits the output counts only 16 entries, or 64 bytes, even though 256 are held. Four
    // pixels take 2 bytes, padded to 4, giving 14 + 40 + 64 + 4.
    EXPECT_EQ(bmp.getSize(), 14u + 40u + 64u + 4u);
}

TEST(BitmapImage, SetterLimits) {
    quorb::Bitmap bmp(true);
    // Width and height must fit a positive int32, so 0x80000000 is refused and 0x7fffffff is
    // accepted.
    EXPECT_FALSE(bmp.create(0x80000000u, 1));
    EXPECT_FALSE(bmp.create(1, 0x80000000u));
    EXPECT_TRUE(bmp.create(0x7fffffffu, 0x7fffffffu));
    EXPECT_FALSE(bmp.setWidth(0x80000000u));
    EXPECT_FALSE(bmp.setHeight(0x80000000u));
    EXPECT_FALSE(bmp.setPlanes(0x10000));
    EXPECT_FALSE(bmp.setBitCount(0x10000));
    EXPECT_FALSE(bmp.setYResolution(0x80000000u));
    // Compression takes any 32-bit value, while planes and bit count are limited to 16 bits.
    EXPECT_TRUE(bmp.setCompression(0xffffffffu));
    EXPECT_EQ(bmp.getWidth(), 0x7fffffffu);
    EXPECT_EQ(bmp.getPlanes(), 1u);
    // An offset of 0xfffffff0 plus 17 bytes passes 2^32 and is refused instead of wrapping.
    EXPECT_FALSE(bmp.setPixelData(0xfffffff0u, "abcdefghijklmnopq", 17));
    // Far too big to write out, and said so rather than wrapped.
    EXPECT_EQ(bmp.getState(), 1);
    EXPECT_EQ(bmp.getSize(), 0u);
}

TEST(BitmapImage, CopiesAreIndependent) {
    // Eight 1-bit pixels in one 4-byte row give 14 + 40 + 8 + 4 = 66 bytes.
    quorb::Bitmap a(true);
    a.create(8, 1);
    const std::uint8_t row[4] = {0xFF, 0, 0, 0};
    a.setPixelData(0, row, 4);
    ASSERT_EQ(a.getSize(), 66u);

    // The copy holds its own output buffer, so changing its palette leaves a's bytes white.
    quorb::Bitmap b(a);
    b.setPaletteEntry(0, 0x00FF0000);
    EXPECT_EQ(b.getSize(), 66u);
    EXPECT_NE(b.getData(), a.getData());
    EXPECT_EQ(get32(b.getData() + 54), 0x00FF0000u);
    EXPECT_EQ(get32(a.getData() + 54), 0x00FFFFFFu);

    quorb::Bitmap c(false);
    c = b;
    EXPECT_EQ(c.getSize(), 66u);  // assignment takes the file header setting too
    quorb::Bitmap d(false);
    // The swap leaves c with d's empty, never-created state, so c reports state 0.
    d.swap(c);
    EXPECT_EQ(d.getPaletteEntry(0), 0x00FF0000u);
    EXPECT_EQ(c.getState(), 0);
}

}  // namespace
