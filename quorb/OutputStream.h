// Abstract sink of bytes. A write either takes every byte or throws.
#pragma once

#include <cstdint>

namespace quorb {

class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual void close() = 0;
    virtual void flush() = 0;
    virtual int seek(int aPos) = 0;
    virtual int tell() = 0;
    virtual void write(const void* aBuffer, int aLen) = 0;
    // Throw NotImplemented unless a stream overrides them.
    virtual std::int64_t seek64(std::int64_t aPos);
    virtual std::int64_t tell64();
};

}  // namespace quorb
