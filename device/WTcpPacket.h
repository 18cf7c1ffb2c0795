// The TCP link's wire format, free of sockets and threads.
//
// Host to pad: every command is the 8-byte USB SETUP packet the USB link
// would put on the bus, followed by the report for a write:
//   write: 21 09 id 03 00 00 len-lo len-hi, then the whole report (id first)
//   read {0x80, id}: A1 01 id 03 00 00 12 00
// Pad to host, possibly several back to back in one piece: a 4-byte ACK
// (0x06) or NAK (0x15), pen-data reports (0x01, 0x10, 0x30, 0x31) as long as
// the listener says it consumed, or any other report, which takes the rest of
// the piece.
#pragma once

#include <cstdint>
#include <vector>

class WTcpPacket {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr uint8_t Ack = 0x06;
    static constexpr uint8_t Nak = 0x15;
    static constexpr uint32_t ConfirmLength = 4;
    static constexpr uint8_t ReadRequest = 0x80;
    static constexpr uint32_t SetupLength = 8;
    static constexpr uint16_t ReadLength = 0x0012;
    // A write's length must fit the SETUP packet's 16-bit length field.
    static constexpr uint32_t MaxWriteLength = 0xFFFF;

    // What the receive path hands on.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // A reply to the command in flight; refused for a NAK.
        virtual void answer(bool refused) = 0;
        // One report (and whatever follows it in the piece); the number of
        // bytes it took.
        virtual int deliver(const uint8_t* data, uint32_t length) = 0;
    };

    // The packet for one command. A read request without IsGetFeature in
    // `flags` is logged and the bit is set. False (logged) for a command that
    // cannot be framed: empty, a read without report id, or a write too long
    // for the length field.
    static bool build(const uint8_t* command, uint32_t length, uint32_t& flags, Bytes& packet);

    // Walks one piece the pad sent.
    static void dispatch(const uint8_t* data, uint32_t length, Receiver& receiver);

    static bool isPenData(uint8_t reportId);
};
