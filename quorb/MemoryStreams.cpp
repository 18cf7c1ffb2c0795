/*
 * Three byte streams over memory. MemoryInputStream reads from a caller's buffer without copying
 * it. MemoryOutputStream writes into a heap buffer it owns and grows by doubling.
 * FixedMemoryOutputStream writes into a caller's buffer of fixed capacity. Each keeps a position
 * that never passes its size, so seeks may reach the end of the data but not beyond it, and tell
 * throws for positions that int cannot hold.
 */
#include "quorb/MemoryStreams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "quorb/Exception.h"

namespace quorb {

namespace {

constexpr std::uint64_t kMaxInt32 = 0x7fffffff;
constexpr std::uint64_t kMaxInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// --- MemoryInputStream ---------------------------------------------------

MemoryInputStream::MemoryInputStream(const void* aBuffer, std::uint64_t aSize)
    : mBuffer(nullptr), mSize(0), mPos(0) {
    // A null buffer is allowed only with size 0, which gives an empty stream.
    if (!aBuffer && aSize != 0) throw InvalidArgument("MemoryInputStream: invalid argument aBuffer");
    mBuffer = static_cast<const std::uint8_t*>(aBuffer);
    mSize = aSize;
}

MemoryInputStream::MemoryInputStream(const MemoryRegion& aRegion)
    : MemoryInputStream(aRegion.data, aRegion.size) {}

void MemoryInputStream::setBuffer(const void* aBuffer, std::uint64_t aSize) {
    if (!aBuffer && aSize != 0)
        throw InvalidArgument("MemoryInputStream::setBuffer(): invalid argument aBuffer");
    mBuffer = static_cast<const std::uint8_t*>(aBuffer);
    mSize = aSize;
    // Reading restarts at the beginning of the new buffer.
    mPos = 0;
}

void MemoryInputStream::setBuffer(const MemoryRegion& aRegion) { setBuffer(aRegion.data, aRegion.size); }

int MemoryInputStream::read(void* aBuffer, int aLen) {
    if (aLen < 0) throw InvalidArgument("MemoryInputStream::read(): invalid argument aLen");
    // mSize - mPos cannot wrap, because every path keeps mPos at most mSize.
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(aLen), mSize - mPos);
    // This returns before the buffer check, so a null aBuffer is accepted when aLen is 0 or the
    // data is used up.
    if (n == 0) return 0;
    if (!aBuffer) throw InvalidArgument("MemoryInputStream::read(): invalid argument aBuffer");
    std::memcpy(aBuffer, mBuffer + mPos, static_cast<std::size_t>(n));
    mPos += n;
    return static_cast<int>(n);
}

void MemoryInputStream::close() {
    // After this, reads return 0 and seeks beyond 0 fail. The pointer itself is kept, and
    // setBuffer makes the stream usable again.
    mSize = 0;
    mPos = 0;
}

int MemoryInputStream::seek(int aPos) {
    // aPos equal to mSize is allowed and means the end of the data.
    if (aPos < 0 || static_cast<std::uint64_t>(aPos) > mSize)
        throw InvalidArgument("MemoryInputStream::seek(): invalid argument aPos");
    mPos = static_cast<std::uint64_t>(aPos);
    return aPos;
}

std::int64_t MemoryInputStream::seek64(std::int64_t aPos) {
    if (aPos < 0 || static_cast<std::uint64_t>(aPos) > mSize)
        throw InvalidArgument("MemoryInputStream::seek64(): invalid argument aPos");
    mPos = static_cast<std::uint64_t>(aPos);
    return aPos;
}

int MemoryInputStream::tell() {
    if (mPos > kMaxInt32) throw Overflow("MemoryInputStream::tell(): position out of range");
    return static_cast<int>(mPos);
}

std::int64_t MemoryInputStream::tell64() {
    if (mPos > kMaxInt64) throw Overflow("MemoryInputStream::tell64(): position out of range");
    return static_cast<std::int64_t>(mPos);
}

int MemoryInputStream::available() {
    // Clamped rather than thrown: a 3 GiB remainder reports 2147483647.
    return static_cast<int>(std::min<std::uint64_t>(mSize - mPos, kMaxInt32));
}

// --- MemoryOutputStream --------------------------------------------------

MemoryOutputStream::MemoryOutputStream() : mBuffer(nullptr), mPos(0), mSize(0), mCapacity(0) {}

MemoryOutputStream::~MemoryOutputStream() { std::free(mBuffer); }

void MemoryOutputStream::write(const void* aBuffer, int aLen) {
    if (aLen < 0) throw InvalidArgument("MemoryOutputStream::write(): invalid argument aLen");
    auto len = static_cast<std::uint64_t>(aLen);
    // Keeps mPos + len within the int64 range, so tell64 can always cast it. The check runs even
    // for a zero length.
    if (len > kMaxInt64 - mPos) throw Overflow("MemoryOutputStream::write(): buffer too large");
    if (len == 0) return;
    if (!aBuffer) throw InvalidArgument("MemoryOutputStream::write(): invalid argument aBuffer");
    std::uint64_t end = mPos + len;
    if (end > mCapacity) {
        // Example: an empty stream given 40 bytes steps through 16, 32 and 64, then allocates 64
        // bytes.
        std::uint64_t capacity = mCapacity ? mCapacity : 16;
        while (capacity < end) capacity *= 2;  // end < 2^63, so this stops at 2^63 at most
        if (capacity > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
        // On failure realloc leaves mBuffer valid and unchanged, so the stream keeps its old data.
        void* grown = std::realloc(mBuffer, static_cast<std::size_t>(capacity));
        if (!grown) throw std::bad_alloc();
        mBuffer = static_cast<std::uint8_t*>(grown);
        mCapacity = capacity;
    }
    std::memcpy(mBuffer + mPos, aBuffer, static_cast<std::size_t>(len));
    mPos = end;
    // After a seek back, writing inside the old data overwrites it without shrinking mSize.
    // Writing past the old end extends mSize.
    mSize = std::max(mSize, mPos);
}

// Memory needs no flushing. close neither frees the buffer nor stops later writes.
void MemoryOutputStream::flush() {}
void MemoryOutputStream::close() {}

int MemoryOutputStream::seek(int aPos) {
    if (aPos < 0 || static_cast<std::uint64_t>(aPos) > mSize)
        throw InvalidArgument("MemoryOutputStream::seek(): invalid argument aPos");
    mPos = static_cast<std::uint64_t>(aPos);
    return aPos;
}

std::int64_t MemoryOutputStream::seek64(std::int64_t aPos) {
    if (aPos < 0 || static_cast<std::uint64_t>(aPos) > mSize)
        throw InvalidArgument("MemoryOutputStream::seek64(): invalid argument aPos");
    mPos = static_cast<std::uint64_t>(aPos);
    return aPos;
}

int MemoryOutputStream::tell() {
    if (mPos > kMaxInt32) throw Overflow("MemoryOutputStream::tell(): position out of range");
    return static_cast<int>(mPos);
}

// No range check is needed, because write keeps mPos within the int64 range.
std::int64_t MemoryOutputStream::tell64() { return static_cast<std::int64_t>(mPos); }

void MemoryOutputStream::reset() {
    // Keeps the buffer and its capacity, so the next writes start at 0 without reallocating.
    mSize = 0;
    mPos = 0;
}

// --- FixedMemoryOutputStream ---------------------------------------------

FixedMemoryOutputStream::FixedMemoryOutputStream(void* aBuffer, std::uint64_t aCapacity)
    : mBuffer(nullptr), mPos(0), mSize(0), mCapacity(0) {
    // The buffer is borrowed: it is never freed here, and it must stay valid while the stream
    // writes into it.
    if (!aBuffer && aCapacity != 0)
        throw InvalidArgument("FixedMemoryOutputStream: invalid argument aBuffer");
    mBuffer = static_cast<std::uint8_t*>(aBuffer);
    mCapacity = aCapacity;
}

void FixedMemoryOutputStream::write(const void* aBuffer, int aLen) {
    if (aLen < 0) throw InvalidArgument("aLen");
    auto len = static_cast<std::uint64_t>(aLen);
    // A write that does not fit entirely throws and copies nothing. mCapacity - mPos cannot wrap,
    // because mPos never passes the capacity.
    if (len > mCapacity - mPos) throw Overflow("FixedMemoryOutputStream::write(): buffer full");
    if (len == 0) return;
    if (!aBuffer) throw InvalidArgument("FixedMemoryOutputStream::write(): invalid argument aBuffer");
    std::memcpy(mBuffer + mPos, aBuffer, static_cast<std::size_t>(len));
    mPos += len;
    mSize = std::max(mSize, mPos);
}

void FixedMemoryOutputStream::flush() {}
void FixedMemoryOutputStream::close() {}

int FixedMemoryOutputStream::seek(int aPos) {
    if (aPos < 0 || static_cast<std::uint64_t>(aPos) > mSize)
        throw InvalidArgument("FixedMemoryOutputStream::seek(): invalid argument aPos");
    mPos = static_cast<std::uint64_t>(aPos);
    return aPos;
}

std::int64_t FixedMemoryOutputStream::seek64(std::int64_t aPos) {
    if (aPos < 0 || static_cast<std::uint64_t>(aPos) > mSize)
        throw InvalidArgument("FixedMemoryOutputStream::seek64(): invalid argument aPos");
    mPos = static_cast<std::uint64_t>(aPos);
    return aPos;
}

int FixedMemoryOutputStream::tell() {
    if (mPos > kMaxInt32) throw Overflow("FixedMemoryOutputStream::tell(): position out of range");
    return static_cast<int>(mPos);
}

std::int64_t FixedMemoryOutputStream::tell64() { return static_cast<std::int64_t>(mPos); }

void FixedMemoryOutputStream::reset() {
    // Only the position and size restart; the bytes already in the caller's buffer stay as they
    // were.
    mSize = 0;
    mPos = 0;
}

}  // namespace quorb
