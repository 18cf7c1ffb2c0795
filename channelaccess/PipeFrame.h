// The frame on the pipes between the channel plug-in and qxvchelper: one command
// byte, the payload length as 24 bits little-endian, then the payload. Frames follow
// each other without gaps. Bytes in, values out: no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum PipeCommand : std::uint8_t {
    ePipeData = 0x00,  // both ways: one chunk of virtual-channel data
    ePipeStop = 0x2a,  // to qxvchelper: stop (no payload)
    ePipePing = 0x80,  // from qxvchelper: alive, every 1000 ms (no payload)
};

struct PipeFrame {
    static constexpr std::size_t kHeaderSize = 4;
    static constexpr std::size_t kMaxPayload = 0xFFFFFF;

    // False, and the header untouched, when the length does not fit in 24 bits.
    static bool encodeHeader(std::uint8_t command, std::size_t length, std::uint8_t (&header)[kHeaderSize]);
    static std::size_t decodeLength(const std::uint8_t (&header)[kHeaderSize]);
};

// Takes a frame stream in pieces of any size. It asks for no more than the current
// frame still misses, so one read never spans two frames and a frame is complete
// exactly when advance() says so. The payload buffer grows to the largest frame
// seen (at most kMaxPayload) and is never shrunk.
class PipeFrameReader {
public:
    // Where the next bytes go, and how many may go there at most (never 0).
    std::uint8_t* next();
    std::size_t wanted() const;
    // Records n bytes, 0 < n <= wanted(), placed at next(). True when they completed
    // a frame: command(), data() and length() describe it until the next advance().
    // Throws std::bad_alloc when the payload buffer cannot grow.
    bool advance(std::size_t n);

    std::uint8_t command() const { return frameCommand_; }
    // Null for a frame of length 0.
    const std::uint8_t* data() const { return frameLength_ == 0 ? nullptr : buffer_.data(); }
    std::size_t length() const { return frameLength_; }
    // Bytes of an unfinished frame held now.
    std::size_t pending() const { return headerRead_ + payloadRead_; }

private:
    std::uint8_t header_[PipeFrame::kHeaderSize] = {};
    std::size_t headerRead_ = 0;
    std::size_t payloadLength_ = 0;
    std::size_t payloadRead_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint8_t frameCommand_ = 0;
    std::size_t frameLength_ = 0;
};
