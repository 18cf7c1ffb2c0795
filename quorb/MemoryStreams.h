// Streams over memory: reading a caller's buffer, writing into a buffer that
// grows as needed, and writing into a caller's buffer of fixed capacity.
// Positions and sizes are kept in 64 bits; tell() throws Overflow once the
// position no longer fits its 32-bit result.
#pragma once

#include <cstdint>

#include "quorb/InputStream.h"
#include "quorb/NonCopyable.h"
#include "quorb/OutputStream.h"

namespace quorb {

// A caller's bytes: start and length.
struct MemoryRegion {
    const void* data;
    std::uint64_t size;
};

// Reads a caller's buffer, which is borrowed: it must outlive the stream.
class MemoryInputStream : public InputStream, private NonCopyable {
public:
    MemoryInputStream(const void* aBuffer, std::uint64_t aSize);
    explicit MemoryInputStream(const MemoryRegion& aRegion);

    // Points the stream at other bytes and rewinds it.
    void setBuffer(const void* aBuffer, std::uint64_t aSize);
    void setBuffer(const MemoryRegion& aRegion);

    // Copies what is left up to aLen; 0 at the end.
    int read(void* aBuffer, int aLen) override;
    // Forgets the buffer (it is the caller's to free).
    void close() override;
    int seek(int aPos) override;
    int tell() override;
    int available() override;
    std::int64_t seek64(std::int64_t aPos) override;
    std::int64_t tell64() override;

private:
    const std::uint8_t* mBuffer;
    std::uint64_t mSize;
    std::uint64_t mPos;
};

// Writes into a buffer of its own that doubles (from 16 bytes) as needed.
class MemoryOutputStream : public OutputStream, private NonCopyable {
public:
    MemoryOutputStream();
    ~MemoryOutputStream() override;

    // A failed write (std::bad_alloc, Overflow) leaves the stream unchanged.
    void write(const void* aBuffer, int aLen) override;
    void flush() override;
    void close() override;
    // Any position up to the size; writing there overwrites in place.
    int seek(int aPos) override;
    int tell() override;
    std::int64_t seek64(std::int64_t aPos) override;
    std::int64_t tell64() override;

    // Null until the first write that needs room.
    const std::uint8_t* getBuffer() const { return mBuffer; }
    // The highest position written.
    std::uint64_t getSize() const { return mSize; }
    std::uint64_t getCapacity() const { return mCapacity; }
    // Empties the stream but keeps its buffer for reuse.
    void reset();

private:
    std::uint8_t* mBuffer;
    std::uint64_t mPos;
    std::uint64_t mSize;
    std::uint64_t mCapacity;
};

// Writes into a caller's buffer, which is borrowed. A write that does not fit
// throws Overflow and writes nothing.
class FixedMemoryOutputStream : public OutputStream, private NonCopyable {
public:
    FixedMemoryOutputStream(void* aBuffer, std::uint64_t aCapacity);

    void write(const void* aBuffer, int aLen) override;
    void flush() override;
    void close() override;
    int seek(int aPos) override;
    int tell() override;
    std::int64_t seek64(std::int64_t aPos) override;
    std::int64_t tell64() override;

    const std::uint8_t* getBuffer() const { return mBuffer; }
    std::uint64_t getSize() const { return mSize; }
    void reset();

private:
    std::uint8_t* mBuffer;
    std::uint64_t mPos;
    std::uint64_t mSize;
    std::uint64_t mCapacity;
};

}  // namespace quorb
