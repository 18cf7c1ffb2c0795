// Bytes from the pad through the TCP link's receive path, without sockets:
// the input is cut into pieces as the worker would hand them over, and each
// piece is walked by the packet codec against a listener whose claims come
// from the input too (short, long, zero or negative). A command built from
// the input must give its exact SETUP packet.
#include "device/WQXTransmitMessage.h"
#include "device/WTcpPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

class FuzzReceiver : public WTcpPacket::Receiver {
public:
    FuzzReceiver(const uint8_t* claims, size_t count) : m_claims(claims), m_count(count) {}
    void answer(bool) override { ++answers; }
    int deliver(const uint8_t* data, uint32_t length) override {
        check(length > 0);
        // Touch every byte handed over, so that an overrun is seen.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < length; ++i)
            sum += data[i];
        (void)sum;
        const uint8_t claim = m_count != 0 ? m_claims[m_next++ % m_count] : 0;
        switch (claim >> 6) {
        case 0:
            return static_cast<int>(claim & 0x3F);  // short, or nothing
        case 1:
            return static_cast<int>(length);
        case 2:
            return static_cast<int>(length) + (claim & 0x3F) + 1;  // more than there is
        default:
            return -static_cast<int>(claim & 0x3F) - 1;
        }
    }
    size_t answers = 0;

private:
    const uint8_t* const m_claims;
    const size_t m_count;
    size_t m_next = 0;
};

void buildCommand(const uint8_t* data, size_t size) {
    if (size < 1)
        return;
    uint32_t flags = data[0] & 0x1F;
    const uint8_t* command = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);
    std::vector<uint8_t> packet;
    const bool ok = WTcpPacket::build(length != 0 ? command : nullptr, length, flags, packet);
    if (!ok) {
        check(packet.empty());
        return;
    }
    if (command[0] == WTcpPacket::ReadRequest) {
        check((flags & WQXTransmitMessage::IsGetFeature) != 0);
        check(packet[0] == 0xA1 && packet[1] == 0x01 && packet[2] == command[1]);
        if (length == 2)
            check(packet.size() == 8 && packet[6] == 0x12 && packet[7] == 0x00);
        else
            check(packet.size() == length + 1 && std::memcmp(packet.data() + 2, command + 1, length - 1) == 0);
    } else {
        check(packet.size() == 8u + length);
        check(packet[0] == 0x21 && packet[1] == 0x09 && packet[2] == command[0] && packet[3] == 0x03);
        check((packet[6] | (packet[7] << 8)) == static_cast<int>(length));
        check(std::memcmp(packet.data() + 8, command, length) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 8192)
        return 0;
    // Byte 0: how many bytes of listener claims follow; then the command
    // length; then the command; the rest is the pad's stream.
    size_t pos = 0;
    const size_t claimCount = data[pos++] % 16;
    if (size - pos < claimCount)
        return 0;
    const uint8_t* claims = data + pos;
    pos += claimCount;
    if (pos >= size)
        return 0;
    const size_t commandLength = data[pos++] % 32;
    if (size - pos < commandLength)
        return 0;
    buildCommand(data + pos, commandLength);
    pos += commandLength;

    FuzzReceiver receiver(claims, claimCount);
    // Pieces: a length byte, then that many bytes, each in a block of its
    // exact size so that reading past a piece is caught.
    while (pos < size) {
        size_t piece = data[pos++];
        if (piece > size - pos)
            piece = size - pos;
        std::unique_ptr<uint8_t[]> block(new uint8_t[piece == 0 ? 1 : piece]);
        if (piece != 0)
            std::memcpy(block.get(), data + pos, piece);
        WTcpPacket::dispatch(block.get(), static_cast<uint32_t>(piece), receiver);
        pos += piece;
    }
    return 0;
}
