/*
 * Implements the data streams over the wrapped byte stream. Every typed read fills a small array
 * through readFully and assembles it little-endian. Every typed write splits the value into bytes
 * and writes them in one call. Signed values pass through the unsigned path and keep their bit
 * pattern. Strings are read in fixed pieces, so a large declared length costs memory only as its
 * bytes arrive.
 */
#include "quorb/DataStreams.h"

#include <algorithm>

#include "quorb/Exception.h"

namespace quorb {

namespace {

// A string's declared length is untrusted: reserve at most this much up front
// and let the string grow as its bytes actually arrive.
constexpr std::uint32_t kStringReserveLimit = 64 * 1024;
constexpr int kStringPiece = 256;

// Decodes n bytes, with n at most 4, least significant first: the bytes 01 02 03 give 0x030201.
std::uint32_t le(const std::uint8_t* b, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

}  // namespace

DataInputStream::DataInputStream(InputStream* aStream) : FilterInputStream(aStream) {}

int DataInputStream::available() { return mStream->available(); }

void DataInputStream::readFully(void* aBuffer, int aLen) {
    // This is a single read call, so a stream that returns fewer bytes than asked in one go fails
    // here, even if more would follow.
    if (mStream->read(aBuffer, aLen) != aLen)
        throw Eof("DataInputStream::readFully(): not enough data");
}

std::uint8_t DataInputStream::readU8() {
    std::uint8_t b[1];
    readFully(b, 1);
    return b[0];
}

std::uint16_t DataInputStream::readU16() {
    std::uint8_t b[2];
    readFully(b, 2);
    return static_cast<std::uint16_t>(le(b, 2));
}

std::int16_t DataInputStream::readS16() { return static_cast<std::int16_t>(readU16()); }

std::uint32_t DataInputStream::readU32() {
    std::uint8_t b[4];
    readFully(b, 4);
    return le(b, 4);
}

std::int32_t DataInputStream::readS32() { return static_cast<std::int32_t>(readU32()); }

std::uint32_t DataInputStream::readU24() {
    std::uint8_t b[3];
    readFully(b, 3);
    return le(b, 3);
}

// Example: 0x800000 gives 8388608 - 16777216 = -8388608, while 0x7FFFFF stays 8388607.
std::int32_t DataInputStream::readS24() {
    std::uint32_t v = readU24();
    // Sign-extend from bit 23 without relying on implementation-defined shifts.
    return (v & 0x800000u) ? static_cast<std::int32_t>(v) - 0x1000000 : static_cast<std::int32_t>(v);
}

std::uint64_t DataInputStream::readU64() {
    std::uint8_t b[8];
    readFully(b, 8);
    // The second group of four bytes is the high half: the bytes 01 00 00 00 02 00 00 00 give
    // 0x0000000200000001.
    return (std::uint64_t{le(b + 4, 4)} << 32) | le(b, 4);
}

std::int64_t DataInputStream::readS64() { return static_cast<std::int64_t>(readU64()); }

std::string DataInputStream::readString() {
    std::uint32_t len = readU8();
    // 255 is an escape and the real length follows as a 32-bit value, so lengths from 0 to 254
    // cost one byte.
    if (len == 255) len = readU32();
    if (len > kMaxStringLength)
        throw Overflow("BigEndianDataInputStream::readString(): string too long");
    std::string text;
    text.reserve(std::min(len, kStringReserveLimit));
    char piece[kStringPiece];
    while (len > 0) {
        // Example: a length of 600 is read as 256, 256 and then 88 bytes.
        int n = static_cast<int>(std::min<std::uint32_t>(len, kStringPiece));
        readFully(piece, n);
        text.append(piece, static_cast<std::size_t>(n));
        len -= static_cast<std::uint32_t>(n);
    }
    return text;
}

DataOutputStream::DataOutputStream(OutputStream* aStream) : FilterOutputStream(aStream) {}

void DataOutputStream::write(const void* aBuffer, int aLen) { mStream->write(aBuffer, aLen); }

namespace {

void writeLe(OutputStream* s, std::uint32_t v, int n) {
    std::uint8_t b[4];
    // Writes least significant byte first. Only the first n of the four bytes are written, which
    // drops the top byte for writeU24.
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    s->write(b, n);
}

}  // namespace

void DataOutputStream::writeU8(std::uint8_t aValue) { writeLe(mStream, aValue, 1); }
void DataOutputStream::writeU16(std::uint16_t aValue) { writeLe(mStream, aValue, 2); }
void DataOutputStream::writeS16(std::int16_t aValue) { writeU16(static_cast<std::uint16_t>(aValue)); }
void DataOutputStream::writeU32(std::uint32_t aValue) { writeLe(mStream, aValue, 4); }
void DataOutputStream::writeS32(std::int32_t aValue) { writeU32(static_cast<std::uint32_t>(aValue)); }
void DataOutputStream::writeU24(std::uint32_t aValue) { writeLe(mStream, aValue, 3); }
void DataOutputStream::writeS24(std::int32_t aValue) { writeU24(static_cast<std::uint32_t>(aValue)); }

void DataOutputStream::writeU64(std::uint64_t aValue) {
    writeU32(static_cast<std::uint32_t>(aValue));
    writeU32(static_cast<std::uint32_t>(aValue >> 32));
}

void DataOutputStream::writeS64(std::int64_t aValue) { writeU64(static_cast<std::uint64_t>(aValue)); }

void DataOutputStream::writeString(const std::string& aText) {
    // The later cast to int for write needs the length to stay within 0x7fffffff.
    if (aText.size() > 0x7fffffffu)
        throw Exception("BigEndianDataOutputStream::writeString(): too big");
    auto len = static_cast<std::uint32_t>(aText.size());
    // A length of exactly 254 still fits the one-byte form. 255 itself is reserved as the escape,
    // so a 255-byte string goes out as 255 followed by a 32-bit 255.
    if (len > 254) {
        writeU8(255);
        writeU32(len);
    } else {
        writeU8(static_cast<std::uint8_t>(len));
    }
    write(aText.data(), static_cast<int>(len));
}

}  // namespace quorb
