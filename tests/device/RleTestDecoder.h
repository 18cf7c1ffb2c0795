// A decoder of the pad's run-length code, as the pad reads it, for checking
// encodings by round trip (tests and the fuzz target).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rle_test {

struct Decoded {
    bool ok = false;
    std::string error;           // why decoding failed
    std::vector<uint8_t> image;  // `length` bytes; pixels never written stay 0
    std::size_t pixels = 0;      // pixels written, padding at byte boundaries included
};

// Decodes `code` into `d` (its image's room is reused): an image of `length` bytes. Fails on
// a truncated code, on writing past the image, and on a copy reaching before its start.
inline const Decoded& decodeInto(const std::vector<uint8_t>& code, std::size_t length, Decoded& d) {
    d.ok = false;
    d.error.clear();
    d.pixels = 0;
    d.image.assign(length, 0);
    const std::size_t total = length * 8;
    uint8_t last = 0;
    auto fail = [&](const std::string& why, std::size_t at) -> const Decoded& {
        d.ok = false;
        d.error = why + " at code byte " + std::to_string(at);
        return d;
    };
    // Pixels are written once, in order, onto 0 bits: a run of 0s only moves on, and a run
    // of 1s sets whole bytes at once where it covers them (cheap for long runs in the fuzz
    // target).
    auto put = [&](uint8_t colour, std::size_t count) {
        if (count > total - d.pixels) return false;
        const std::size_t end = d.pixels + count;
        if (colour) {
            std::size_t p = d.pixels;
            for (; p < end && p % 8 != 0; ++p) d.image[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
            if (end - p >= 8) {
                std::fill(d.image.begin() + static_cast<std::ptrdiff_t>(p / 8),
                          d.image.begin() + static_cast<std::ptrdiff_t>(end / 8), uint8_t{0xFF});
                p = end / 8 * 8;
            }
            for (; p < end; ++p) d.image[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
        }
        d.pixels = end;
        return true;
    };
    auto align = [&] { d.pixels = (d.pixels + 7) / 8 * 8; };

    std::size_t i = 0;
    while (i < code.size()) {
        const std::size_t at = i;
        const uint8_t c = code[i++];
        if (c <= 0xC0) {
            last ^= 1;
            if (!put(last, c)) return fail("run past the image", at);
        } else if (c == 0xC1) {
            if (!put(last, 192)) return fail("run past the image", at);
        } else if (c < 0xFF) {
            align();
            const std::size_t n = c - 0xC1u;
            if (code.size() - i < n) return fail("truncated literal", at);
            if (d.pixels / 8 + n > length) return fail("literal past the image", at);
            for (std::size_t k = 0; k < n; ++k) d.image[d.pixels / 8 + k] = code[i + k];
            i += n;
            d.pixels += n * 8;
        } else {
            align();
            if (code.size() - i < 2) return fail("truncated copy", at);
            const std::size_t distance = code[i];
            const std::size_t n = code[i + 1] + 3u;
            i += 2;
            const std::size_t pos = d.pixels / 8;
            if (n + distance > pos) return fail("copy before the image", at);
            if (pos + n > length) return fail("copy past the image", at);
            for (std::size_t k = 0; k < n; ++k) d.image[pos + k] = d.image[pos - n - distance + k];
            d.pixels += n * 8;
        }
    }
    d.ok = true;
    return d;
}

inline Decoded decode(const std::vector<uint8_t>& code, std::size_t length) {
    Decoded d;
    decodeInto(code, length, d);
    return d;
}

}  // namespace rle_test
