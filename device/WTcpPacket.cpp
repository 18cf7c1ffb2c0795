#include "device/WTcpPacket.h"

#include <algorithm>

#include "QXJCShared/lprintf.h"
#include "device/PadReports.h"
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
    return penLength(reportId) != 0;
}

uint32_t WTcpPacket::penLength(uint8_t reportId) {
    switch (reportId) {
    case pad::PENDATA_RAW_CMD:
        return pad::kPenRawLength;
    case pad::PENDATA_RAW2_CMD:
        return pad::kPenRaw2Length;
    case pad::PENDATA_RAW3_CMD:
        return pad::kPenRaw3Length;
    case pad::PENDATA_ENCRYPTED_CMD:
    case pad::PENDATA_ENCRYPTED3_CMD:
        return pad::kPenEncryptedLength;
    case pad::PENDATA_ENCRYPTED2_CMD:
        return pad::kPenEncrypted2Length;
    default:
        return 0;
    }
}

WTcpPacket::ReplySize WTcpPacket::replySize(uint8_t reportId) {
    // What the device reads of each report: the least it takes and the
    // longest form any pad sends.
    switch (reportId) {
    case pad::GET_PAD_STATUS_CMD:
        return {4, 5};
    case pad::GET_PAD_INFO_CMD:
        return {12, 17};
    case pad::GET_PAD_CAPS_CMD:
        return {11, 17};
    case pad::GET_PAD_UID_CMD:
    case pad::INK_THRESHOLD_CMD:
        return {5, 5};
    case pad::GET_PAD_UID_CMD2:
        return {11, 11};
    case pad::GET_SCRIBOT_PUBLIC_KEY_CMD:
    case pad::GET_DH_PRIME_CMD:
        return {17, 17};
    case pad::GET_DH_BASE_CMD:
        return {3, 3};
    case pad::INK_MODE_CMD:
        return {2, 2};
    case pad::GET_PENCOLOR_CMD:
        return {4, 4};
    case pad::GET_BACKGROUND_CMD:
        return {3, 4};
    case pad::GET_CLIPRECT_CMD:
        return {9, 9};
    case pad::GET_BRIGHTNESS_CMD:
        return {3, 9};
    case pad::GET_TIMEVECTORS_CMD:
        return {2, 9};
    case pad::SET_CRYPTO_CMD:
        return {12, 68};
    case pad::GET_ENCR_STATUS_CMD:
        return {8, 17};
    default:
        return {1, MaxHeld};
    }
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

void WTcpPacket::Reader::push(const uint8_t* data, uint32_t length, uint64_t nowMs, Receiver& receiver) {
    if (data == nullptr)
        return;
    dropStaleReply(receiver);
    uint32_t skipped = 0;
    uint8_t firstSkipped = 0;
    for (uint32_t position = 0; position < length;) {
        if (m_held.empty()) {
            const uint8_t id = data[position];
            if (id == Ack || id == Nak) {
                m_kind = eConfirm;
                m_need = ConfirmLength;
            } else if (isPenData(id)) {
                m_kind = ePen;
                m_need = penLength(id);
            } else if (const int awaited = receiver.awaitedReply(); awaited >= 0 && (awaited & 0xFF) == id) {
                m_kind = eReply;
                m_need = replySize(id).longest;
                m_attempt = awaited;
            } else {
                if (skipped++ == 0)
                    firstSkipped = id;
                ++position;
                continue;
            }
        }
        const uint32_t take = std::min(m_need - held(), length - position);
        m_held.insert(m_held.end(), data + position, data + position + take);
        position += take;
        if (held() == m_need)
            complete(receiver);
    }
    m_lastMs = nowMs;
    if (skipped != 0)
        lprintf2("%s(): skipped %u unexpected bytes (first 0x%02x) to find the next message\n", "received",
                 static_cast<unsigned>(skipped), static_cast<unsigned>(firstSkipped));
}

void WTcpPacket::Reader::quiet(uint64_t nowMs, Receiver& receiver) {
    dropStaleReply(receiver);
    if (m_kind == eReply && !m_held.empty() && held() >= replySize(m_held[0]).shortest &&
        nowMs >= m_lastMs + SettleMs)
        complete(receiver);
}

void WTcpPacket::Reader::dropStaleReply(Receiver& receiver) {
    if (m_kind != eReply || m_held.empty() || receiver.awaitedReply() == m_attempt)
        return;
    lprintf2("%s(): dropped %u bytes of a reply to 0x%02x that did not come whole before its read ended\n",
             "received", static_cast<unsigned>(held()), static_cast<unsigned>(m_held[0]));
    m_held.clear();
}

uint32_t WTcpPacket::Reader::reset() {
    const uint32_t dropped = held();
    m_held.clear();
    return dropped;
}

void WTcpPacket::Reader::complete(Receiver& receiver) {
    // Handed on from a copy of its own, so that nothing the receiver does can
    // touch it.
    Bytes message;
    message.swap(m_held);
    const uint32_t length = static_cast<uint32_t>(message.size());
    switch (m_kind) {
    case eConfirm:
        logHexDump(4, "Received confirm message", message.data(), length);
        receiver.answer(message[0]);
        break;
    case ePen:
        receiver.deliver(message.data(), length);
        break;
    case eReply:
        receiver.answer(message[0]);
        receiver.deliver(message.data(), length);
        break;
    }
}
