// Bytes from the pad through the serial link's receive path, without a port:
// the first byte chooses how the rest is cut into pieces (the worker hands
// over one or two bytes at a time, a test any size), and the pieces go to a
// link that was never opened. Every payload the listener gets must be a
// frame's payload that re-encodes to a frame parsing back to itself; every
// complete frame the reader finds must parse without reading past its end.
#include "device/WProtocolListener.h"
#include "device/WSerialFrame.h"
#include "device/WSerialProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void checkRoundTrip(const uint8_t* payload, size_t length, bool withCrc) {
    std::vector<uint8_t> sent(payload, payload + length);
    if (withCrc) {
        const uint16_t crc = WSerialFrame::crc16(sent.data(), sent.size());
        sent.push_back(static_cast<uint8_t>(crc & 0xFF));
        sent.push_back(static_cast<uint8_t>(crc >> 8));
    }
    const std::vector<uint8_t> frame = WSerialFrame::encodeData(sent.data(), sent.size(), withCrc);
    if (sent.size() > WSerialFrame::MaxPayload) {
        check(frame.empty());
        return;
    }
    check(frame.size() == WSerialFrame::HeaderLength + WSerialFrame::unitCount(sent.size()));
    std::vector<uint8_t> back;
    uint16_t calculated = 0, received = 0;
    check(WSerialFrame::parse(frame.data(), frame.size(), back, calculated, received) == WSerialFrame::eOk);
    check(back.size() == length);
    for (size_t i = 0; i < length; ++i)
        check(back[i] == payload[i]);
}

class CheckingListener : public WProtocolListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        check(length > 0 && data[0] != WSerialProtocol::CommandNotification);
        checkRoundTrip(data, length, (length & 1) != 0);
        return static_cast<int>(length);
    }
    int messageConfirmed(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    uint32_t getTimeout() override { return 1; }
    void getStatus() override {}
    void eventReceived(uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t piece = (data[0] % 8) + 1;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    CheckingListener listener;
    {
        WSerialProtocol link(1, &listener);
        for (size_t at = 0; at < length; at += piece) {
            const size_t n = length - at < piece ? length - at : piece;
            link.received(stream + at, static_cast<uint32_t>(n));
        }
    }

    // The reader and the parser on their own, against a copy of each frame
    // that is exactly its own length.
    WSerialFrame::Reader reader;
    for (size_t i = 0; i < length; ++i) {
        if (!reader.push(stream[i]))
            continue;
        const std::vector<uint8_t> frame(reader.frame());
        check(frame.size() > WSerialFrame::HeaderLength);
        check(frame.size() == WSerialFrame::HeaderLength + WSerialFrame::headerUnits(frame[0], frame[1]));
        std::vector<uint8_t> payload;
        uint16_t calculated = 0, received = 0;
        const WSerialFrame::Status status = WSerialFrame::parse(frame.data(), frame.size(), payload, calculated, received);
        if (status == WSerialFrame::eOk && !payload.empty())
            checkRoundTrip(payload.data(), payload.size(), (frame[0] & WSerialFrame::CrcBit) != 0);
    }
    // decodeData takes any units, however many.
    const std::vector<uint8_t> decoded = WSerialFrame::decodeData(stream, length);
    check(decoded.size() <= length);
    return 0;
}
