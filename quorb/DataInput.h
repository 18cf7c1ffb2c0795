// Typed reads: fixed-width little-endian integers and length-prefixed strings.
#pragma once

#include <cstdint>
#include <string>

namespace quorb {

class DataInput {
public:
    virtual ~DataInput() = default;

    virtual std::uint8_t readU8() = 0;
    virtual std::uint16_t readU16() = 0;
    virtual std::int16_t readS16() = 0;
    virtual std::uint32_t readU32() = 0;
    virtual std::int32_t readS32() = 0;
    // Fills all aLen bytes of aBuffer or throws Eof.
    virtual void readFully(void* aBuffer, int aLen) = 0;
    virtual std::string readString() = 0;
    virtual std::uint32_t readU24() = 0;
    virtual std::int32_t readS24() = 0;
    virtual std::uint64_t readU64() = 0;
    virtual std::int64_t readS64() = 0;
};

}  // namespace quorb
