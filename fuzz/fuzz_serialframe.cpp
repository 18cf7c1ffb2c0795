// Bytes from the pad through the serial link's receive path, without a port.
//
// Differential: the input describes frames a pad may send (with or without
// CRC, fill bits set to ones, a lone unit that makes 8q + 1, bytes without
// bit 7 behind a frame, frames cut short by the next one); the stream made
// of them is cut into pieces of sizes the input also gives and fed to a link
// that was never opened, and the listener must get exactly the payloads of
// the whole frames, in order. Then the raw input goes through a link and
// through the reader and parser on their own: every payload handed on must
// re-encode to a frame that parses back to itself, and no complete frame may
// be read past its end.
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

Bytes withCrc(Bytes payload) {
    const uint16_t crc = WSerialFrame::crc16(payload.data(), payload.size());
    payload.push_back(static_cast<uint8_t>(crc & 0xFF));
    payload.push_back(static_cast<uint8_t>(crc >> 8));
    return payload;
}

void checkRoundTrip(const uint8_t* payload, size_t length, bool crc) {
    const Bytes sent = crc ? withCrc(Bytes(payload, payload + length)) : Bytes(payload, payload + length);
    const Bytes frame = WSerialFrame::encodeData(sent.data(), sent.size(), crc);
    if (sent.size() > WSerialFrame::MaxPayload) {
        require(frame.empty());
        return;
    }
    require(frame.size() == WSerialFrame::HeaderLength + WSerialFrame::unitCount(sent.size()));
    Bytes back;
    uint16_t calculated = 0, received = 0;
    require(WSerialFrame::parse(frame.data(), frame.size(), back, calculated, received) == WSerialFrame::eOk);
    require(back == Bytes(payload, payload + length));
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
    Bytes frame = WSerialFrame::encodeData(sent.data(), sent.size(), crc);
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
        if (status == WSerialFrame::eOk && !payload.empty())
            checkRoundTrip(payload.data(), payload.size(), (frame[0] & WSerialFrame::CrcBit) != 0);
    }
    // decodeData takes any units, however many.
    require(WSerialFrame::decodeData(data, size).size() <= size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    differential(data, size);
    anyBytes(data, size);
    return 0;
}
