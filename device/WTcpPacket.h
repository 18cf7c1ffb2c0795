// The TCP link's wire format, free of sockets and threads.
//
// Host to pad: every command is the 8-byte USB SETUP packet the USB link
// would put on the bus, followed by the report for a write:
//   write: 21 09 id 03 00 00 len-lo len-hi, then the whole report (id first)
//   read of report id: A1 01 id 03 00 00 12 00
// A command is a read when it carries IsGetFeature or starts with 0x80;
// {0x80, id, more...} goes out as A1 01 followed by its bytes after the 0x80.
//
// Pad to host, as a byte stream that TCP may cut anywhere: a 4-byte ACK
// (0x06) or NAK (0x15), pen-data reports of their fixed lengths, sent unasked,
// and the report that answers a read. Every message ends where its own bytes
// say: its id gives its length, and for the two reports whose forms differ by
// model, the pad's model, which the information report names in its first
// bytes (even in its shortest form). No timer and no state of the command in
// flight takes part in finding a message's end.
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
    // The longest message of a known length (the crypto report); the most the
    // reader holds between pieces.
    static constexpr uint32_t LongestKnown = 68;
    // The shortest forms of the information and capabilities reports.
    static constexpr uint32_t InfoShortLength = 12;
    static constexpr uint32_t CapsShortLength = 11;
    // Bytes of the information report that name the model (id, 7 characters).
    static constexpr uint32_t InfoModelBytes = 8;

    // The packet for one command. A read request {0x80, id} without
    // IsGetFeature in `flags` is logged and the bit is set. False (logged) for
    // a command that cannot be framed: empty, a read without report id, or a
    // write too long for the length field.
    static bool build(const uint8_t* command, uint32_t length, uint32_t& flags, Bytes& packet);
    // The report id a read command asks for.
    static uint8_t readId(const uint8_t* command, uint32_t length);

    static bool isPenData(uint8_t reportId);
    // The whole length of a pen-data report; 0 for any other id.
    static uint32_t penLength(uint8_t reportId);
    // The whole length of the reply of that id from a pad of that model
    // (WQXDevice model code, 0 unknown); 0 when it cannot be known.
    static uint32_t replyLength(uint8_t reportId, int32_t model);
    // The model code named by an information report's first InfoModelBytes
    // bytes; 0 for a name of no known model.
    static int32_t modelOfInfo(const uint8_t* info, uint32_t length);

    // Where the reader hands each whole message.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void message(const uint8_t* data, uint32_t length) = 0;
    };

    // Reassembles the pad's messages from the stream, however it is cut.
    //
    // A message whose length cannot be known (an id of no known length, or a
    // form that depends on a model the reader has not learnt) takes, as the
    // link always did for such a report, the rest of the piece it completes
    // its shortest form in. Nothing else ever ends at a piece's edge.
    class Reader {
    public:
        void push(const uint8_t* data, uint32_t length, Sink& sink);
        // Forgets a partial message (the connection is gone); returns the
        // number of bytes dropped. The model stays: the address is the pad's.
        uint32_t reset();
        uint32_t held() const { return static_cast<uint32_t>(m_held.size()); }

    private:
        void begin(uint8_t id);
        void complete(Sink& sink);

        Bytes m_held;               // the start of one message, never complete
        uint32_t m_need = 0;        // bytes before its length (or end) is settled
        bool m_probeInfo = false;   // an information report: its name decides
        bool m_restOfPiece = false; // ends with the piece once m_need is held
        int32_t m_model = 0;        // learnt from each information report of a known model
    };
};
