// The TCP link's wire format, free of sockets and threads.
//
// Host to pad: every command is the 8-byte USB SETUP packet the USB link
// would put on the bus, followed by the report for a write:
//   write: 21 09 id 03 00 00 len-lo len-hi, then the whole report (id first)
//   read {0x80, id}: A1 01 id 03 00 00 12 00
// Pad to host, as a byte stream that TCP may cut anywhere: a 4-byte ACK
// (0x06) or NAK (0x15), pen-data reports of their fixed lengths, sent unasked,
// and the report that answers a read. A reply carries no length of its own:
// it ends at the longest length its id has, or, once it has the least the
// device reads of it, when the stream has been quiet for SettleMs (the pad
// sends each reply in one go). What is held of a reply when its read is sent
// again or given up is dropped.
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
    // The most the receive path holds of one message: a reply of an id
    // without a known length ends here.
    static constexpr uint32_t MaxHeld = 1024;
    static constexpr uint32_t SettleMs = 20;
    // No read in flight.
    static constexpr int NoReply = -1;

    // What the receive path hands on, one whole message at a time.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        // The command in flight is answered by a whole message starting with
        // `id`: an ACK, a NAK (refused) or the reply to the read.
        virtual void answer(uint8_t id) = 0;
        // One whole report: pen data, or a reply after its answer.
        virtual void deliver(const uint8_t* data, uint32_t length) = 0;
        // The read in flight: the report id it waits for in the low byte,
        // and above it what tells one attempt from the next; NoReply
        // (negative) when none is in flight.
        virtual int awaitedReply() = 0;
    };

    // The packet for one command. A read request without IsGetFeature in
    // `flags` is logged and the bit is set. False (logged) for a command that
    // cannot be framed: empty, a read without report id, or a write too long
    // for the length field.
    static bool build(const uint8_t* command, uint32_t length, uint32_t& flags, Bytes& packet);

    static bool isPenData(uint8_t reportId);
    // The whole length of a pen-data report; 0 for any other id.
    static uint32_t penLength(uint8_t reportId);
    // The shortest and the longest reply of that id (1 and MaxHeld when the
    // link knows none).
    struct ReplySize {
        uint32_t shortest;
        uint32_t longest;
    };
    static ReplySize replySize(uint8_t reportId);

    // Reassembles the pad's messages from the stream, however it is cut.
    // Bytes that cannot start a message (no ACK, NAK, pen-data id, nor the
    // awaited reply's id) are skipped one by one and logged, so the reader
    // finds the next message without ever holding more than MaxHeld bytes.
    class Reader {
    public:
        // Bytes as they arrived at nowMs (a millisecond clock).
        void push(const uint8_t* data, uint32_t length, uint64_t nowMs, Receiver& receiver);
        // Nothing arrived at nowMs: a reply that has its shortest length and
        // has been quiet for SettleMs is whole. Incomplete ACKs and pen
        // reports keep waiting.
        void quiet(uint64_t nowMs, Receiver& receiver);
        // Forgets a partial message (the connection is gone); returns the
        // number of bytes dropped.
        uint32_t reset();
        uint32_t held() const { return static_cast<uint32_t>(m_held.size()); }

    private:
        enum Kind { eConfirm, ePen, eReply };
        void complete(Receiver& receiver);
        void dropStaleReply(Receiver& receiver);

        Bytes m_held;         // the start of one message, never complete
        Kind m_kind = eConfirm;
        uint32_t m_need = 0;  // its whole length (a reply's longest)
        uint64_t m_lastMs = 0;
        int m_attempt = NoReply;  // the read a held reply answers
    };
};
