// Abstract source of bytes. Positions and lengths are signed: 32-bit for the
// everyday operations, 64-bit for seek64/tell64, which only some streams have.
#pragma once

#include <cstdint>

namespace quorb {

class InputStream {
public:
    virtual ~InputStream() = default;

    // Reads up to aLen bytes; returns the count, 0 at the end of the stream.
    virtual int read(void* aBuffer, int aLen) = 0;
    virtual void close() = 0;
    virtual int seek(int aPos) = 0;
    virtual int tell() = 0;
    // Bytes that can be read without waiting.
    virtual int available() = 0;
    // Throw NotImplemented unless a stream overrides them.
    virtual std::int64_t seek64(std::int64_t aPos);
    virtual std::int64_t tell64();
};

}  // namespace quorb
