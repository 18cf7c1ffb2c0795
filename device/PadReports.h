// The pad's HID report vocabulary: report ids, the pen sample record, the
// names of pad states and result codes, the RGB565 colour rule, and a bounded
// reader for report bytes. Pure data and functions: no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pad {

// First byte of every pad report.
enum ReportId : uint8_t {
    PENDATA_RAW_CMD = 0x01,
    GET_PAD_STATUS_CMD = 0x03,
    RESET_DEVICE_CMD = 0x04,
    GET_PAD_INFO_CMD = 0x08,
    GET_PAD_CAPS_CMD = 0x09,
    GET_PAD_UID_CMD = 0x0A,
    GET_PAD_UID_CMD2 = 0x0B,
    PENDATA_ENCRYPTED_CMD = 0x10,
    SET_HOST_PUBLIC_KEY_CMD = 0x13,
    GET_SCRIBOT_PUBLIC_KEY_CMD = 0x14,
    START_CAPTURE_CMD = 0x15,
    STOP_CAPTURE_CMD = 0x16,
    GET_DH_PRIME_CMD = 0x1A,
    GET_DH_BASE_CMD = 0x1B,
    CLEAR_SCREEN_CMD = 0x20,
    INK_MODE_CMD = 0x21,
    INK_THRESHOLD_CMD = 0x22,
    START_IMAGE_CMD = 0x25,
    IMAGE_DATA_CMD = 0x26,
    END_IMAGE_CMD = 0x27,
    GET_PENCOLOR_CMD = 0x28,
    GET_BACKGROUND_CMD = 0x29,
    GET_CLIPRECT_CMD = 0x2A,
    GET_BRIGHTNESS_CMD = 0x2B,
    PENDATA_RAW2_CMD = 0x30,
    PENDATA_ENCRYPTED2_CMD = 0x31,
    GET_TIMEVECTORS_CMD = 0x32,
    PENDATA_ENCRYPTED3_CMD = 0x33,
    PENDATA_RAW3_CMD = 0x34,
    SET_CRYPTO_CMD = 0x40,
    GET_ENCR_STATUS_CMD = 0x50,
    READ_REQUEST = 0x80,  // first byte of a read request {0x80, id}
    RESULT_CODE_CMD = 0x81,
};

// Full lengths of the pen-data reports, id byte included.
constexpr uint32_t kPenRawLength = 7;         // 0x01
constexpr uint32_t kPenRaw2Length = 9;        // 0x30
constexpr uint32_t kPenRaw3Length = 11;       // 0x34
constexpr uint32_t kPenEncryptedLength = 17;  // 0x10, 0x33
constexpr uint32_t kPenEncrypted2Length = 21; // 0x31

// Pen-data ids are never counted as awaited replies.
bool isPenDataId(uint8_t id);

// The lengths of a report the pad sends, id byte included, as the device
// decodes it: the shortest form it decodes (shorter is too short) and the
// full form (what decoding takes). Equal for a report of one form; a report
// the device reads only up to some byte has its full length as both. Both 0
// for an id of no such length (the reset echo, the result report, ids the
// device does not know). The decoder and the TCP link's reader both take
// their lengths from here.
struct ReportLengths {
    uint32_t minimum;
    uint32_t full;
    constexpr bool known() const { return full != 0; }
};

constexpr ReportLengths reportLengths(uint8_t id) {
    switch (id) {
    case PENDATA_RAW_CMD:
        return {kPenRawLength, kPenRawLength};
    case PENDATA_RAW2_CMD:
        return {kPenRaw2Length, kPenRaw2Length};
    case PENDATA_RAW3_CMD:
        return {kPenRaw3Length, kPenRaw3Length};
    case PENDATA_ENCRYPTED_CMD:
    case PENDATA_ENCRYPTED3_CMD:
        return {kPenEncryptedLength, kPenEncryptedLength};
    case PENDATA_ENCRYPTED2_CMD:
        return {kPenEncrypted2Length, kPenEncrypted2Length};
    case GET_PAD_STATUS_CMD:
        return {4, 5};
    case GET_PAD_INFO_CMD:
        return {12, 17};  // the longer form adds the iSec flag and version
    case GET_PAD_CAPS_CMD:
        return {11, 17};  // the longer form adds rate, resolution and image flags
    case GET_PAD_UID_CMD:
    case INK_THRESHOLD_CMD:
        return {5, 5};
    case GET_PAD_UID_CMD2:
        return {11, 11};
    case GET_SCRIBOT_PUBLIC_KEY_CMD:
    case GET_DH_PRIME_CMD:
    case GET_ENCR_STATUS_CMD:
        return {17, 17};
    case GET_DH_BASE_CMD:
        return {3, 3};
    case INK_MODE_CMD:
        return {2, 2};
    case GET_PENCOLOR_CMD:
        return {4, 4};
    case GET_BACKGROUND_CMD:
        return {3, 4};
    case GET_CLIPRECT_CMD:
        return {9, 9};
    case GET_BRIGHTNESS_CMD:
        return {3, 9};
    case GET_TIMEVECTORS_CMD:
        return {2, 9};
    case SET_CRYPTO_CMD:
        return {68, 68};
    default:
        return {0, 0};
    }
}
// The longest report of a known length (SET_CRYPTO_CMD).
constexpr uint32_t kLongestReport = 68;

// Mode byte of START_IMAGE_CMD: the encoding of the image data that follow.
constexpr uint8_t kImageMonoRaw = 0x00;        // monochrome rows, top row first
constexpr uint8_t kImageMonoZlib = 0x01;       // the same as a zlib stream
constexpr uint8_t kImageColorRaw = 0x02;       // RGB565, high byte first
constexpr uint8_t kImageColorZlibPad = 0x03;   // zlib stream the pad inflates itself
constexpr uint8_t kImageColorZlibHost = 0x0F;  // zlib stream inflated before the pad
constexpr uint8_t kImageColorRawBulk = 0x12;   // kImageColorRaw in one bulk transfer
constexpr uint8_t kImageMonoRunLength = 0xFF;  // the pad's run-length code
// Set in the mode byte: the data go as one bulk transfer, not as data reports.
constexpr uint8_t kImageBulkBit = 0x10;
// IMAGE_DATA_CMD: id, chunk length (16 bits, low byte first), then the chunk.
constexpr uint32_t kImageDataHeader = 3;

// Pad states of GET_PAD_STATUS_CMD.
enum PadState : int {
    ePadReady = 0,
    ePadWaitForImage = 1,
    ePadCapturing = 2,
    ePadCalculating = 3,
};

// "ready", "wait for image", "capturing", "calculating", else "unknown state".
const char* padStateName(int state);
// The pad's result byte as text ("OK", "wrong command", ...).
const char* resultCodeName(uint8_t code);

// 0xRRGGBB from the pad's RGB565; the low bits of each channel stay 0.
uint32_t rgb565ToRgb888(uint16_t c);
// RGB565 of 0xRRGGBB, as the pad takes it.
uint16_t rgb888ToRgb565(uint32_t rgb);
uint16_t swapBytes16(uint16_t v);

// One pen sample as handed to a SampleSink.
struct PenSample {
    int32_t tag = -1;        // always -1
    uint32_t sequence = 0;   // the pad's, or the device's sample count
    int32_t reserved = 0;    // always 0
    int32_t state = 0;       // 0..7
    int32_t x = 0;
    int32_t y = 0;
    int32_t pressure = 0;    // 12 bits
    int32_t timestamp = -1;  // -1 when the pad sent none
};
static_assert(sizeof(PenSample) == 32, "eight 32-bit fields");

// Decodes sample bytes (n = 6, 8, 10 or more) into `out`. False when fewer
// than 6 bytes are given or the in-range bit (byte 0 bit 7) is clear. The
// sequence field is set only when n >= 10, and `hasSequence` says so.
bool decodeSample(const uint8_t* bytes, size_t n, PenSample& out, bool& hasSequence);

// Reads report bytes by index; every read is checked against the length the
// caller has, so a short report can never be read past its end.
class ReportReader {
public:
    ReportReader(const uint8_t* data, size_t length) : m_data(data), m_length(data ? length : 0) {}

    size_t length() const { return m_length; }
    const uint8_t* data() const { return m_data; }
    // True when bytes [0, n) exist.
    bool has(size_t n) const { return m_length >= n; }

    // Out-of-range reads give 0; callers check has() first.
    uint8_t u8(size_t i) const { return i < m_length ? m_data[i] : 0; }
    uint16_t be16(size_t i) const { return has(i + 2) ? uint16_t(m_data[i] << 8 | m_data[i + 1]) : 0; }
    uint16_t le16(size_t i) const { return has(i + 2) ? uint16_t(m_data[i + 1] << 8 | m_data[i]) : 0; }
    uint32_t le32(size_t i) const {
        return has(i + 4) ? uint32_t(m_data[i]) | uint32_t(m_data[i + 1]) << 8 | uint32_t(m_data[i + 2]) << 16 |
                                uint32_t(m_data[i + 3]) << 24
                          : 0;
    }

private:
    const uint8_t* m_data;
    size_t m_length;
};

}  // namespace pad
