// A device-independent bitmap in BMP layout: optional 14-byte file header,
// information header, palette, pixel rows.
//
// Three modes:
//  - read-only view of a caller's buffer (const constructor),
//  - writable view of a caller's buffer (setters that the view allows patch
//    the buffer in place),
//  - an image of its own, written out as BMP on demand.
// Views borrow the caller's buffer; it must outlive the Bitmap. Nothing
// throws except std::bad_alloc: bad input shows as getState() below 2,
// setters return false and getters 0.
#pragma once

#include <cstdint>
#include <memory>

namespace quorb {

class Bitmap {
public:
    enum State {
        kInvalid = 0,     // headers unusable
        kIncomplete = 1,  // headers valid, pixel rows not all within the data
        kComplete = 2,
    };

    // Views of a caller's buffer, parsed at once.
    Bitmap(const void* aBuffer, std::uint32_t aSize, bool aWithFileHeader);
    Bitmap(void* aBuffer, std::uint32_t aSize, bool aWithFileHeader);
    // An empty image of its own; see create().
    explicit Bitmap(bool aWithFileHeader = true);

    Bitmap(const Bitmap& aOther);
    Bitmap& operator=(const Bitmap& aOther);
    ~Bitmap();
    void swap(Bitmap& aOther) noexcept;

    // State of a view's parse; for an own image, whether its fields and
    // pixels are enough to write it out.
    int getState() const;

    std::uint32_t getWidth() const;
    std::uint32_t getHeight() const;  // always the absolute value
    std::uint32_t getTopDown() const; // 1 when rows are stored top first
    std::uint32_t getPlanes() const;
    std::uint32_t getBitCount() const;
    std::uint32_t getCompression() const;
    std::uint32_t getImageSize() const;
    std::uint32_t getXResolution() const;
    std::uint32_t getYResolution() const;
    std::uint32_t getColorsUsed() const;
    std::uint32_t getColorsImportant() const;
    std::uint32_t getPaletteSize() const;
    // 0x00RRGGBB; 0 for an index outside the palette.
    std::uint32_t getPaletteEntry(std::uint32_t aIndex) const;
    // Bytes per stored row for bit counts 1, 4, 8, 16, 24 and 32; 0 otherwise.
    std::uint64_t getStride() const;

    // An own image is written out first when it changed; these return 0 or
    // null when that fails or there is nothing to return. A view's size is
    // never more than its buffer, and its pixel pointer is null when the
    // pixel data start beyond the buffer.
    std::uint32_t getSize();
    std::uint32_t getBitsOffset();
    std::uint32_t getHeaderSize();
    const std::uint8_t* getData();
    const std::uint8_t* getPixels();

    // Own image only: a monochrome image (white, black palette) with no pixels.
    bool create(std::uint32_t aWidth, std::uint32_t aHeight);
    // Copies bytes into the pixel data at aOffset: an own image grows as
    // needed, a writable view only within its buffer.
    bool setPixelData(std::uint32_t aOffset, const void* aData, std::uint32_t aLength);

    // Own image only.
    bool setWidth(std::uint32_t aValue);
    bool setHeight(std::uint32_t aValue);
    bool setTopDown(std::uint32_t aValue);
    bool setPlanes(std::uint32_t aValue);
    // 1, 4 or 8 also grows the palette to its full size with white entries.
    bool setBitCount(std::uint32_t aValue);
    bool setCompression(std::uint32_t aValue);
    // Own image or writable view.
    bool setXResolution(std::uint32_t aValue);
    bool setYResolution(std::uint32_t aValue);
    bool setColorsUsed(std::uint32_t aValue);
    bool setColorsImportant(std::uint32_t aValue);
    bool setPaletteEntry(std::uint32_t aIndex, std::uint32_t aValue);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

inline void swap(Bitmap& a, Bitmap& b) noexcept { a.swap(b); }

}  // namespace quorb
