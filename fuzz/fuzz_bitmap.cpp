// Bitmap views over arbitrary bytes: whatever the headers claim, a complete
// view's pixel rows lie within the buffer, and patching or rebuilding never
// reaches outside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorb/Bitmap.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

volatile std::uint8_t gSink;

void checkView(quorb::Bitmap& bmp, const std::uint8_t* data, std::size_t size) {
    require(bmp.getSize() <= size);
    require(bmp.getData() == (size ? data : bmp.getData()));
    for (std::uint32_t i = 0; i < bmp.getPaletteSize() + 1; ++i) gSink = static_cast<std::uint8_t>(bmp.getPaletteEntry(i));
    const std::uint8_t* px = bmp.getPixels();
    if (px) require(px >= data && px <= data + size);
    if (bmp.getState() != quorb::Bitmap::kComplete) return;
    // Rows as a reader of any bit count computes them.
    std::uint64_t row = (std::uint64_t{bmp.getBitCount()} * bmp.getWidth() + 31) / 32 * 4;
    std::uint64_t bytes = row * bmp.getHeight();
    require(bmp.getHeight() == 0 || bytes / bmp.getHeight() == row);
    require(std::uint64_t{bmp.getBitsOffset()} + bytes <= size);
    if (bytes) {
        require(px != nullptr);
        gSink = px[0];
        gSink = px[bytes - 1];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const auto n = static_cast<std::uint32_t>(size);
    for (bool fileHeader : {true, false}) {
        quorb::Bitmap view(static_cast<const void*>(data), n, fileHeader);
        checkView(view, data, size);
        quorb::Bitmap copy(view);
        require(copy.getState() == view.getState());

        // Patch a private copy of the bytes, then parse the result again.
        std::vector<std::uint8_t> buf(data, data + size);
        quorb::Bitmap writable(static_cast<void*>(buf.data()), n, fileHeader);
        std::uint32_t v = size >= 4 ? data[size - 1] | (data[size - 2] << 8) : 7;
        writable.setXResolution(v);
        writable.setColorsImportant(v);
        writable.setPaletteEntry(v % 300, v);
        writable.setPixelData(v % 64, data, n < 16 ? n : 16);
        quorb::Bitmap reparsed(static_cast<const void*>(buf.data()), n, fileHeader);
        checkView(reparsed, buf.data(), size);
    }

    // An image of its own shaped by the input must come out as a complete BMP.
    if (size >= 4) {
        quorb::Bitmap own(data[0] & 1);
        static const std::uint32_t kBits[] = {1, 4, 8, 2, 24};
        if (own.create(data[1] % 40, data[2] % 40) && own.setBitCount(kBits[data[3] % 5])) {
            own.setTopDown(data[0] >> 7);
            own.setPixelData(0, data, n);
            if (std::uint32_t total = own.getSize()) {
                require(own.getState() == quorb::Bitmap::kComplete);
                quorb::Bitmap back(static_cast<const void*>(own.getData()), total, data[0] & 1);
                require(back.getState() == quorb::Bitmap::kComplete);
                require(back.getWidth() == own.getWidth() && back.getHeight() == own.getHeight());
                require(back.getBitsOffset() == own.getBitsOffset());
            }
        }
    }
    return 0;
}
