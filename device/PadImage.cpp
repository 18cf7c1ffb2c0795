#include "device/PadImage.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"
#include "device/ImageRleEncoder.h"
#include "device/PadReports.h"
#include "quorb/Bitmap.h"

namespace {

constexpr std::size_t kBmpFileHeaderSize = 14;
constexpr std::size_t kBmpInfoHeaderSize = 40;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;  // rows stay uncompressed

// Lengths as the log lines print them.
int logInt(uint64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

// A block of the debug heap, freed on every path out.
class HeapBlock {
public:
    HeapBlock() = default;
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    ~HeapBlock() {
        if (m_block) FreeMem(&m_block);
    }
    bool allocate(int length) { return MallocMem(&m_block, length) == 0 && m_block != nullptr; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(m_block); }

private:
    void* m_block = nullptr;
};

constexpr uint32_t kTwoBitColours = 4;

// Palette lookups for the colour conversion. The bitmap reader holds no
// palette for 2 bits per pixel, so those entries are read from the bytes as
// it reads the others: behind the header as long as the file declares it,
// colours-used entries (all four when 0), as far as they lie before the
// pixel rows.
class Palette {
public:
    Palette(quorb::Bitmap& bmp, const uint8_t* bytes, uint32_t pixelOffset) {
        const uint32_t bits = bmp.getBitCount();
        if (bits == 2) {
            const uint64_t base = kBmpFileHeaderSize + uint64_t{bmp.getHeaderSize()};
            const uint32_t used = bmp.getColorsUsed();
            const uint32_t count = used && used < kTwoBitColours ? used : kTwoBitColours;
            for (uint32_t i = 0; i < count && base + 4 * i + 4 <= pixelOffset; ++i) {
                const uint8_t* e = bytes + base + 4 * i;
                m_entries[i] = uint32_t{e[0]} | uint32_t{e[1]} << 8 | uint32_t{e[2]} << 16;
            }
        } else if (bits == 4 || bits == 8) {
            const uint32_t count = 1u << bits;
            for (uint32_t i = 0; i < count; ++i) m_entries[i] = bmp.getPaletteEntry(i);
        }
    }
    uint32_t operator[](uint32_t index) const { return m_entries[index & 0xFF]; }

private:
    uint32_t m_entries[256] = {};
};

// Where red, green and blue lie in a pixel of 16 or 32 bits, read as a
// little-endian number.
struct ChannelMasks {
    uint32_t red;
    uint32_t green;
    uint32_t blue;
};

constexpr ChannelMasks kMasks555 = {0x7C00, 0x03E0, 0x001F};
constexpr ChannelMasks kMasks888 = {0x00FF0000, 0x0000FF00, 0x000000FF};

// The channel's bits (mask not 0), widened or cut to 8 with the highest bit
// on top, so that the RGB565 form keeps every bit a 5-6-5 layout holds.
uint32_t channel8(uint32_t pixel, uint32_t mask) {
    const int shift = __builtin_ctz(mask);
    const int width = __builtin_popcount(mask);
    const uint32_t value = (pixel & mask) >> shift;
    return width >= 8 ? value >> (width - 8) : value << (8 - width);
}

// A mask must be one block of bits inside the pixel.
bool usableMask(uint32_t mask, uint32_t bits) {
    if (mask == 0) return false;
    if (bits < 32 && (mask >> bits) != 0) return false;
    const uint32_t block = mask >> __builtin_ctz(mask);
    return (block & (block + 1)) == 0;
}

void putRgb565(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

// One stored row of a colour bitmap into RGB565, high byte first.
void convertRow(const uint8_t* row, uint32_t bits, uint32_t width, const Palette& palette, const ChannelMasks& masks,
                uint8_t* out) {
    for (uint32_t x = 0; x < width; ++x) {
        uint16_t value;
        switch (bits) {
        case 2:
            value = pad::rgb888ToRgb565(palette[(row[x / 4] >> (6 - 2 * (x % 4))) & 0x03]);
            break;
        case 4:
            value = pad::rgb888ToRgb565(palette[(row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F]);
            break;
        case 8:
            value = pad::rgb888ToRgb565(palette[row[x]]);
            break;
        case 16:
        case 32: {
            const uint8_t* p = row + std::size_t{x} * (bits / 8);
            uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8;
            if (bits == 32) v |= uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
            value = pad::rgb888ToRgb565(channel8(v, masks.red) << 16 | channel8(v, masks.green) << 8 |
                                        channel8(v, masks.blue));
            break;
        }
        default: {
            const uint8_t* p = row + std::size_t{x} * (bits / 8);
            value = pad::rgb888ToRgb565(uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
            break;
        }
        }
        putRgb565(out + std::size_t{x} * 2, value);
    }
}

// The red, green and blue masks of a bit-field bitmap: right behind the
// 40-byte information header, where a longer header holds them too. Only
// 16 and 32 bits per pixel take masks; each must be one block of bits and
// no two may overlap.
bool readMasks(const uint8_t* bytes, uint32_t pixelOffset, uint32_t bits, ChannelMasks& masks) {
    const std::size_t at = kBmpFileHeaderSize + kBmpInfoHeaderSize;
    if ((bits != 16 && bits != 32) || pixelOffset < at + 12) return false;
    auto le32 = [&](std::size_t i) {
        const uint8_t* p = bytes + at + 4 * i;
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    const ChannelMasks m = {le32(0), le32(1), le32(2)};
    if (!usableMask(m.red, bits) || !usableMask(m.green, bits) || !usableMask(m.blue, bits)) return false;
    if ((m.red & m.green) || (m.red & m.blue) || (m.green & m.blue)) return false;
    masks = m;
    return true;
}

bool isColourBitCount(uint32_t bits) { return bits == 2 || bits == 4 || bits == 8 || bits >= 16; }

}  // namespace

PadImage::PadImage(uint32_t width, uint32_t height) : m_width(width), m_height(height) {}

uint64_t PadImage::expectedSize() const {
    return m_color ? uint64_t{m_width} * m_height * 2 : monoSize();
}

int PadImage::setImageData(const uint8_t* data, std::size_t length) {
    static const char kName[] = "setImageData";
    // A bitmap of the LCD's size is always longer than the raw rows, so raw
    // rows that happen to begin with "BM" are still taken as rows.
    if (data && length >= 2 && data[0] == 'B' && data[1] == 'M' && length != monoSize())
        return loadBitmap(data, length) < 0 ? -1 : 0;

    if (length != monoSize() || (length > 0 && !data)) {
        lprintf(3, "%s(%p, %d): wrong image size, expect %d bytes\n", kName, static_cast<const void*>(data),
                logInt(length), logInt(monoSize()));
        return -1;
    }
    m_data.assign(data, data + length);
    m_color = false;
    return 0;
}

int PadImage::loadBitmap(const uint8_t* bytes, std::size_t length) {
    static const char kName[] = "loadBitmap";
    const void* where = bytes;
    const int logLength = logInt(length);
    if (!bytes || length > UINT32_MAX) {
        lprintf(3, "%s(%p, %d): invalid bitmap\n", kName, where, logLength);
        return -1;
    }
    quorb::Bitmap bmp(static_cast<const void*>(bytes), static_cast<uint32_t>(length), true);
    if (bmp.getState() != quorb::Bitmap::kComplete) {
        lprintf(3, "%s(%p, %d): invalid bitmap\n", kName, where, logLength);
        return -1;
    }
    const uint32_t width = bmp.getWidth();
    const uint32_t height = bmp.getHeight();
    if (width != m_width || height != m_height) {
        lprintf(3, "%s(%p, %d): wrong image, size %u X %u\n", kName, where, logLength, width, height);
        return -1;
    }
    const uint32_t compression = bmp.getCompression();
    if (compression != kCompressionNone && compression != kCompressionBitFields) {
        lprintf(3, "%s(%p, %d): compressed bitmap, compression %u\n", kName, where, logLength, compression);
        return -1;
    }

    // Rows as any reader of the bit count computes them, checked against the
    // bytes handed over whatever the headers claim.
    const uint32_t bits = bmp.getBitCount();
    const uint64_t stride = (uint64_t{bits} * width + 31) / 32 * 4;
    const uint32_t offset = bmp.getBitsOffset();
    if (offset > length || (height != 0 && stride > (length - offset) / height)) {
        lprintf(3, "%s(%p, %d): invalid bitmap\n", kName, where, logLength);
        return -1;
    }
    const uint8_t* pixels = bytes + offset;
    // Rows are stored bottom row first unless the bitmap says top-down.
    const bool topDown = bmp.getTopDown() != 0;

    // Bit fields serve only the colour displays' direct pixels; for palette
    // pixels their masks would be read as the palette.
    const bool colour = width == kColorDisplayWidth && isColourBitCount(bits);
    ChannelMasks masks = bits == 16 ? kMasks555 : kMasks888;
    if (compression == kCompressionBitFields && !(colour && readMasks(bytes, offset, bits, masks))) {
        lprintf(3, "%s(%p, %d): unusable bit fields for %d bits per pixel\n", kName, where, logLength,
                static_cast<int>(bits));
        return -1;
    }

    if (colour) {
        // More colours than 2 bits can name leave it unclear where the table
        // ends, as for the other palette sizes.
        if (bits == 2 && bmp.getColorsUsed() > kTwoBitColours) {
            lprintf(3, "%s(%p, %d): invalid bitmap\n", kName, where, logLength);
            return -1;
        }
        // Pixels of fewer than three bytes would overlap one another.
        if (bits > 16 && bits < 24) {
            lprintf(3, "%s(%p, %d): unsupported colour image, %d bits per pixel\n", kName, where, logLength,
                    static_cast<int>(bits));
            return -1;
        }
        const Palette palette(bmp, bytes, offset);
        std::vector<uint8_t> out(uint64_t{width} * height * 2);
        for (uint32_t y = 0; y < height; ++y) {
            const uint32_t row = topDown ? y : height - 1 - y;
            convertRow(pixels + y * stride, bits, width, palette, masks, out.data() + uint64_t{row} * width * 2);
        }
        m_data.swap(out);
        m_color = true;
        return 0;
    }

    if (bits != 1) {
        lprintf(3, "%s(%p, %d): not a monochrome image, %d bits per pixel\n", kName, where, logLength,
                static_cast<int>(bits));
        return -1;
    }
    const uint64_t rowBytes = monoRowBytes();
    std::vector<uint8_t> out(rowBytes * height);
    for (uint32_t y = 0; rowBytes > 0 && y < height; ++y) {
        const uint32_t row = topDown ? height - 1 - y : y;
        std::copy_n(pixels + y * stride, rowBytes, out.begin() + row * rowBytes);
    }
    // A set bit stands for the palette colour of the greater value.
    const uint32_t colour0 = bmp.getPaletteEntry(0);
    const uint32_t colour1 = bmp.getPaletteEntry(1);
    if (colour1 < colour0) {
        lprintf(4, "%s(): invert data Col0 (%x) > Col1(%x)\n", kName, colour0, colour1);
        for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
    } else {
        lprintf(4, "%s(): dont invert data Col0 (%x) <= Col1(%x)\n", kName, colour0, colour1);
    }
    m_data.swap(out);
    m_color = false;
    return 0;
}

int PadImage::getCompressedData(int mode, std::vector<uint8_t>& out, uint32_t& encoding) {
    static const char kName[] = "getCompressedData";
    if (!holdsImage()) {
        lprintf(3, "%s(%d): no image loaded\n", kName, mode);
        return -1;
    }

    if (m_color) {
        if (mode == eRaw || mode >= eRunLength) {
            out = m_data;
            encoding = kColorRaw;
            return 0;
        }
        if (mode != eSmallest && mode != eZlib) {
            lprintf(3, "%s(%d): unknown mode\n", kName, mode);
            return -1;
        }
        std::vector<uint8_t> zipped;
        if (zipCompress(m_data, zipped) < 0) {
            // Asked for zlib, nothing else will do; otherwise raw still serves.
            if (mode == eZlib) return -1;
            out = m_data;
            encoding = kColorRaw;
            return 0;
        }
        if (mode == eZlib || zipped.size() < m_data.size()) {
            out.swap(zipped);
            encoding = kColorZlib;
        } else {
            out = m_data;
            encoding = kColorRaw;
        }
        return 0;
    }

    switch (mode) {
    case eRaw:
        if (flipRows(out) < 0) return -1;
        encoding = kMonoRaw;
        return 0;
    case eZlib: {
        std::vector<uint8_t> raw, zipped;
        if (flipRows(raw) < 0 || zipCompress(raw, zipped) < 0) return -1;
        out.swap(zipped);
        encoding = kMonoZlib;
        return 0;
    }
    case eRunLength: {
        std::vector<uint8_t> code;
        if (qxRleEncode(code) < 0) return -1;
        out.swap(code);
        encoding = kMonoRunLength;
        return 0;
    }
    case eSmallest: {
        std::vector<uint8_t> raw, zipped;
        if (flipRows(raw) < 0 || zipCompress(raw, zipped) < 0) return -1;
        if (zipped.size() > raw.size()) {
            lprintf(4, "%s(%d): raw data is smaller than zlib compressed data (%d < %d)\n", kName, mode,
                    logInt(raw.size()), logInt(zipped.size()));
            out.swap(raw);
            encoding = kMonoRaw;
        } else {
            lprintf(4, "%s(%d): zlib compressed data is smaller than raw encoded data (%d < %d)\n", kName, mode,
                    logInt(zipped.size()), logInt(raw.size()));
            out.swap(zipped);
            encoding = kMonoZlib;
        }
        return 0;
    }
    default:
        lprintf(3, "%s(%d): unknown mode\n", kName, mode);
        return -1;
    }
}

int PadImage::zipCompress(const std::vector<uint8_t>& input, std::vector<uint8_t>& out) {
    static const char kName[] = "zipCompress";
    // zlib's own bound wins where it is larger, so a big input never fails
    // for want of room.
    const uint64_t room = std::max<uint64_t>(uint64_t{input.size()} + 512, compressBound(input.size()));
    HeapBlock buffer;
    if (room > INT_MAX || !buffer.allocate(static_cast<int>(room))) {
        out.clear();
        lprintf(3, "%s(): out of memory, cannot allocate %d bytes\n", kName, logInt(room));
        return -1;
    }
    uLongf length = static_cast<uLongf>(room);
    const int rc = compress2(buffer.bytes(), &length, input.data(), static_cast<uLong>(input.size()), 9);
    if (rc != Z_OK) {
        out.clear();
        lprintf(3, "%s() - compress returns error (rc = %d)\n", kName, rc);
        return -1;
    }
    out.assign(buffer.bytes(), buffer.bytes() + length);
    return 0;
}

int PadImage::flipRows(std::vector<uint8_t>& out) const {
    if (m_color || m_data.size() != monoSize()) return -1;
    const std::size_t rowBytes = static_cast<std::size_t>(monoRowBytes());
    std::vector<uint8_t> flipped(m_data.size());
    for (uint32_t y = 0; rowBytes > 0 && y < m_height; ++y)
        std::copy_n(m_data.begin() + std::size_t{y} * rowBytes, rowBytes,
                    flipped.begin() + std::size_t{m_height - 1 - y} * rowBytes);
    out.swap(flipped);
    return 0;
}

int PadImage::qxRleEncode(std::vector<uint8_t>& out) const {
    static const char kName[] = "qxRleEncode";
    std::vector<uint8_t> flipped;
    std::vector<uint8_t> code;
    // The whole image is one stream of bytes: every byte of every row, the
    // padding bits of rows whose width is not a multiple of 8 included.
    if (flipRows(flipped) < 0 || flipped.size() > UINT32_MAX ||
        !qxrle_encode(code, flipped.data(), 8, static_cast<uint32_t>(flipped.size()))) {
        lprintf(3, "%s() - qxrle_encode returns error\n", kName);
        return -1;
    }
    out.swap(code);
    return 0;
}
