// Random bytes from the operating system's random device.
#pragma once

#include <cstddef>
#include <memory>

namespace quorb {

class RandomSource {
public:
    // Opens nothing yet.
    RandomSource();
    ~RandomSource();

    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;

    // True when the device is open (already, or now). A failed open may be retried.
    bool open();
    // Fills count bytes. False when not open (buffer untouched) or when the device
    // fails or ends early: then the bytes read so far stay and the rest are zero.
    bool read(void* buffer, std::size_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorb
