// Uploaded images of any shape: bitmaps and raw rows go through the pad image,
// every encoding it produces must decode back to the image it holds, and the
// run-length encoder must round-trip any bytes without reaching outside them.
// Every image that holds pixels must encode in every mode, those of the pads' display sizes
// among them: one input in eight is also tried as the top rows of a pad's frame.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "../tests/device/RleTestDecoder.h"
#include "device/ImageRleEncoder.h"
#include "device/PadImage.h"
#include "quorb/Bitmap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool ok) {
    if (!ok) __builtin_trap();
}

void requireRleRoundTrip(const Bytes& code, const std::uint8_t* input, std::size_t length) {
    // Kept from one input to the next: the decoded image's room is not fresh memory each time.
    thread_local rle_test::Decoded kept;
    const rle_test::Decoded& d = rle_test::decodeInto(code, length, kept);
    require(d.ok);
    require(d.pixels + 8 > length * 8);
    require(std::equal(input, input + length, d.image.begin()));
}

// Into `out`, whose room is kept.
void topFirst(const PadImage& image, Bytes& out) {
    const Bytes& data = image.getImageData();
    const std::size_t rowBytes = (std::size_t{image.getWidth()} + 7) / 8;
    out.clear();
    for (std::size_t y = image.getHeight(); y-- > 0;)
        out.insert(out.end(), data.begin() + y * rowBytes, data.begin() + (y + 1) * rowBytes);
}

void requireInflatesTo(const Bytes& z, const Bytes& expected) {
    // One byte of room more than expected, so a longer stream shows; the room is kept.
    thread_local Bytes out;
    out.resize(expected.size() + 1);
    uLongf length = static_cast<uLongf>(out.size());
    require(uncompress(out.data(), &length, z.data(), static_cast<uLong>(z.size())) == Z_OK);
    require(length == expected.size() && std::equal(expected.begin(), expected.end(), out.begin()));
}

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// The displays of the monochrome pads that are smallest: frames of theirs are built from
// inputs. The colour pads' 800-pixel width is tried with small heights below.
constexpr Size kPadFrames[] = {{396, 100}, {320, 200}};

// Inputs above this are left alone, and only inputs up to kMaxRawRows bytes are tried as raw
// rows of their own size: the run-length code is the costly step, and the frames give it
// larger images.
constexpr std::size_t kMaxInput = 1u << 12;
constexpr std::size_t kMaxRawRows = 1u << 10;

// Every mode but one of 0 and 2 (`zlibMode`): both compress the same data with zlib, the
// costliest step after the run-length code, so each input takes one of them.
void encodeEveryWay(PadImage& image, int zlibMode) {
    // What every monochrome encoding stands for, the rows from the top: made once.
    thread_local Bytes rows;
    topFirst(image, rows);
    const bool hasPixels = !image.getImageData().empty();
    for (int mode = -1; mode <= 4; ++mode) {
        if ((mode == 0 || mode == 2) && mode != zlibMode) continue;
        Bytes out;
        std::uint32_t encoding = 0xABCD;
        if (image.getCompressedData(mode, out, encoding) != 0) {
            // Only an unknown mode may fail for an image that holds any pixels.
            require(!hasPixels || mode < PadImage::eSmallest || mode > PadImage::eRunLength);
            require(encoding == 0xABCD);
            continue;
        }
        const Bytes& data = image.getImageData();
        switch (encoding) {
        case PadImage::kMonoRaw: require(out == rows); break;
        case PadImage::kColorRaw: require(out == data); break;
        case PadImage::kMonoZlib: requireInflatesTo(out, rows); break;
        case PadImage::kColorZlib: requireInflatesTo(out, data); break;
        case PadImage::kMonoRunLength: requireRleRoundTrip(out, rows.data(), rows.size()); break;
        default: require(false);
        }
    }
}

void tryImage(std::uint32_t width, std::uint32_t height, const std::uint8_t* data, std::size_t size, int zlibMode) {
    PadImage image(width, height);
    const Bytes before = image.getImageData();
    if (image.setImageData(data, size) != 0) {
        require(image.getImageData() == before);
        return;
    }
    require(image.getImageData().size() == image.expectedSize());
    encodeEveryWay(image, zlibMode);
}

// The input as the first rows of a frame of a pad's display, the rest blank (long runs, and
// copies at their longest): raw rows of the pad's size.
void tryPadFrame(const std::uint8_t* data, std::size_t size, int zlibMode) {
    const Size pad = kPadFrames[data[0] % std::size(kPadFrames)];
    const std::size_t frameBytes = (std::size_t{pad.width} + 7) / 8 * pad.height;
    thread_local Bytes frame;
    frame.assign(frameBytes, 0x00);
    std::copy_n(data, std::min(size, frameBytes), frame.begin());
    tryImage(pad.width, pad.height, frame.data(), frame.size(), zlibMode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const int zlibMode = (data[size - 1] & 1) ? 2 : 0;

    // A bitmap at its own size, as if the pad's display had it; then the fixed display
    // shapes (unless the bitmap had one of them: the same image again), which raw rows of
    // the right length also fit.
    quorb::Bitmap view(static_cast<const void*>(data), static_cast<std::uint32_t>(size), true);
    std::uint32_t viewWidth = 0, viewHeight = 0;
    if (view.getState() == quorb::Bitmap::kComplete && view.getWidth() > 0 && view.getHeight() <= 4096 &&
        std::uint64_t{view.getWidth()} * view.getHeight() <= (1u << 16)) {
        viewWidth = view.getWidth();
        viewHeight = view.getHeight();
        tryImage(viewWidth, viewHeight, data, size, zlibMode);
    }
    for (const auto& shape : {Size{800, 2}, Size{12, 3}}) {
        if (shape.width != viewWidth || shape.height != viewHeight)
            tryImage(shape.width, shape.height, data, size, zlibMode);
    }
    // One input in eight also as a pad's frame: each costs what several small inputs do.
    if (data[0] % 8 < std::size(kPadFrames)) tryPadFrame(data, size, zlibMode);
    // Any other input as 1 to 4 whole rows (one when the count does not divide it), raw rows
    // even when they begin like a bitmap file: every input up to kMaxRawRows reaches the
    // run-length encoder once, as the bitmap it is or as it stands.
    if (viewWidth != 0 || size > kMaxRawRows) return 0;
    std::uint32_t rows = 1 + data[0] % 4;
    if (size % rows != 0) rows = 1;
    tryImage(static_cast<std::uint32_t>(size / rows * 8), rows, data, size, zlibMode);
    return 0;
}
