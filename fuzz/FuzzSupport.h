// What the fuzz targets share: the check that stops the run, the stand-in pad's
// bulk sink, and the walk over length-prefixed chunks that their inputs are made of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace fuzzsupport {

// Stops the run where the fuzzer sees it, in every build type.
inline void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

// A pad's bulk endpoint: takes up to `limit` bytes and touches them, so that the
// address sanitizer sees a read past what the relay handed over.
inline bool takeBulk(const std::uint8_t* data, std::size_t length, std::size_t limit) {
    require(length <= limit);
    volatile std::uint8_t sink = 0;
    for (std::size_t i = 0; i < length; i += 4096) {
        sink = sink + data[i];
    }
    return true;
}

// Calls chunk(bytes, n) for each chunk from data[at] on: a 16-bit little-endian length,
// then that many bytes (fewer when the input ends first).
template <typename Chunk>
void forEachChunk(const std::uint8_t* data, std::size_t size, std::size_t at, Chunk chunk) {
    while (at + 2 <= size) {
        const std::size_t declared = data[at] | (std::size_t{data[at + 1]} << 8);
        at += 2;
        const std::size_t n = std::min(declared, size - at);
        chunk(data + at, n);
        at += n;
    }
}

}  // namespace fuzzsupport
