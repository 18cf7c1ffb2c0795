// One image for the pad's display: what a caller hands over (a BMP file
// image, or raw monochrome rows) checked against the LCD size, converted to
// the pad's pixel format and encoded for the image reports.
//
// Image data as held:
//   monochrome: rows of (width + 7) / 8 bytes, bottom row first, bit 7 of a
//               byte the leftmost pixel, a set bit the lighter colour;
//   colour:     width x height RGB565 values, high byte first, top row first.
// Colour is only produced for the 800-pixel-wide displays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/PadReports.h"

class PadImage {
public:
    // What getCompressedData is asked for.
    enum CompressionMode : int {
        eSmallest = 0,   // the shorter of raw and zlib (colour: zlib only when shorter)
        eRaw = 1,
        eZlib = 2,
        eRunLength = 3,  // monochrome only; colour images go raw
    };

    // Encodings returned by getCompressedData: the mode byte of the image
    // start report.
    static constexpr uint32_t kMonoRaw = pad::kImageMonoRaw;
    static constexpr uint32_t kMonoZlib = pad::kImageMonoZlib;
    static constexpr uint32_t kMonoRunLength = pad::kImageMonoRunLength;
    static constexpr uint32_t kColorRaw = pad::kImageColorRawBulk;   // may go as one bulk transfer
    static constexpr uint32_t kColorZlib = pad::kImageColorZlibHost;  // the pad's host side inflates it

    static constexpr uint32_t kColorDisplayWidth = 800;

    PadImage(uint32_t width, uint32_t height);

    // BMP bytes ("BM" first) or raw monochrome rows in the layout above; 0,
    // or -1 with the image data unchanged.
    int setImageData(const uint8_t* data, std::size_t length);
    // A BMP file image of exactly the LCD's size; 0, or -1 with the image
    // data unchanged.
    int loadBitmap(const uint8_t* bytes, std::size_t length);

    // The encoded image and its encoding; 0 or -1 (nothing loaded, unknown
    // mode, encoder failure).
    int getCompressedData(int mode, std::vector<uint8_t>& out, uint32_t& encoding);
    // A zlib stream (with header) of `input` at level 9; 0, or -1 with `out` empty.
    static int zipCompress(const std::vector<uint8_t>& input, std::vector<uint8_t>& out);
    // Monochrome rows top row first; 0, or -1 when no monochrome image is held.
    int flipRows(std::vector<uint8_t>& out) const;
    // The pad's run-length code of the flipped rows; 0 or -1.
    int qxRleEncode(std::vector<uint8_t>& out) const;

    const std::vector<uint8_t>& getImageData() const { return m_data; }
    uint32_t getWidth() const { return m_width; }
    uint32_t getHeight() const { return m_height; }
    bool isColor() const { return m_color; }
    // Bytes a full image of the LCD's size takes in the current format.
    uint64_t expectedSize() const;

private:
    uint64_t monoRowBytes() const { return (uint64_t{m_width} + 7) / 8; }
    uint64_t monoSize() const { return monoRowBytes() * m_height; }
    bool holdsImage() const { return m_data.size() == expectedSize(); }

    std::vector<uint8_t> m_data;
    uint32_t m_width;
    uint32_t m_height;
    bool m_color = false;
};
