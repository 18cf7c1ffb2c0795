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
// and the report that answers a read. The pad's model plays no part in where
// a message ends (a pad may send either form of a report), and no timer or
// state of the command in flight does either:
//   - an ACK, a NAK or a pen report ends at its length;
//   - a reply never ends before its shortest form (pad::reportLengths); a
//     piece that ends earlier waits for the next. A piece that ends where one
//     of its forms ends ends it there. With bytes behind it in its piece it
//     ends at the one of its forms after which the rest of the piece reads as
//     whole messages (ACKs, NAKs, pen reports, replies), the last of which may
//     be one the next piece completes; where several do, the reading with
//     fewer replies behind wins, then the one whose messages end with the
//     piece, then the longer form. Where only one unfinished message lies
//     behind a form, or the best is its longer form still coming, it waits
//     for the next piece and is decided again over what it holds and that
//     piece, as if they had come in one piece. Where no form fits, it takes
//     the rest of its piece, as the link always did;
//   - a report of no known length takes the rest of its piece.
// So a piece that ends exactly where a shorter form of a reply ends ends the
// reply there: nothing in the stream can tell it from the longer form cut.
#pragma once

#include <cstdint>
#include <vector>

#include "device/PadReports.h"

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
    // The most the reader holds between pieces: a reply and one unfinished
    // message behind it.
    static constexpr uint32_t MostHeld = 2 * pad::kLongestReport;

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

    // Where the reader hands each whole message.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void message(const uint8_t* data, uint32_t length) = 0;
    };

    // Reassembles the pad's messages from the stream, however it is cut, by
    // the rule above.
    class Reader {
    public:
        void push(const uint8_t* data, uint32_t length, Sink& sink);
        // Forgets what is held (the connection is gone); returns the number
        // of bytes dropped. Nothing else is kept.
        uint32_t reset();
        uint32_t held() const { return static_cast<uint32_t>(m_held.size()); }

    private:
        // How the bytes from some position to the end of the piece read.
        struct Reading {
            bool fits = false;        // as whole messages, the last maybe unfinished
            bool ends = false;        // the last message ends with the piece
            bool unfinished = false;  // nothing but one unfinished message
            uint32_t replies = 0;     // replies among them

            // Preferred to `o`: fewer replies (random bytes pass for a reply far
            // more easily than for pen data), then ending with the piece.
            bool beats(const Reading& o) const {
                return replies < o.replies || (replies == o.replies && ends && !o.ends);
            }
        };

        // Cuts one piece (with what was held in front of it) into messages.
        void scan(const uint8_t* data, uint32_t length, Sink& sink);
        // Where the reply at `at` ends: its length, or 0 to wait for the next piece.
        uint32_t replyEnd(const uint8_t* data, uint32_t at, uint32_t length, pad::ReportLengths forms);
        // The best reading of the piece from `at` on (readings filled from the end down).
        const Reading& readingFrom(const uint8_t* data, uint32_t at, uint32_t length);
        Reading readOne(const uint8_t* data, uint32_t at, uint32_t length) const;

        Bytes m_held;  // the undecided start of the stream
        Bytes m_work;  // what was held and the new piece, decided together
        // Readings of the piece being scanned, valid from m_readFrom to its end.
        std::vector<Reading> m_readings;
        uint32_t m_readFrom = 0;
    };
};
