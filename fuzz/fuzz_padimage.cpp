// Uploaded images of any shape: bitmaps and raw rows go through the pad image,
// every encoding it produces must decode back to the image it holds, and the
// run-length encoder must round-trip any bytes without reaching outside them.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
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
    const rle_test::Decoded d = rle_test::decode(code, length);
    require(d.ok);
    require(d.pixels + 8 > length * 8);
    require(Bytes(input, input + length) == d.image);
}

Bytes topFirst(const PadImage& image) {
    const Bytes& data = image.getImageData();
    const std::size_t rowBytes = (std::size_t{image.getWidth()} + 7) / 8;
    Bytes out;
    for (std::size_t y = image.getHeight(); y-- > 0;)
        out.insert(out.end(), data.begin() + y * rowBytes, data.begin() + (y + 1) * rowBytes);
    return out;
}

void requireInflatesTo(const Bytes& z, const Bytes& expected) {
    Bytes out(expected.size() + 1);
    uLongf length = static_cast<uLongf>(out.size());
    require(uncompress(out.data(), &length, z.data(), static_cast<uLong>(z.size())) == Z_OK);
    out.resize(length);
    require(out == expected);
}

void encodeEveryWay(PadImage& image) {
    for (int mode = -1; mode <= 4; ++mode) {
        Bytes out;
        std::uint32_t encoding = 0xABCD;
        if (image.getCompressedData(mode, out, encoding) != 0) {
            require(encoding == 0xABCD);
            continue;
        }
        const Bytes& data = image.getImageData();
        switch (encoding) {
        case PadImage::kMonoRaw: require(out == topFirst(image)); break;
        case PadImage::kColorRaw: require(out == data); break;
        case PadImage::kMonoZlib: requireInflatesTo(out, topFirst(image)); break;
        case PadImage::kColorZlib: requireInflatesTo(out, data); break;
        case PadImage::kMonoRunLength: {
            const Bytes rows = topFirst(image);
            requireRleRoundTrip(out, rows.data(), rows.size());
            break;
        }
        default: require(false);
        }
    }
}

void tryImage(std::uint32_t width, std::uint32_t height, const std::uint8_t* data, std::size_t size) {
    PadImage image(width, height);
    const Bytes before = image.getImageData();
    if (image.setImageData(data, size) != 0) {
        require(image.getImageData() == before);
        return;
    }
    require(image.getImageData().size() == image.expectedSize());
    encodeEveryWay(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;

    if (size > 0 && size <= 8192) {
        Bytes code;
        require(qxrle_encode(code, data, 8, static_cast<std::uint32_t>(size)));
        requireRleRoundTrip(code, data, size);
    }

    // A bitmap at its own size, as if the pad's display had it; then fixed
    // display shapes, which raw rows of the right length also fit.
    quorb::Bitmap view(static_cast<const void*>(data), static_cast<std::uint32_t>(size), true);
    if (view.getState() == quorb::Bitmap::kComplete && view.getWidth() > 0 && view.getHeight() <= 4096 &&
        std::uint64_t{view.getWidth()} * view.getHeight() <= (1u << 16))
        tryImage(view.getWidth(), view.getHeight(), data, size);
    tryImage(800, 2, data, size);
    tryImage(12, 3, data, size);
    if (size >= 1) tryImage(static_cast<std::uint32_t>(size * 8 / (1 + data[0] % 4)), 1 + data[0] % 4, data, size);
    return 0;
}
