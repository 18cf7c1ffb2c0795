/*
 * Writes and reads the 4-byte frame header and rebuilds whole frames from a byte stream.
 * PipeFrameReader is in its header phase while headerRead_ is below kHeaderSize and in its payload
 * phase otherwise. A caller writes at most wanted() bytes at next(), then calls advance() with
 * that count. A completed frame puts both phases back to the start.
 */
#include "channelaccess/PipeFrame.h"

bool PipeFrame::encodeHeader(std::uint8_t command, std::size_t length, std::uint8_t (&header)[kHeaderSize]) {
    if (length > kMaxPayload) {
        return false;
    }
    header[0] = command;
    // Length 0x012345 gives header bytes 0x45, 0x23, 0x01 after the command.
    header[1] = static_cast<std::uint8_t>(length & 0xFF);
    header[2] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
    header[3] = static_cast<std::uint8_t>((length >> 16) & 0xFF);
    return true;
}

std::size_t PipeFrame::decodeLength(const std::uint8_t (&header)[kHeaderSize]) {
    return static_cast<std::size_t>(header[1]) | static_cast<std::size_t>(header[2]) << 8 |
           static_cast<std::size_t>(header[3]) << 16;
}

std::uint8_t* PipeFrameReader::next() {
    if (headerRead_ < PipeFrame::kHeaderSize) {
        return header_ + headerRead_;
    }
    return buffer_.data() + payloadRead_;
}

std::size_t PipeFrameReader::wanted() const {
    if (headerRead_ < PipeFrame::kHeaderSize) {
        return PipeFrame::kHeaderSize - headerRead_;
    }
    return payloadLength_ - payloadRead_;
}

bool PipeFrameReader::advance(std::size_t n) {
    // A refused count changes nothing and reports no frame.
    if (n == 0 || n > wanted()) {
        return false;
    }
    if (headerRead_ < PipeFrame::kHeaderSize) {
        headerRead_ += n;
        if (headerRead_ < PipeFrame::kHeaderSize) {
            return false;
        }
        const std::size_t length = PipeFrame::decodeLength(header_);
        // An empty frame ends with its header, and the payload phase is skipped.
        if (length == 0) {
            frameCommand_ = header_[0];
            frameLength_ = 0;
            headerRead_ = 0;
            return true;
        }
        if (buffer_.size() < length) {
            buffer_.resize(length);
        }
        payloadLength_ = length;
        payloadRead_ = 0;
        return false;
    }
    payloadRead_ += n;
    if (payloadRead_ < payloadLength_) {
        return false;
    }
    frameCommand_ = header_[0];
    frameLength_ = payloadLength_;
    headerRead_ = 0;
    payloadLength_ = 0;
    payloadRead_ = 0;
    return true;
}
