// Bytes from the pad through the serial link's receive path, without a port.
//
// The frame layout and CRC-16/ARC are written out below on their own (and checked against
// the worked examples of the format at start-up), so that a fault shared by the link's
// encoder, parser and CRC does not pass.
//
// Differential: the input describes frames a pad may send (with or without
// CRC, fill bits set to ones, a lone unit that makes 8q + 1, bytes without
// bit 7 behind a frame, frames cut short by the next one); the stream made
// of them is cut into pieces of sizes the input also gives and fed to a link
// that was never opened, and the listener must get exactly the payloads of
// the whole frames, in order. Then the raw input goes through a link and
// through the reader and parser on their own: every frame must parse as the
// layout says, every payload handed on must encode to the layout's frame and
// parse back to itself, and no complete frame may be read past its end.
#include "FuzzStream.h"
#include "FuzzSupport.h"
#include "device/WProtocolListener.h"
#include "device/WSerialFrame.h"
#include "device/WSerialProtocol.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using fuzzstream::Input;
using fuzzsupport::require;
using Bytes = std::vector<uint8_t>;

// The format as its layout states it.
namespace layout {

// CRC-16/ARC: reflected polynomial 0xA001, initial value 0, no final XOR.
uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Start byte with the CRC flag and count bits 12..7, count bits 6..0, then the payload as
// one bit stream (most significant bit first) in groups of seven, the last filled with 0.
Bytes frame(const Bytes& payload, bool crcFlag) {
    const size_t bits = payload.size() * 8;
    const size_t units = (bits + 6) / 7;
    Bytes out = {static_cast<uint8_t>(0x80 | (crcFlag ? 0x40 : 0) | ((units >> 7) & 0x3F)),
                 static_cast<uint8_t>(units & 0x7F)};
    for (size_t u = 0; u < units; ++u) {
        uint8_t unit = 0;
        for (size_t bit = u * 7; bit < u * 7 + 7; ++bit)
            unit = static_cast<uint8_t>((unit << 1) | (bit < bits ? (payload[bit / 8] >> (7 - bit % 8)) & 1 : 0));
        out.push_back(unit);
    }
    return out;
}

// The whole bytes that `count` units carry.
Bytes unpack(const uint8_t* units, size_t count) {
    Bytes out(count * 7 / 8);
    for (size_t bit = 0; bit < out.size() * 8; ++bit) {
        if ((units[bit / 7] >> (6 - bit % 7)) & 1)
            out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | (0x80 >> (bit % 8)));
    }
    return out;
}

}  // namespace layout

Bytes withCrc(Bytes payload) {
    const uint16_t crc = layout::crc16(payload.data(), payload.size());
    payload.push_back(static_cast<uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<uint8_t>(crc >> 8));
    return payload;
}

// The link's encoder and CRC give the layout's frame, which parses back to the payload.
void checkRoundTrip(const uint8_t* payload, size_t length, bool crc) {
    require(WSerialFrame::crc16(payload, length) == layout::crc16(payload, length));
    const Bytes sent = crc ? withCrc(Bytes(payload, payload + length)) : Bytes(payload, payload + length);
    const Bytes frame = WSerialFrame::encodeData(sent.data(), sent.size(), crc);
    if (sent.size() > WSerialFrame::MaxPayload) {
        require(frame.empty());
        return;
    }
    require(frame == layout::frame(sent, crc));
    Bytes back;
    uint16_t calculated = 0, received = 0;
    require(WSerialFrame::parse(frame.data(), frame.size(), back, calculated, received) == WSerialFrame::eOk);
    require(back == Bytes(payload, payload + length));
}

// What the layout makes of a complete frame: its status, and its payload when it has one.
WSerialFrame::Status layoutParse(const Bytes& frame, Bytes& payload) {
    const Bytes bytes = layout::unpack(frame.data() + 2, frame.size() - 2);
    if ((frame[0] & 0x40) == 0) {
        payload = bytes;
        return WSerialFrame::eOk;
    }
    if (bytes.size() < 2) return WSerialFrame::eBadLength;
    payload.assign(bytes.begin(), bytes.end() - 2);
    const uint16_t received = static_cast<uint16_t>(bytes[bytes.size() - 2] | (bytes.back() << 8));
    return layout::crc16(payload.data(), payload.size()) == received ? WSerialFrame::eOk : WSerialFrame::eBadCrc;
}

class RecordingListener : public WProtocolListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        require(length > 0 && data[0] != WSerialProtocol::CommandNotification);
        messages.emplace_back(data, data + length);
        return static_cast<int>(length);
    }
    int messageConfirmed(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    uint32_t getTimeout() override { return 1; }
    void getStatus() override {}
    void eventReceived(uint32_t) override {}

    std::vector<Bytes> messages;
};

void feed(WSerialProtocol& link, const Bytes& stream, const Bytes& sizes) {
    fuzzstream::Cutter(sizes).cut(stream, [&](const uint8_t* piece, uint32_t n) { link.received(piece, n); });
}

// One frame as a pad may send it; its payload, when the listener should get it, goes to
// `expected`.
Bytes padFrame(Input& in, uint8_t c, std::vector<Bytes>& expected) {
    const bool crc = (c & 0x04) != 0;
    const Bytes payload = in.take(in.next() % 64);
    const Bytes sent = crc ? withCrc(payload) : payload;
    Bytes frame = layout::frame(sent, crc);
    const uint32_t units = static_cast<uint32_t>(frame.size() - WSerialFrame::HeaderLength);
    if ((c & 0x08) != 0 && units != 0) {
        // Ones in the fill bits of the last unit.
        const uint32_t fill = 7 * units - 8 * static_cast<uint32_t>(sent.size());
        frame.back() = static_cast<uint8_t>(frame.back() | ((1u << fill) - 1));
    }
    if ((c & 0x10) != 0 && units % 8 == 0) {
        // A lone unit more: 8q + 1 units, which carry the same bytes.
        const uint32_t count = units + 1;
        frame[0] = static_cast<uint8_t>((frame[0] & 0xC0) | (count >> 7));
        frame[1] = static_cast<uint8_t>(count & WSerialFrame::UnitMask);
        frame.push_back(in.next() & WSerialFrame::UnitMask);
    }
    if (!payload.empty() && payload[0] != WSerialProtocol::CommandNotification)
        expected.push_back(payload);
    return frame;
}

void differential(const uint8_t* data, size_t size) {
    Input in(data, size);
    const Bytes sizes = in.take(in.next() % 16);
    Bytes stream;
    std::vector<Bytes> expected;
    while (!in.done()) {
        const uint8_t c = in.next();
        std::vector<Bytes> none;
        if ((c & 0x01) == 0) {
            const Bytes frame = padFrame(in, c, expected);
            stream.insert(stream.end(), frame.begin(), frame.end());
            // Bytes without bit 7 behind a whole frame complete nothing.
            if ((c & 0x20) != 0) {
                const Bytes noise = in.take(1 + in.next() % 4);
                for (uint8_t b : noise)
                    stream.push_back(b & WSerialFrame::UnitMask);
            }
        } else {
            // Cut short by the next start byte: it never counts.
            const Bytes frame = padFrame(in, c, none);
            const size_t cut = 1 + in.next() % std::max<size_t>(frame.size() - 1, 1);
            if (cut < frame.size())
                stream.insert(stream.end(), frame.begin(), frame.begin() + cut);
        }
    }
    RecordingListener listener;
    {
        WSerialProtocol link(1, &listener);
        feed(link, stream, sizes);
    }
    require(listener.messages == expected);
}

class CheckingListener : public RecordingListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        require(length > 0 && data[0] != WSerialProtocol::CommandNotification);
        checkRoundTrip(data, length, (length & 1) != 0);
        return static_cast<int>(length);
    }
};

void anyBytes(const uint8_t* data, size_t size) {
    const Bytes stream(data, data + size);
    CheckingListener listener;
    {
        WSerialProtocol link(1, &listener);
        feed(link, stream, Bytes(data, data + std::min<size_t>(size, 3)));
    }
    // The reader and the parser on their own, against a copy of each frame
    // that is exactly its own length.
    WSerialFrame::Reader reader;
    for (uint8_t byte : stream) {
        if (!reader.push(byte))
            continue;
        const Bytes frame(reader.frame());
        require(frame.size() > WSerialFrame::HeaderLength);
        require(frame.size() == WSerialFrame::HeaderLength + WSerialFrame::headerUnits(frame[0], frame[1]));
        Bytes payload;
        uint16_t calculated = 0, received = 0;
        const WSerialFrame::Status status =
            WSerialFrame::parse(frame.data(), frame.size(), payload, calculated, received);
        Bytes expected;
        require(status == layoutParse(frame, expected));
        require(status != WSerialFrame::eOk || payload == expected);
        if (status == WSerialFrame::eOk && !payload.empty())
            checkRoundTrip(payload.data(), payload.size(), (frame[0] & WSerialFrame::CrcBit) != 0);
    }
    // decodeData takes any units, however many.
    require(WSerialFrame::decodeData(data, size).size() <= size);
}

}  // namespace

// The layout above gives the format's worked examples.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    require(layout::crc16(check.data(), check.size()) == 0xBB3D);
    require(layout::frame({0x80, 0x03}, false) == Bytes({0x80, 0x03, 0x40, 0x00, 0x60}));
    const Bytes sent = withCrc({0x20, 0x00});
    require(sent == Bytes({0x20, 0x00, 0x19, 0xC0}));
    const Bytes frame = layout::frame(sent, true);
    require(frame == Bytes({0xC0, 0x05, 0x10, 0x00, 0x03, 0x1C, 0x00}));
    Bytes payload;
    require(layoutParse(frame, payload) == WSerialFrame::eOk && payload == Bytes({0x20, 0x00}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    differential(data, size);
    anyBytes(data, size);
    return 0;
}
