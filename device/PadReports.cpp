/*
 * Implements the report helpers declared beside it: recognising pen-data ids, naming pad states
 * and result bytes, converting between 0xRRGGBB and RGB565, and decoding a pen sample through a
 * bounded ReportReader.
 */
#include "device/PadReports.h"

namespace pad {

bool isPenDataId(uint8_t id) {
    switch (id) {
    case PENDATA_RAW_CMD:
    case PENDATA_ENCRYPTED_CMD:
    case PENDATA_RAW2_CMD:
    case PENDATA_ENCRYPTED2_CMD:
    case PENDATA_ENCRYPTED3_CMD:
    case PENDATA_RAW3_CMD:
        return true;
    default:
        return false;
    }
}

const char* padStateName(int state) {
    // Only the low byte of state is matched, so 256 also reads as "ready".
    switch (static_cast<int8_t>(state)) {
    case ePadReady:
        return "ready";
    case ePadWaitForImage:
        return "wait for image";
    case ePadCapturing:
        return "capturing";
    case ePadCalculating:
        return "calculating";
    default:
        return "unknown state";
    }
}

const char* resultCodeName(uint8_t code) {
    // Order matters: 0xFF is checked before the bit-7 rule.
    switch (code) {
    case 0x00:
        return "OK";
    case 0x01:
        return "wrong command";
    case 0x02:
        return "wrong state";
    case 0x03:
        return "crc";
    case 0xFF:
        return "wrong package";
    default:
        break;
    }
    // 0x10 to 0x1F and 0x20 to 0x2F each name a failure group; the remaining 0x80 to 0xFE are
    // internal errors.
    if ((code & 0xF0) == 0x10)
        return "graphics failed";
    if ((code & 0xF0) == 0x20)
        return "cryption failed";
    if (code & 0x80)
        return "internal error";
    return "unknown error";
}

uint32_t rgb565ToRgb888(uint16_t c) {
    // Each channel keeps its top bits in place, e.g. 0xF800 gives 0xF80000.
    const uint32_t r = (c >> 8) & 0xF8;
    const uint32_t g = (c >> 3) & 0xFC;
    const uint32_t b = (c << 3) & 0xF8;
    return r << 16 | g << 8 | b;
}

uint16_t rgb888ToRgb565(uint32_t rgb) {
    const uint32_t r = (rgb >> 16) & 0xFF;
    const uint32_t g = (rgb >> 8) & 0xFF;
    const uint32_t b = rgb & 0xFF;
    // Red's top 5 bits land in bits 15 to 11, green's top 6 in 10 to 5 and blue's top 5 in 4 to 0,
    // so 0xFFFFFF gives 0xFFFF.
    return static_cast<uint16_t>((r & 0xF8) * 256 + (g & 0xFC) * 8 + b / 8);
}

uint16_t swapBytes16(uint16_t v) {
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

bool decodeSample(const uint8_t* bytes, size_t n, PenSample& out, bool& hasSequence) {
    hasSequence = false;
    if (bytes == nullptr || n < 6 || (bytes[0] & 0x80) == 0)
        return false;
    ReportReader r(bytes, n);
    out = PenSample{};
    out.state = (r.u8(0) >> 4) & 0x07;
    // Byte 0's low nibble is the upper 4 bits of the 12-bit pressure; its bits 6 to 4 are the
    // state.
    out.pressure = (r.u8(0) & 0x0F) * 256 + r.u8(1);
    out.x = r.be16(2);
    out.y = r.be16(4);
    out.timestamp = n >= 8 ? int32_t(r.be16(6)) : -1;
    if (n >= 10) {
        out.sequence = r.be16(8);
        hasSequence = true;
    }
    return true;
}

}  // namespace pad
