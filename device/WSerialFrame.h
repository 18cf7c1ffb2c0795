// The serial link's wire format, free of ports and threads.
//
// One frame carries one command or one report:
//   byte 0   0x80 | 0x40 when the payload ends with a CRC-16 | unit count bits 12..7
//   byte 1   unit count bits 6..0
//   units    the payload read as one bit stream (each byte most significant bit
//            first), cut into groups of seven bits, the last group filled with
//            zero bits; one group per unit, bit 7 clear
// Only a frame's first byte has bit 7 set, so a receiver finds frame starts
// anywhere in the stream. The CRC is CRC-16/ARC (reflected polynomial 0xA001,
// initial value 0, no final XOR) over the bytes before it, appended low byte
// first; it counts as payload for the packing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class WSerialFrame {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr uint8_t StartBit = 0x80;
    static constexpr uint8_t CrcBit = 0x40;
    static constexpr uint8_t UnitMask = 0x7F;
    static constexpr uint32_t HeaderLength = 2;
    static constexpr uint32_t CrcLength = 2;
    // The unit count has 13 bits.
    static constexpr uint32_t MaxUnits = 0x1FFF;
    // Most payload bytes (CRC included) whose units fit the count.
    static constexpr uint32_t MaxPayload = MaxUnits * 7 / 8;
    // Payloads of this many bytes or more are a program error.
    static constexpr uint32_t SizeLimit = 16384;

    // Why a complete frame gives no payload.
    enum Status {
        eOk = 0,
        eBadHeader,   // byte 0 without bit 7, or byte 1 with it
        eBadLength,   // units missing or extra, or a CRC frame too short for its CRC
        eBadUnit,     // a unit with bit 7 set
        eBadCrc,
    };
    static const char* statusName(Status status);

    static uint16_t crc16(const uint8_t* data, size_t length);
    // ceil(8n / 7): the units of an n-byte payload.
    static uint32_t unitCount(size_t payloadLength);
    // The unit count a frame's two header bytes give.
    static uint32_t headerUnits(uint8_t byte0, uint8_t byte1);

    // The frame of a payload; withCrc only sets the flag bit (the caller has
    // appended the CRC). Empty, logged, when the payload is too large or no
    // memory is left.
    static Bytes encodeData(const uint8_t* payload, size_t length, bool withCrc);
    // The bytes packed into `count` units: the inverse of the packing for
    // every count it produces; other counts lose the last unit.
    static Bytes decodeData(const uint8_t* units, size_t count);

    // A complete frame (header and exactly its units) to its payload, the CRC
    // checked and taken off when flagged. On eBadCrc both values are set.
    // Fill bits are not checked: a pad may pad with ones. A count of 8q + 1,
    // which no payload packs to, gives the 7q bytes of its first 8q units.
    static Status parse(const uint8_t* frame, size_t length, Bytes& payload, uint16_t& calculated,
                        uint16_t& received);

    // Collects frames from a byte stream that may arrive in any pieces. A
    // byte with bit 7 starts a frame and drops whatever was collected; bytes
    // before the first start byte and after a complete frame are ignored.
    class Reader {
    public:
        // True when this byte completes a frame; frame() then holds it until
        // the next byte.
        bool push(uint8_t byte);
        const Bytes& frame() const { return m_frame; }
        void reset();

    private:
        Bytes m_frame;
        uint32_t m_units = 0;      // payload units collected so far
        bool m_collecting = false; // a start byte was seen and the frame is not complete
    };
};
