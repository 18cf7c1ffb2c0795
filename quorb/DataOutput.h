// Typed writes: fixed-width little-endian integers and length-prefixed strings.
#pragma once

#include <cstdint>
#include <string>

namespace quorb {

// Abstract sink of typed values. DataOutputStream implements it by writing every integer least
// significant byte first.
class DataOutput {
public:
    virtual ~DataOutput() = default;

    virtual void writeU8(std::uint8_t aValue) = 0;
    virtual void writeU16(std::uint16_t aValue) = 0;
    virtual void writeS16(std::int16_t aValue) = 0;
    virtual void writeU32(std::uint32_t aValue) = 0;
    virtual void writeS32(std::int32_t aValue) = 0;
    virtual void writeString(const std::string& aText) = 0;
    // In DataOutputStream the bytes go through unchanged, with no length prefix, unlike
    // writeString.
    virtual void write(const void* aBuffer, int aLen) = 0;
    // The low 24 bits of aValue.
    virtual void writeU24(std::uint32_t aValue) = 0;
    // In DataOutputStream this writes the two's-complement low 24 bits, so -1 goes out as three
    // 0xFF bytes.
    virtual void writeS24(std::int32_t aValue) = 0;
    // In DataOutputStream the low 32-bit half goes out first, then the high half.
    virtual void writeU64(std::uint64_t aValue) = 0;
    virtual void writeS64(std::int64_t aValue) = 0;
};

}  // namespace quorb
