#include "device/WTcpPacket.h"

#include <algorithm>
#include <string>

#include "QXJCShared/lprintf.h"
#include "device/PadReports.h"
#include "device/WQXDevice.h"
#include "device/WQXTransmitMessage.h"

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

uint32_t WTcpPacket::replyLength(uint8_t reportId, int32_t model) {
    // The reports as each model sends them. Only the information and the
    // capabilities reports have a short form, sent by the STU-300 and the
    // STU-500; the colour reports exist only on colour models, and the others
    // refuse them with a NAK.
    const bool known = model != WQXDevice::eModelUnknown;
    const bool shortForms = model == WQXDevice::eModelStu300 || model == WQXDevice::eModelStu500;
    switch (reportId) {
    case pad::GET_PAD_INFO_CMD:
        return !known ? 0 : shortForms ? InfoShortLength : 17;
    case pad::GET_PAD_CAPS_CMD:
        return !known ? 0 : shortForms ? CapsShortLength : 17;
    case pad::GET_PAD_STATUS_CMD:
    case pad::GET_PAD_UID_CMD:
    case pad::INK_THRESHOLD_CMD:
        return 5;
    case pad::GET_PAD_UID_CMD2:
        return 11;
    case pad::GET_SCRIBOT_PUBLIC_KEY_CMD:
    case pad::GET_DH_PRIME_CMD:
    case pad::GET_ENCR_STATUS_CMD:
        return 17;
    case pad::GET_DH_BASE_CMD:
    case pad::GET_BACKGROUND_CMD:
    case pad::GET_BRIGHTNESS_CMD:
        return 3;
    case pad::INK_MODE_CMD:
    case pad::GET_TIMEVECTORS_CMD:
        return 2;
    case pad::GET_PENCOLOR_CMD:
        return 4;
    case pad::GET_CLIPRECT_CMD:
        return 9;
    case pad::SET_CRYPTO_CMD:
        return LongestKnown;
    default:
        return 0;
    }
}

int32_t WTcpPacket::modelOfInfo(const uint8_t* info, uint32_t length) {
    std::string name;
    for (uint32_t i = 1; i < std::min(length, InfoModelBytes) && info[i] != 0; ++i)
        name.push_back(static_cast<char>(info[i]));
    return WQXDevice::modelCodeForName(name);
}

uint8_t WTcpPacket::readId(const uint8_t* command, uint32_t length) {
    return command[0] == ReadRequest && length >= 2 ? command[1] : command[0];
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
        if (length > 2) {
            // A longer read request carries its own bytes in place of the rest.
            packet.reserve(length + 1);
            packet.insert(packet.end(), {GetReportType, GetReport});
            packet.insert(packet.end(), command + 1, command + length);
            return true;
        }
    }
    if ((flags & WQXTransmitMessage::IsGetFeature) != 0) {
        // The read flag makes a read of the report the command names, whatever
        // else the command carries: the far end never expects a SET of it.
        packet.insert(packet.end(), {GetReportType, GetReport, readId(command, length), FeatureReport, 0x00, 0x00,
                                     static_cast<uint8_t>(ReadLength), static_cast<uint8_t>(ReadLength >> 8)});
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

void WTcpPacket::Reader::begin(uint8_t id) {
    m_probeInfo = false;
    m_restOfPiece = false;
    if (id == Ack || id == Nak) {
        m_need = ConfirmLength;
    } else if (isPenData(id)) {
        m_need = penLength(id);
    } else if (id == pad::GET_PAD_INFO_CMD) {
        // Its own name tells its length.
        m_need = InfoModelBytes;
        m_probeInfo = true;
    } else if (const uint32_t length = replyLength(id, m_model); length != 0) {
        m_need = length;
    } else {
        // No length to be known: the capabilities before any information
        // report, or an id the pad does not send as a reply.
        m_need = id == pad::GET_PAD_CAPS_CMD ? CapsShortLength : 1;
        m_restOfPiece = true;
    }
}

void WTcpPacket::Reader::push(const uint8_t* data, uint32_t length, Sink& sink) {
    if (data == nullptr)
        return;
    for (uint32_t position = 0; position < length;) {
        if (m_held.empty())
            begin(data[position]);
        const uint32_t take = std::min(m_need - held(), length - position);
        m_held.insert(m_held.end(), data + position, data + position + take);
        position += take;
        if (held() < m_need)
            return;
        if (m_probeInfo) {
            m_probeInfo = false;
            const int32_t model = modelOfInfo(m_held.data(), held());
            if (model != WQXDevice::eModelUnknown) {
                m_model = model;
                m_need = replyLength(pad::GET_PAD_INFO_CMD, model);
            } else {
                // A name of no model known here: its form cannot be told.
                m_need = InfoShortLength;
                m_restOfPiece = true;
            }
            continue;
        }
        if (m_restOfPiece) {
            m_held.insert(m_held.end(), data + position, data + length);
            position = length;
        }
        complete(sink);
    }
}

uint32_t WTcpPacket::Reader::reset() {
    const uint32_t dropped = held();
    m_held.clear();
    return dropped;
}

void WTcpPacket::Reader::complete(Sink& sink) {
    // Handed on from a copy of its own, so that nothing the sink does can
    // touch it.
    Bytes message;
    message.swap(m_held);
    sink.message(message.data(), static_cast<uint32_t>(message.size()));
}
