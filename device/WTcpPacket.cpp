#include "device/WTcpPacket.h"

#include <algorithm>

#include "QXJCShared/lprintf.h"
#include "device/PadReports.h"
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

namespace {

// The length of a message that has one: ACK, NAK, pen report; else 0.
uint32_t fixedLength(uint8_t id) {
    if (id == WTcpPacket::Ack || id == WTcpPacket::Nak)
        return WTcpPacket::ConfirmLength;
    return WTcpPacket::penLength(id);
}

}  // namespace

void WTcpPacket::Reader::push(const uint8_t* data, uint32_t length, Sink& sink) {
    if (data == nullptr || length == 0)
        return;
    if (!m_held.empty()) {
        if (const uint32_t whole = fixedLength(m_held[0]); whole != 0) {
            // The rest of a message of its own length: no need to look further.
            const uint32_t take = std::min(whole - held(), length);
            m_held.insert(m_held.end(), data, data + take);
            if (held() < whole)
                return;
            Bytes message;
            message.swap(m_held);
            sink.message(message.data(), whole);
            data += take;
            length -= take;
        } else {
            // A reply is decided again over what it held and this piece.
            m_work.assign(m_held.begin(), m_held.end());
            m_work.insert(m_work.end(), data, data + length);
            m_held.clear();
            scan(m_work.data(), static_cast<uint32_t>(m_work.size()), sink);
            return;
        }
    }
    scan(data, length, sink);
}

void WTcpPacket::Reader::scan(const uint8_t* data, uint32_t length, Sink& sink) {
    m_readFrom = length;  // no readings of this piece yet
    for (uint32_t at = 0; at < length;) {
        const uint8_t id = data[at];
        const uint32_t left = length - at;
        uint32_t take = fixedLength(id);
        if (take == 0) {
            const pad::ReportLengths forms = pad::reportLengths(id);
            // A report of no known length takes the rest of its piece.
            take = !forms.known() ? left : left < forms.minimum ? 0 : replyEnd(data, at, length, forms);
        }
        if (take == 0 || take > left) {
            m_held.assign(data + at, data + length);
            return;
        }
        sink.message(data + at, take);
        at += take;
    }
}

uint32_t WTcpPacket::Reader::replyEnd(const uint8_t* data, uint32_t at, uint32_t length,
                                       pad::ReportLengths forms) {
    const uint32_t left = length - at;
    uint32_t best = 0;
    Reading bestReading;
    bool unfinishedBehind = false;
    // Longer form first, so that it wins a tie.
    const uint32_t formList[] = {forms.full, forms.minimum};
    for (uint32_t i = 0; i < (forms.minimum == forms.full ? 1u : 2u); ++i) {
        const uint32_t form = formList[i];
        if (form == left)
            return form;  // nothing behind it: the piece ends the reply
        Reading r;
        if (form > left) {
            r = Reading{true, false, true, 0};  // its longer form, still coming
        } else {
            r = readingFrom(data, at + form, length);
            unfinishedBehind = unfinishedBehind || (r.fits && r.unfinished);
        }
        if (r.fits && (best == 0 || r.beats(bestReading))) {
            best = form;
            bestReading = r;
        }
    }
    if (best == 0)
        return left;  // no form fits: the rest of the piece, as the link always did
    // The next piece tells whether what is unfinished is a message of its own.
    return unfinishedBehind || bestReading.unfinished ? 0 : best;
}

const WTcpPacket::Reader::Reading& WTcpPacket::Reader::readingFrom(const uint8_t* data, uint32_t at,
                                                                   uint32_t length) {
    if (m_readings.size() < length + 1u)
        m_readings.resize(length + 1u);
    if (m_readFrom == length) {
        m_readings[length] = Reading{true, true, false, 0};  // nothing behind: ends with the piece
    }
    while (m_readFrom > at) {
        --m_readFrom;
        m_readings[m_readFrom] = readOne(data, m_readFrom, length);
    }
    return m_readings[at];
}

WTcpPacket::Reader::Reading WTcpPacket::Reader::readOne(const uint8_t* data, uint32_t at, uint32_t length) const {
    const uint8_t id = data[at];
    const uint32_t left = length - at;
    Reading unfinished{true, false, true, 0};
    if (const uint32_t whole = fixedLength(id); whole != 0) {
        if (whole > left)
            return unfinished;
        const Reading& rest = m_readings[at + whole];
        return rest.fits ? Reading{true, rest.ends, false, rest.replies} : Reading{};
    }
    const pad::ReportLengths forms = pad::reportLengths(id);
    if (!forms.known())
        return Reading{};  // no whole message starts here
    unfinished.replies = 1;
    Reading best;
    const uint32_t formList[] = {forms.full, forms.minimum};
    for (uint32_t i = 0; i < (forms.minimum == forms.full ? 1u : 2u); ++i) {
        const uint32_t form = formList[i];
        Reading r;
        if (form > left) {
            r = unfinished;
        } else {
            const Reading& rest = m_readings[at + form];
            if (!rest.fits)
                continue;
            r = Reading{true, rest.ends, false, rest.replies + 1};
        }
        if (!best.fits || r.beats(best))
            best = r;
    }
    return best;
}

uint32_t WTcpPacket::Reader::reset() {
    const uint32_t dropped = held();
    m_held.clear();
    return dropped;
}
