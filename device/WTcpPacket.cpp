#include "device/WTcpPacket.h"

#include <algorithm>

#include "QXJCShared/lprintf.h"
#include "device/WQXTransmitMessage.h"
#include "transport/TransportHelpers.h"

namespace {

constexpr uint8_t SetReportType = 0x21;  // class, interface, host to device
constexpr uint8_t SetReport = 0x09;
constexpr uint8_t GetReportType = 0xA1;  // class, interface, device to host
constexpr uint8_t GetReport = 0x01;
constexpr uint8_t FeatureReport = 0x03;

}  // namespace

bool WTcpPacket::isPenData(uint8_t reportId) {
    return reportId == 0x01 || reportId == 0x10 || reportId == 0x30 || reportId == 0x31;
}

bool WTcpPacket::build(const uint8_t* command, uint32_t length, uint32_t& flags, Bytes& packet) {
    packet.clear();
    if (command == nullptr || length == 0) {
        lprintf2("%s(): empty command\n", "sendMessage");
        return false;
    }
    if (command[0] == ReadRequest) {
        if ((flags & WQXTransmitMessage::IsGetFeature) == 0) {
            lprintf2("%s(): Command 0x%x, 0x%x should have IsGetFeature set\n", "sendMessage", command[0],
                     length > 1 ? command[1] : 0);
            flags |= WQXTransmitMessage::IsGetFeature;
        }
        if (length < 2) {
            lprintf2("%s(): read request without report id\n", "sendMessage");
            return false;
        }
        packet.reserve(2 + std::max<uint32_t>(length - 1, SetupLength - 2));
        packet.push_back(GetReportType);
        packet.push_back(GetReport);
        if (length == 2) {
            packet.insert(packet.end(), {command[1], FeatureReport, 0x00, 0x00, static_cast<uint8_t>(ReadLength),
                                         static_cast<uint8_t>(ReadLength >> 8)});
        } else {
            // A longer read request carries its own bytes in place of the rest.
            packet.insert(packet.end(), command + 1, command + length);
        }
        return true;
    }
    if (length > MaxWriteLength) {
        lprintf2("%s(): Command 0x%x too long (%u bytes)\n", "sendMessage", command[0], static_cast<unsigned>(length));
        return false;
    }
    packet.reserve(SetupLength + length);
    packet.insert(packet.end(), {SetReportType, SetReport, command[0], FeatureReport, 0x00, 0x00,
                                 static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)});
    packet.insert(packet.end(), command, command + length);
    return true;
}

void WTcpPacket::dispatch(const uint8_t* data, uint32_t length, Receiver& receiver) {
    if (data == nullptr)
        return;
    uint32_t position = 0;
    while (position < length) {
        const uint8_t* at = data + position;
        const uint32_t left = length - position;
        const uint8_t id = at[0];
        const bool pen = isPenData(id);
        if (!pen)
            receiver.answer(id == Nak);
        if (id == Ack || id == Nak) {
            // A cut-off confirmation takes only what is there.
            const uint32_t taken = std::min(ConfirmLength, left);
            logHexDump(4, "Received confirm message", at, taken);
            position += taken;
            continue;
        }
        const int consumed = receiver.deliver(at, left);
        if (consumed <= 0) {
            lprintf3("%s(%p, %d): processMessage() returns %d\n", "received", static_cast<const void*>(at),
                     static_cast<int>(left), consumed);
            return;
        }
        if (!pen)
            return;  // a reply takes the rest of the piece
        // Never step beyond the piece, whatever the listener claims.
        position += std::min(static_cast<uint32_t>(consumed), left);
    }
}
