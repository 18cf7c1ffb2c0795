// Typed little-endian access over any byte stream. Strings are a length (one
// byte below 255, else 255 and a 32-bit length) followed by the raw bytes.
// The wrapped stream is borrowed, as for the filter streams.
#pragma once

#include "quorb/DataInput.h"
#include "quorb/DataOutput.h"
#include "quorb/FilterStreams.h"

namespace quorb {

class DataInputStream : public FilterInputStream, public DataInput {
public:
    // Longest string readString() accepts.
    static constexpr std::uint32_t kMaxStringLength = 0x0fffffff;

    explicit DataInputStream(InputStream* aStream);

    int available() override;

    std::uint8_t readU8() override;
    std::uint16_t readU16() override;
    std::int16_t readS16() override;
    std::uint32_t readU32() override;
    std::int32_t readS32() override;
    // One read of the wrapped stream; a short read throws Eof (the bytes it
    // delivered are consumed).
    void readFully(void* aBuffer, int aLen) override;
    // Throws Overflow for a length above kMaxStringLength before reading it.
    std::string readString() override;
    std::uint32_t readU24() override;
    std::int32_t readS24() override;
    std::uint64_t readU64() override;
    std::int64_t readS64() override;
};

class DataOutputStream : public FilterOutputStream, public DataOutput {
public:
    explicit DataOutputStream(OutputStream* aStream);

    // Serves both bases: forwarded to the wrapped stream.
    void write(const void* aBuffer, int aLen) override;

    void writeU8(std::uint8_t aValue) override;
    void writeU16(std::uint16_t aValue) override;
    void writeS16(std::int16_t aValue) override;
    void writeU32(std::uint32_t aValue) override;
    void writeS32(std::int32_t aValue) override;
    // Throws Exception, writing nothing, for 2^31 bytes or more.
    void writeString(const std::string& aText) override;
    void writeU24(std::uint32_t aValue) override;
    void writeS24(std::int32_t aValue) override;
    void writeU64(std::uint64_t aValue) override;
    void writeS64(std::int64_t aValue) override;
};

}  // namespace quorb
