/*
 * Implements the serial frame codec: encodeData packs a payload into 7-bit units behind a two-byte
 * header, and decodeData reverses the packing. parse checks a complete frame's header, length and
 * unit bits, then decodes it and checks and removes the CRC. crc16 is shared with the sender,
 * which appends the CRC itself. Reader assembles frames byte by byte for parse.
 */
#include "device/WSerialFrame.h"

#include <new>

#include "QXJCShared/lprintf.h"

namespace {

// Packing of payload byte i (k = i mod 7): its high 7 - k bits end unit p,
// its low k + 1 bits begin unit p + 1.
const uint8_t kHighMask[7] = {0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
const uint8_t kLowMask[7] = {0x40, 0x60, 0x70, 0x78, 0x7C, 0x7E, 0x7F};
// Unpacking of output byte j (k = j mod 7) from units i and i + 1.
const uint8_t kFirstMask[7] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80};
const uint8_t kSecondMask[7] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};

}  // namespace

const char* WSerialFrame::statusName(Status status) {
    switch (status) {
    case eOk:
        return "ok";
    case eBadHeader:
        return "bad header";
    case eBadLength:
        return "bad length";
    case eBadUnit:
        return "bad unit";
    case eBadCrc:
        return "bad crc";
    }
    return "unknown";
}

uint16_t WSerialFrame::crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Example: 1 byte gives (8 + 6) / 7 = 2 units, 7 bytes give 62 / 7 = 8, and 0 bytes give 0.
uint32_t WSerialFrame::unitCount(size_t payloadLength) {
    return static_cast<uint32_t>((8 * static_cast<uint64_t>(payloadLength) + 6) / 7);
}

// The 0x3F mask keeps the start and CRC bits out of the count. Example: 0xC1, 0x05 give (1 << 7) |
// 5 = 133 units.
uint32_t WSerialFrame::headerUnits(uint8_t byte0, uint8_t byte1) {
    return (static_cast<uint32_t>(byte0 & 0x3F) << 7) | (byte1 & UnitMask);
}

WSerialFrame::Bytes WSerialFrame::encodeData(const uint8_t* payload, size_t length, bool withCrc) {
    const uint64_t units = (8 * static_cast<uint64_t>(length) + 6) / 7;
    const uint64_t total = units + HeaderLength;
    // SizeLimit is checked first, but the unit limit is tighter: 7167 bytes give 8191 units and
    // pass, while 7168 give 8192 and are refused.
    if (length >= SizeLimit) {
        lprintf1("%s(): Program error, package size too large (0x%x >= 0x%x)\n", "encodeData",
                 static_cast<unsigned>(total), static_cast<unsigned>(SizeLimit));
        return {};
    }
    // Above this the count would spill into the CRC flag and the start bit.
    if (units > MaxUnits) {
        lprintf1("%s(): Program error, package size too large (0x%x >= 0x%x)\n", "encodeData",
                 static_cast<unsigned>(units), static_cast<unsigned>(MaxUnits + 1));
        return {};
    }
    // An empty payload still makes a frame: the two header bytes with a count of 0.
    if (payload == nullptr && length != 0)
        return {};
    Bytes frame;
    try {
        frame.assign(static_cast<size_t>(total), 0);
    } catch (const std::bad_alloc&) {
        lprintf1("%s(): Out of memory, cannot allocatee %d)\n", "encodeData", static_cast<int>(total));
        return {};
    }
    frame[0] = static_cast<uint8_t>(StartBit | (units >> 7) | (withCrc ? CrcBit : 0));
    frame[1] = static_cast<uint8_t>(units & UnitMask);
    size_t p = HeaderLength;
    for (size_t i = 0; i < length; ++i) {
        const unsigned k = static_cast<unsigned>(i % 7);
        const uint8_t b = payload[i];
        // Example k = 0: the byte's top seven bits fill unit p, and its lowest bit becomes bit 6
        // of unit p + 1. At k = 6 one bit goes to p and seven fill p + 1, so p skips past it.
        frame[p] |= static_cast<uint8_t>((b >> (k + 1)) & kHighMask[k]);
        frame[p + 1] |= static_cast<uint8_t>((b << (6 - k)) & kLowMask[k]);
        p += k == 6 ? 2 : 1;
    }
    return frame;
}

WSerialFrame::Bytes WSerialFrame::decodeData(const uint8_t* units, size_t count) {
    if (count == 0 || units == nullptr)
        return {};
    Bytes out;
    try {
        out.assign(count, 0);
    } catch (const std::bad_alloc&) {
        lprintf1("%s(): Out of memory, cannot allocate %d bytes\n", "decodeData", static_cast<int>(count));
        return {};
    }
    // Every output byte takes at least one unit, so j stays below count.
    size_t j = 0;
    // Example, count 2: byte 0 takes unit 0's seven bits and bit 6 of unit 1, and byte 1 only unit
    // 1's six fill bits, so two bytes are built and the resize keeps one.
    for (size_t i = 0; i < count; ++j) {
        const unsigned k = static_cast<unsigned>(j % 7);
        const uint8_t next = i + 1 < count ? units[i + 1] : 0;
        out[j] = static_cast<uint8_t>(((units[i] << (k + 1)) & kFirstMask[k]) | ((next >> (6 - k)) & kSecondMask[k]));
        i += k == 6 ? 2 : 1;
    }
    // Unless the count is a multiple of 8, the last byte was built from fill bits only. Example: 8
    // units give 7 bytes, all of them kept.
    out.resize(count % 8 == 0 ? j : j - 1);
    return out;
}

WSerialFrame::Status WSerialFrame::parse(const uint8_t* frame, size_t length, Bytes& payload, uint16_t& calculated,
                                         uint16_t& received) {
    payload.clear();
    if (frame == nullptr || length < HeaderLength)
        return eBadLength;
    if ((frame[0] & StartBit) == 0 || (frame[1] & StartBit) != 0)
        return eBadHeader;
    const uint32_t units = headerUnits(frame[0], frame[1]);
    if (length != HeaderLength + units)
        return eBadLength;
    const uint8_t* unit = frame + HeaderLength;
    for (uint32_t i = 0; i < units; ++i)
        if ((unit[i] & StartBit) != 0)
            return eBadUnit;
    // The fill bits and the lone last unit of a count of 8q + 1 carry no
    // payload; the decoder leaves them out, whatever the pad put there.
    Bytes decoded = decodeData(unit, units);
    if ((frame[0] & CrcBit) != 0) {
        if (decoded.size() < CrcLength)
            return eBadLength;
        const size_t n = decoded.size() - CrcLength;
        calculated = crc16(decoded.data(), n);
        // Example: 5 decoded bytes are checked as 3 payload bytes plus a CRC read low byte first
        // from bytes 3 and 4.
        received = static_cast<uint16_t>(decoded[n] | (decoded[n + 1] << 8));
        if (calculated != received)
            return eBadCrc;
        decoded.resize(n);
    }
    payload.swap(decoded);
    return eOk;
}

bool WSerialFrame::Reader::push(uint8_t byte) {
    // A start byte always restarts collection, even in the middle of a frame, and drops the
    // partial one.
    if ((byte & StartBit) != 0) {
        m_frame.assign(1, byte);
        m_units = 0;
        m_collecting = true;
        return false;
    }
    if (!m_collecting)
        return false;
    m_frame.push_back(byte);
    if (m_frame.size() == HeaderLength) {
        // A frame of no units never completes: stop collecting rather than
        // gather whatever follows.
        if (headerUnits(m_frame[0], m_frame[1]) == 0)
            m_collecting = false;
        return false;
    }
    ++m_units;
    // Example: header 0x80, 0x02 completes on the fourth byte; later bytes without bit 7 are
    // ignored until a new start byte.
    if (m_units == headerUnits(m_frame[0], m_frame[1])) {
        m_collecting = false;
        return true;
    }
    return false;
}

void WSerialFrame::Reader::reset() {
    m_frame.clear();
    m_units = 0;
    m_collecting = false;
}
