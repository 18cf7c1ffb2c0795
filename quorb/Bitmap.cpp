/*
 * Holds a BMP-layout bitmap in one of three modes kept in Impl. Views parse a caller's buffer
 * once, at construction, into Impl's fields and state. An own image keeps its header fields,
 * palette and pixel bytes, and writes them to an internal output stream only when a size or data
 * getter needs them and something has changed since the last write. Setters change Impl's fields:
 * on an own image they mark it dirty, and on a writable view they first patch the same four bytes
 * in the caller's buffer, so the parsed fields and the buffer stay in step. The public class owns
 * one Impl through a pointer; copying duplicates it and swap exchanges it.
 */
#include "quorb/Bitmap.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "quorb/DataStreams.h"
#include "quorb/Exception.h"
#include "quorb/MemoryStreams.h"

namespace quorb {

namespace {

// Which of the three modes an Impl is in. Only the constructors set it; assignment swaps in
// another Impl as a whole.
enum Mode : std::uint32_t { kReadOnlyView = 0, kWritableView = 1, kOwnImage = 2 };

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kInfoHeaderSize = 40;
// The smallest file size and pixel offset possible when a 14-byte file header precedes a 40-byte
// information header: 54. parseHeaders rejects smaller values.
constexpr std::uint32_t kMinFileOffset = kFileHeaderSize + kInfoHeaderSize;
// parseHeaders rejects compression values above this. kBitFields is the BMP bit-field compression,
// whose 40-byte header is followed by three 4-byte channel masks.
constexpr std::uint32_t kMaxCompression = 5;
constexpr std::uint32_t kBitFields = 3;
// Width, height and resolutions must stay below 2^31 so they fit the signed 32-bit header fields.
// build writes the height as a signed value, negated for top-down rows.
constexpr std::uint32_t kBelow31 = 0x80000000u;
// Limit for offsets and totals that must fit the 32-bit size fields.
constexpr std::uint64_t kMax32 = 0xffffffffu;

// Header positions of the fields a writable view may patch.
constexpr std::uint32_t kPosXResolution = 24;
// All four positions count from the start of the information header. patch adds 14 when a file
// header is present, so Y resolution lands at byte 42 of such a buffer.
constexpr std::uint32_t kPosYResolution = 28;
constexpr std::uint32_t kPosColorsUsed = 32;
constexpr std::uint32_t kPosColorsImportant = 36;

// Only these bit counts carry a colour table, whose full size is 2^bitCount entries. build refuses
// every other bit count.
bool hasPalette(std::uint32_t bitCount) { return bitCount == 1 || bitCount == 4 || bitCount == 8; }

// Bytes per row, padded to a multiple of 4: for 24 bits and width 10, (30 + 3) / 4 * 4 = 32.
// Unsupported bit counts give 0, which getState and build treat as invalid.
std::uint64_t strideFor(std::uint32_t bitCount, std::uint64_t w) {
    switch (bitCount) {
    case 1: return (w + 31) / 32 * 4;
    case 4: return (w + 7) / 8 * 4;
    case 8: return (w + 3) / 4 * 4;
    case 16: return (w + 1) / 2 * 4;
    case 24: return (3 * w + 3) / 4 * 4;
    case 32: return 4 * w;
    default: return 0;
    }
}

// Row size as any reader of the rows computes it (DWORD-aligned bits), so
// that a view is only called complete when every row it describes is there,
// whatever its bit count.
std::uint64_t rowBytesFor(std::uint32_t bitCount, std::uint64_t w) {
    // For 16 bits and width 3 this gives (48 + 31) / 32 * 4 = 8, the same as strideFor. Unlike
    // strideFor, it also sizes bit counts outside the six listed there, e.g. 2 bits at width 10
    // gives 4.
    return (static_cast<std::uint64_t>(bitCount) * w + 31) / 32 * 4;
}

}  // namespace

// Height is stored as its absolute value, with the sign kept in topDown.
struct Bitmap::Impl {
    std::uint32_t mode = kOwnImage;
    std::uint32_t withFileHeader = 0;
    // Result of a view's last parse. An own image's state is computed in getState instead, and
    // this stays kInvalid.
    std::uint32_t parseState = kInvalid;
    // Nonzero while an own image differs from what output holds. A successful build clears it, so
    // a failed build is retried by the next getter.
    std::uint32_t dirty = 0;
    const std::uint8_t* buffer = nullptr;
    std::uint8_t* writable = nullptr;  // the same buffer, in a writable view
    // 0 when the buffer pointer is null, so parse and patch see no room.
    std::uint32_t bufferSize = 0;
    // For a view, the size the file header claims, or bufferSize when there is no file header. For
    // an own image, the total bytes build wrote.
    std::uint32_t totalSize = 0;
    // Counted from the first byte of the data, including any file header.
    std::uint32_t bitsOffset = 0;
    std::uint32_t headerSize = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t topDown = 0;
    std::uint32_t planes = 0;
    std::uint32_t bitCount = 0;
    std::uint32_t compression = 0;
    std::uint32_t imageSize = 0;
    std::uint32_t xResolution = 0;
    std::uint32_t yResolution = 0;
    std::uint32_t colorsUsed = 0;
    std::uint32_t colorsImportant = 0;
    // An own image's rows as given by setPixelData. They may be longer than stride * height; only
    // that many bytes are written out.
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint32_t> palette;
    // Bytes build wrote for an own image. getData and getPixels return pointers into its buffer.
    MemoryOutputStream output;

    Impl() = default;

    // The built bytes are not copied: a copied own image is built anew.
    Impl(const Impl& o)
        : mode(o.mode), withFileHeader(o.withFileHeader), parseState(o.parseState),
          dirty(o.mode == kOwnImage ? 1 : o.dirty), buffer(o.buffer), writable(o.writable),
          bufferSize(o.bufferSize), totalSize(o.totalSize), bitsOffset(o.bitsOffset),
          headerSize(o.headerSize), width(o.width), height(o.height), topDown(o.topDown),
          planes(o.planes), bitCount(o.bitCount), compression(o.compression),
          imageSize(o.imageSize), xResolution(o.xResolution), yResolution(o.yResolution),
          colorsUsed(o.colorsUsed), colorsImportant(o.colorsImportant), pixels(o.pixels),
          palette(o.palette) {}

    // Leaves mode, buffer, pixels and state alone, so after a failed parse no partial header is
    // visible.
    void clearHeader() {
        totalSize = bitsOffset = headerSize = width = height = topDown = 0;
        planes = bitCount = compression = imageSize = 0;
        xResolution = yResolution = colorsUsed = colorsImportant = 0;
        palette.clear();
    }

    void parse();
    bool parseHeaders();
    bool build();
    bool patch(std::uint64_t aPos, std::uint32_t aValue);
    bool setField(std::uint32_t& aField, std::uint32_t aValue, bool aViewMayPatch, std::uint64_t aPos);
};

// --- parsing a caller's buffer -------------------------------------------

void Bitmap::Impl::parse() {
    // Starts at kInvalid; each early return below leaves either kInvalid or kIncomplete.
    parseState = kInvalid;
    clearHeader();
    if (!buffer) return;
    bool valid = false;
    try {
        valid = parseHeaders();
    } catch (const Exception&) {
        valid = false;  // a field or the palette lies beyond the buffer
    }
    if (!valid) {
        clearHeader();
        return;
    }
    // The headers are usable from here on. The checks below only decide between incomplete and
    // complete.
    parseState = kIncomplete;
    // The pixel rows must lie within the declared size and within the buffer.
    // All in 64 bits: the product of stride and height can pass 2^32 or more.
    std::uint64_t limit = std::min<std::uint64_t>(totalSize, bufferSize);
    if (bitsOffset > limit) return;
    std::uint64_t room = limit - bitsOffset;
    std::uint64_t rowBytes = rowBytesFor(bitCount, width);
    // Compares by division so nothing overflows. With room 100 and height 3, rows of 32 bytes fit
    // (100 / 3 = 33) but rows of 34 do not. Height 0 has no rows and counts as complete.
    if (height != 0 && rowBytes > room / height) return;
    parseState = kComplete;
}

// Reads the headers in stored order. A read past bufferSize throws, which parse turns into
// kInvalid; out-of-range values return false.
bool Bitmap::Impl::parseHeaders() {
    MemoryInputStream mem(buffer, bufferSize);
    DataInputStream in(&mem);
    std::uint64_t base = 0;
    // Without a file header, the buffer itself is the declared size.
    totalSize = bufferSize;
    bitsOffset = 0;
    if (withFileHeader) {
        if (in.readU8() != 'B' || in.readU8() != 'M') return false;
        totalSize = in.readU32();
        if (totalSize < kMinFileOffset) return false;
        if (in.readU16() != 0) return false;
        if (in.readU16() != 0) return false;
        bitsOffset = in.readU32();
        if (bitsOffset < kMinFileOffset) return false;
        // The information header starts after these 14 bytes; the palette seek below counts from
        // here.
        base = kFileHeaderSize;
    }
    headerSize = in.readU32();
    if (headerSize < kInfoHeaderSize) return false;
    std::int32_t w = in.readS32();
    if (w < 0) return false;
    width = static_cast<std::uint32_t>(w);
    std::int32_t h = in.readS32();
    topDown = h < 0 ? 1 : 0;
    // A negative height marks top-down rows: -2 gives topDown 1 and height 2. Negating in 64 bits
    // keeps INT32_MIN from overflowing.
    height = static_cast<std::uint32_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
    planes = in.readU16();
    bitCount = in.readU16();
    compression = in.readU32();
    if (compression > kMaxCompression) return false;
    imageSize = in.readU32();
    std::int32_t xr = in.readS32();
    std::int32_t yr = in.readS32();
    if (xr < 0 || yr < 0) return false;
    xResolution = static_cast<std::uint32_t>(xr);
    yResolution = static_cast<std::uint32_t>(yr);
    colorsUsed = in.readU32();
    colorsImportant = in.readU32();

    // Colour table: colours-used entries, or the full 2^bits when it is 0.
    std::uint64_t tableEntries = colorsUsed;
    if (hasPalette(bitCount)) {
        // For example, 4 bits gives 16 entries, and colorsUsed 0 reads all 16.
        std::uint32_t full = 1u << bitCount;
        if (colorsUsed > full) return false;  // the layout would be ambiguous
        std::uint32_t entries = colorsUsed ? colorsUsed : full;
        tableEntries = entries;
        // The table follows the header as long as it says it is.
        in.seek64(static_cast<std::int64_t>(base + headerSize));
        palette.reserve(entries);
        for (std::uint32_t i = 0; i < entries; ++i) palette.push_back(in.readU32());
    }
    if (!withFileHeader) {
        // Without a file header nothing states where the rows start: after the
        // header, the three channel masks of a 40-byte bit-field header, and
        // the colour table.
        std::uint64_t masks = (compression == kBitFields && headerSize == kInfoHeaderSize) ? 12 : 0;
        // For 8 bits, colorsUsed 0 and a 40-byte header: 40 + 0 + 4 * 256 = 1064. For 32-bit bit
        // fields with a 40-byte header: 40 + 12 = 52.
        std::uint64_t offset = std::uint64_t{headerSize} + masks + 4 * tableEntries;
        if (offset > kMax32) return false;
        bitsOffset = static_cast<std::uint32_t>(offset);
    }
    return true;
}

// --- writing out an own image --------------------------------------------

bool Bitmap::Impl::build() {
    // Views and an unchanged own image have nothing to write, so callers use the existing fields.
    if (mode != kOwnImage || !dirty) return true;
    std::uint64_t stride = strideFor(bitCount, width);
    // Only an image with a positive size, one plane and a 1-, 4- or 8-bit palette is written out.
    if (width < 1 || height < 1 || stride == 0 || planes != 1) return false;
    if (!hasPalette(bitCount)) return false;
    std::uint32_t entries = 1u << bitCount;
    if (palette.size() < entries) return false;

    // Always writes a 40-byte header, whatever headerSize held before, and exactly 2^bitCount
    // table entries even when the palette vector is longer.
    headerSize = kInfoHeaderSize;
    // For create()'s 1-bit image with a file header: 40 + 4 * 2 + 14 = 62.
    std::uint64_t offset = kInfoHeaderSize + 4ull * entries + (withFileHeader ? kFileHeaderSize : 0);
    bitsOffset = static_cast<std::uint32_t>(offset);
    // For 1 bit, width 10 and height 2: stride 4 gives 8 bytes, and the total is 70.
    std::uint64_t pixelBytes = stride * height;
    if (pixels.size() < pixelBytes) return false;
    std::uint64_t total = offset + pixelBytes;
    if (total > kMax32) return false;
    totalSize = static_cast<std::uint32_t>(total);

    try {
        output.reset();
        DataOutputStream out(&output);
        if (withFileHeader) {
            out.writeU8('B');
            out.writeU8('M');
            out.writeU32(totalSize);
            out.writeU16(0);
            out.writeU16(0);
            out.writeU32(bitsOffset);
            // The stream position is checked after each part, so a mis-sized write fails the build
            // instead of producing misplaced fields.
            if (out.tell64() != kFileHeaderSize) return false;
        }
        out.writeU32(headerSize);
        out.writeU32(width);
        std::int32_t h = static_cast<std::int32_t>(height);
        out.writeS32(topDown ? -h : h);
        out.writeU16(static_cast<std::uint16_t>(planes));
        out.writeU16(static_cast<std::uint16_t>(bitCount));
        out.writeU32(compression);
        // The image-size field is written as 0, whatever imageSize holds.
        out.writeU32(0);
        out.writeU32(xResolution);
        out.writeU32(yResolution);
        out.writeU32(colorsUsed);
        out.writeU32(colorsImportant);
        for (std::uint32_t i = 0; i < entries; ++i) out.writeU32(palette[i]);
        if (static_cast<std::uint64_t>(out.tell64()) != offset) return false;
        // Pixels go out in pieces of at most 2^30 bytes, so each count fits the int that write
        // takes.
        const std::uint64_t chunk = 1u << 30;
        for (std::uint64_t at = 0; at < pixelBytes; at += chunk) {
            std::uint64_t n = std::min(chunk, pixelBytes - at);
            out.write(pixels.data() + at, static_cast<int>(n));
        }
        if (static_cast<std::uint64_t>(out.tell64()) != total) return false;
    } catch (const Exception&) {
        return false;
    }
    // Cleared only after a full, checked write; any failure above keeps dirty set.
    dirty = 0;
    return true;
}

// --- setters -------------------------------------------------------------

bool Bitmap::Impl::patch(std::uint64_t aPos, std::uint32_t aValue) {
    // The position counts from the information header; a file header shifts it by 14.
    std::uint64_t at = aPos + (withFileHeader ? kFileHeaderSize : 0);
    // Refuses read-only views, where writable is null, and positions whose four bytes would end
    // past the buffer.
    if (!writable || at + 4 > bufferSize) return false;
    try {
        FixedMemoryOutputStream fixed(writable + at, bufferSize - at);
        DataOutputStream out(&fixed);
        out.writeU32(aValue);
    } catch (const Exception&) {
        return false;
    }
    return true;
}

// An own image takes any value and becomes dirty. A view succeeds only when it is writable, the
// field may be patched and the patch succeeds. The field changes after the patch, so a failure
// leaves both field and buffer as they were.
bool Bitmap::Impl::setField(std::uint32_t& aField, std::uint32_t aValue, bool aViewMayPatch,
                            std::uint64_t aPos) {
    if (mode == kOwnImage) {
        aField = aValue;
        dirty = 1;
        return true;
    }
    if (mode != kWritableView || !aViewMayPatch || !patch(aPos, aValue)) return false;
    aField = aValue;
    return true;
}

// --- Bitmap --------------------------------------------------------------

Bitmap::Bitmap(const void* aBuffer, std::uint32_t aSize, bool aWithFileHeader) : mImpl(new Impl) {
    mImpl->mode = kReadOnlyView;
    mImpl->withFileHeader = aWithFileHeader ? 1 : 0;
    mImpl->buffer = static_cast<const std::uint8_t*>(aBuffer);
    // A null buffer gets size 0, and parse then leaves the state kInvalid.
    mImpl->bufferSize = aBuffer ? aSize : 0;
    mImpl->parse();
}

Bitmap::Bitmap(void* aBuffer, std::uint32_t aSize, bool aWithFileHeader) : mImpl(new Impl) {
    mImpl->mode = kWritableView;
    mImpl->withFileHeader = aWithFileHeader ? 1 : 0;
    mImpl->writable = static_cast<std::uint8_t*>(aBuffer);
    mImpl->buffer = mImpl->writable;
    mImpl->bufferSize = aBuffer ? aSize : 0;
    mImpl->parse();
}

// dirty starts set, so the first getter attempts a build. That build fails until create or the
// setters supply a size, bit count and pixels.
Bitmap::Bitmap(bool aWithFileHeader) : mImpl(new Impl) {
    mImpl->mode = kOwnImage;
    mImpl->withFileHeader = aWithFileHeader ? 1 : 0;
    mImpl->dirty = 1;
}

// A copied view shares the caller's buffer. A copied own image copies its fields and pixels and
// rebuilds on demand.
Bitmap::Bitmap(const Bitmap& aOther) : mImpl(new Impl(*aOther.mImpl)) {}

// Copy and swap: if the copy throws, *this is unchanged.
Bitmap& Bitmap::operator=(const Bitmap& aOther) {
    if (this != &aOther) {
        Bitmap copy(aOther);
        swap(copy);
    }
    return *this;
}

Bitmap::~Bitmap() = default;

void Bitmap::swap(Bitmap& aOther) noexcept { mImpl.swap(aOther.mImpl); }

// A view reports its parse. An own image is invalid without a positive size, a supported bit count
// or exactly one plane, and incomplete until pixels hold stride * height bytes.
int Bitmap::getState() const {
    const Impl& m = *mImpl;
    if (m.mode != kOwnImage) return static_cast<int>(m.parseState);
    std::uint64_t stride = strideFor(m.bitCount, m.width);
    if (m.width < 1 || m.height < 1 || stride == 0 || m.planes != 1) return kInvalid;
    return m.pixels.size() < stride * m.height ? kIncomplete : kComplete;
}

std::uint32_t Bitmap::getWidth() const { return mImpl->width; }
std::uint32_t Bitmap::getHeight() const { return mImpl->height; }
std::uint32_t Bitmap::getTopDown() const { return mImpl->topDown; }
std::uint32_t Bitmap::getPlanes() const { return mImpl->planes; }
std::uint32_t Bitmap::getBitCount() const { return mImpl->bitCount; }
std::uint32_t Bitmap::getCompression() const { return mImpl->compression; }
std::uint32_t Bitmap::getImageSize() const { return mImpl->imageSize; }
std::uint32_t Bitmap::getXResolution() const { return mImpl->xResolution; }
std::uint32_t Bitmap::getYResolution() const { return mImpl->yResolution; }
std::uint32_t Bitmap::getColorsUsed() const { return mImpl->colorsUsed; }
std::uint32_t Bitmap::getColorsImportant() const { return mImpl->colorsImportant; }

std::uint32_t Bitmap::getPaletteSize() const { return static_cast<std::uint32_t>(mImpl->palette.size()); }

std::uint32_t Bitmap::getPaletteEntry(std::uint32_t aIndex) const {
    return aIndex < mImpl->palette.size() ? mImpl->palette[aIndex] : 0;
}

std::uint64_t Bitmap::getStride() const { return strideFor(mImpl->bitCount, mImpl->width); }

// Builds first so an own image's size is current, and returns 0 when the build fails. For a view
// the build does nothing.
std::uint32_t Bitmap::getSize() {
    if (!mImpl->build()) return 0;
    if (mImpl->mode == kOwnImage) return mImpl->totalSize;
    // The file header may claim more than the caller handed over.
    return std::min(mImpl->totalSize, mImpl->bufferSize);
}

// Also 0 for a view whose parse failed, since clearHeader zeroed the offset.
std::uint32_t Bitmap::getBitsOffset() { return mImpl->build() ? mImpl->bitsOffset : 0; }

std::uint32_t Bitmap::getHeaderSize() { return mImpl->build() ? mImpl->headerSize : 0; }

const std::uint8_t* Bitmap::getData() {
    if (!mImpl->build()) return nullptr;
    return mImpl->mode == kOwnImage ? mImpl->output.getBuffer() : mImpl->buffer;
}

const std::uint8_t* Bitmap::getPixels() {
    if (!mImpl->build()) return nullptr;
    const Impl& m = *mImpl;
    // An own image's rows sit bitsOffset bytes into the written output; the result is null when
    // nothing was written.
    if (m.mode == kOwnImage) return m.output.getBuffer() ? m.output.getBuffer() + m.bitsOffset : nullptr;
    // A view whose rows are incomplete still gets a pointer as long as the offset lies within the
    // buffer; reading past getSize() leaves the buffer.
    if (!m.buffer || m.parseState == kInvalid || m.bitsOffset > m.bufferSize) return nullptr;
    return m.buffer + m.bitsOffset;
}

bool Bitmap::create(std::uint32_t aWidth, std::uint32_t aHeight) {
    Impl& m = *mImpl;
    // Sizes of 2^31 or more are refused. Zero sizes are accepted here but make getState report
    // invalid.
    if (m.mode != kOwnImage || aWidth >= kBelow31 || aHeight >= kBelow31) return false;
    m.width = aWidth;
    m.height = aHeight;
    m.bitsOffset = 0;
    m.headerSize = kInfoHeaderSize;
    m.topDown = 0;
    m.planes = 1;
    m.bitCount = 1;
    m.compression = m.imageSize = m.xResolution = m.yResolution = 0;
    m.colorsUsed = m.colorsImportant = 0;
    // Index 0 is white, index 1 black.
    m.palette.assign({0x00FFFFFFu, 0x00000000u});
    // With no pixels the image stays incomplete until setPixelData supplies stride * height bytes,
    // e.g. 8 for a 10 x 2 image.
    m.pixels.clear();
    m.dirty = 1;
    return true;
}

// In both modes the offset counts from the start of the pixel rows.
bool Bitmap::setPixelData(std::uint32_t aOffset, const void* aData, std::uint32_t aLength) {
    Impl& m = *mImpl;
    if (aLength != 0 && !aData) return false;
    std::uint64_t end = std::uint64_t{aOffset} + aLength;
    if (end > kMax32) return false;
    if (m.mode == kOwnImage) {
        // Growing zero-fills the gap: offset 4 and length 4 on empty pixels gives 8 bytes, the
        // first 4 of them zero.
        if (m.pixels.size() < end) m.pixels.resize(static_cast<std::size_t>(end), 0);
        if (aLength) std::memcpy(m.pixels.data() + aOffset, aData, aLength);
        m.dirty = 1;
        return true;
    }
    if (m.mode != kWritableView || !m.writable) return false;
    std::uint64_t at = std::uint64_t{m.bitsOffset} + aOffset;
    // A view never grows; the copy must end within the caller's buffer.
    if (at + aLength > m.bufferSize) return false;
    if (aLength) std::memcpy(m.writable + at, aData, aLength);
    return true;
}

bool Bitmap::setWidth(std::uint32_t aValue) {
    if (mImpl->mode != kOwnImage || aValue >= kBelow31) return false;
    return mImpl->setField(mImpl->width, aValue, false, 0);
}

bool Bitmap::setHeight(std::uint32_t aValue) {
    if (mImpl->mode != kOwnImage || aValue >= kBelow31) return false;
    return mImpl->setField(mImpl->height, aValue, false, 0);
}

bool Bitmap::setTopDown(std::uint32_t aValue) {
    if (mImpl->mode != kOwnImage) return false;
    // Any value other than 1 stores 0.
    return mImpl->setField(mImpl->topDown, aValue == 1 ? 1 : 0, false, 0);
}

bool Bitmap::setPlanes(std::uint32_t aValue) {
    if (mImpl->mode != kOwnImage || aValue > 0xffff) return false;
    return mImpl->setField(mImpl->planes, aValue, false, 0);
}

bool Bitmap::setBitCount(std::uint32_t aValue) {
    Impl& m = *mImpl;
    if (m.mode != kOwnImage || aValue > 0xffff) return false;
    m.setField(m.bitCount, aValue, false, 0);
    // The palette grows but never shrinks. Setting 4 bits on a 2-entry palette adds 14 white
    // entries; going back to 1 bit keeps all 16, of which build writes 2.
    if (hasPalette(aValue) && m.palette.size() < (1u << aValue)) m.palette.resize(1u << aValue, 0x00FFFFFFu);
    return true;
}

bool Bitmap::setCompression(std::uint32_t aValue) {
    if (mImpl->mode != kOwnImage) return false;
    return mImpl->setField(mImpl->compression, aValue, false, 0);
}

// The limit applies to views too, before any patch.
bool Bitmap::setXResolution(std::uint32_t aValue) {
    if (aValue >= kBelow31) return false;
    return mImpl->setField(mImpl->xResolution, aValue, true, kPosXResolution);
}

bool Bitmap::setYResolution(std::uint32_t aValue) {
    if (aValue >= kBelow31) return false;
    return mImpl->setField(mImpl->yResolution, aValue, true, kPosYResolution);
}

bool Bitmap::setColorsUsed(std::uint32_t aValue) {
    return mImpl->setField(mImpl->colorsUsed, aValue, true, kPosColorsUsed);
}

bool Bitmap::setColorsImportant(std::uint32_t aValue) {
    return mImpl->setField(mImpl->colorsImportant, aValue, true, kPosColorsImportant);
}

// The index must lie within the palette as parsed or grown. On a writable view the entry is
// patched at headerSize + 4 * index; with a file header, index 1 lands at byte 14 + 40 + 4 = 58.
bool Bitmap::setPaletteEntry(std::uint32_t aIndex, std::uint32_t aValue) {
    Impl& m = *mImpl;
    if (aIndex >= m.palette.size()) return false;
    // The table follows the header as long as it says it is.
    return m.setField(m.palette[aIndex], aValue, true, std::uint64_t{m.headerSize} + 4ull * aIndex);
}

}  // namespace quorb
