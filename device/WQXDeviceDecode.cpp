// Decoding of the pad's reports and pen samples. Runs on the link's receiving
// thread (USB read replies: on the caller's thread, inside sendMessage).
//
// Every decoder checks the report's length before each field it reads; a
// short report stores nothing and is still counted down, so that a waiting
// caller is released at once.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"
#include "device/WQXDevice.h"
#include "transport/TransportHelpers.h"

using ScopedLock = quorb::CriticalSection::Lock;
using pad::ReportReader;

namespace {

// Clamps a size to the int range so that lengths never turn negative when logged or returned; for
// example, 3,000,000,000 becomes 2147483647.
int asInt(size_t n) {
    return static_cast<int>(std::min<size_t>(n, 0x7FFFFFFF));
}

// The process id as a 32-bit value. A decrypted PENDATA_ENCRYPTED_CMD or PENDATA_ENCRYPTED2_CMD
// block carries the session id in its first four bytes (little-endian), and a block whose id
// differs from this one is not turned into samples.
uint32_t sessionId() {
    return static_cast<uint32_t>(getpid());
}

// The forms of each report, shared with the TCP link's reader.
constexpr pad::ReportLengths kStatus = pad::reportLengths(pad::GET_PAD_STATUS_CMD);
// Each entry pairs a minimum length with a full length. Below the minimum a decoder stores nothing
// and returns 0; once the minimum is met, most decoders return the full length as the bytes they
// took.
constexpr pad::ReportLengths kInfo = pad::reportLengths(pad::GET_PAD_INFO_CMD);
constexpr pad::ReportLengths kCaps = pad::reportLengths(pad::GET_PAD_CAPS_CMD);
constexpr pad::ReportLengths kUid = pad::reportLengths(pad::GET_PAD_UID_CMD);
constexpr pad::ReportLengths kUid2 = pad::reportLengths(pad::GET_PAD_UID_CMD2);
constexpr pad::ReportLengths kPadKey = pad::reportLengths(pad::GET_SCRIBOT_PUBLIC_KEY_CMD);
constexpr pad::ReportLengths kDhPrime = pad::reportLengths(pad::GET_DH_PRIME_CMD);
constexpr pad::ReportLengths kDhBase = pad::reportLengths(pad::GET_DH_BASE_CMD);
constexpr pad::ReportLengths kInkMode = pad::reportLengths(pad::INK_MODE_CMD);
constexpr pad::ReportLengths kInkThreshold = pad::reportLengths(pad::INK_THRESHOLD_CMD);
constexpr pad::ReportLengths kPenColour = pad::reportLengths(pad::GET_PENCOLOR_CMD);
constexpr pad::ReportLengths kBackground = pad::reportLengths(pad::GET_BACKGROUND_CMD);
constexpr pad::ReportLengths kClipRect = pad::reportLengths(pad::GET_CLIPRECT_CMD);
constexpr pad::ReportLengths kBrightness = pad::reportLengths(pad::GET_BRIGHTNESS_CMD);
constexpr pad::ReportLengths kTimeVectors = pad::reportLengths(pad::GET_TIMEVECTORS_CMD);
constexpr pad::ReportLengths kCrypto = pad::reportLengths(pad::SET_CRYPTO_CMD);
constexpr pad::ReportLengths kEncryptionStatus = pad::reportLengths(pad::GET_ENCR_STATUS_CMD);

}  // namespace

// A capture start or stop holds the sample path: the report is dropped, not
// waited for. Nothing thrown while decoding leaves here.
template <class Decode>
void WQXDevice::onSamplePath(const char* reportName, int length, Decode decode) {
    // Entry succeeds only when m_busy moves up from 0; at any other value the decoder is skipped
    // and the report dropped. The decrement below pairs with this entry, and because the catch
    // swallows everything, it runs on every path that entered.
    if (!m_busy.incrementFrom(0))
        return;
    try {
        decode();
    } catch (...) {
        // Logged under the caller's name, since this helper only runs from the decoders that
        // processMessage dispatches to.
        lprintf(1, "%s(%s, %d): caught exception\n", "processMessage", reportName, length);
    }
    m_busy.decrement();
}

// Picks a decoder by the first byte and returns the bytes it reports as taken. The result is 0 for
// a short report or a thrown exception, and never more than the length.
int WQXDevice::processMessage(const uint8_t* data, uint32_t length) {
    // Returns before receivedMessage, so an empty message counts nothing down and releases no
    // waiting caller.
    if (data == nullptr || length == 0) {
        lprintf(2, "%s(): empty message, nothing to decode\n", "processMessage");
        return 0;
    }
    const uint8_t id = data[0];
    lprintf(5, "%s(): got msg of type %u, length %u\n", "processMessage", id, length);
    logHexDump(5, "WQXDevice::processMessage: ", data, length);

    // Decoders read only through this reader and check has() before each field, so nothing reads
    // past the length given here.
    const ReportReader r(data, length);
    // Stays 0 if the decoder throws before returning, so a failed decode takes no bytes but still
    // reaches receivedMessage below.
    int taken = 0;
    try {
        switch (id) {
        // The three raw forms differ only in sample size: 6, 8 or 10 bytes, chosen in
        // decodePenData from the same id.
        case pad::PENDATA_RAW_CMD:
        case pad::PENDATA_RAW2_CMD:
        case pad::PENDATA_RAW3_CMD:
            taken = decodePenData(r);
            break;
        // Both forms carry one 16-byte encrypted block holding two samples; decodeEncryptedPen
        // separates them by id.
        case pad::PENDATA_ENCRYPTED_CMD:
        case pad::PENDATA_ENCRYPTED2_CMD:
            taken = decodeEncryptedPen(r);
            break;
        case pad::PENDATA_ENCRYPTED3_CMD:
            taken = decodeEncryptedPen3(r);
            break;
        case pad::GET_PAD_STATUS_CMD:
            taken = decodeStatus(r);
            break;
        case pad::GET_PAD_INFO_CMD:
            taken = decodeInfo(r);
            break;
        case pad::GET_PAD_CAPS_CMD:
            taken = decodeCaps(r);
            break;
        // Both crypto replies go to one decoder, which tells them apart again by the first byte.
        case pad::SET_CRYPTO_CMD:
        case pad::GET_ENCR_STATUS_CMD:
            taken = decodeCrypto(r);
            break;
        // Everything else, including ids no decoder knows, goes to decodeOther. For an unknown id,
        // that decoder takes the whole message.
        default:
            taken = decodeOther(r);
            break;
        }
    } catch (...) {
        // Exceptions from any decoder stop here, so one bad report cannot end the receiving
        // thread.
        lprintf(1, "%s(0x%x, %u): caught exception\n", "processMessage", id, length);
    }

    // Runs for every non-empty message, whether it was short, decoded or threw, which is what
    // releases a caller waiting on this id.
    receivedMessage(id);
    // A link that steps by the result must never be sent past what it gave.
    return std::min(taken, asInt(length));
}

// The status word is byte 1 (low) plus byte 2 (high): bytes 0x01 and 0x02 give 0x0201. The log
// reads byte 1 as the pad state, byte 2 as the last result and byte 3 as flags; only the first two
// are stored.
int WQXDevice::decodeStatus(const ReportReader& r) {
    const int len = asInt(r.length());
    if (!r.has(kStatus.minimum)) {
        lprintf(2, "%s(GET_PAD_STATUS_CMD, %d): Status: package too short (%d < 4)\n", "processMessage", len, len);
        return 0;
    }
    {
        ScopedLock hold(m_lock);
        m_statusWord = r.u8(1) + r.u8(2) * 256u;
        // Bumped under the same lock as the word, so a reader that sees the count change also sees
        // the word that came with it.
        ++m_statusReplies;
    }
    lprintf(4, "%s(GET_PAD_STATUS_CMD, %d): Status code 0x%x (%s), Last Result 0x%x (%s), Status Flags 0x%x\n",
            "processMessage", len, r.u8(1), pad::padStateName(r.u8(1)), r.u8(2), pad::resultCodeName(r.u8(2)),
            r.u8(3));
    return static_cast<int>(kStatus.full);
}

int WQXDevice::decodeInfo(const ReportReader& r) {
    const int len = asInt(r.length());
    if (!r.has(kInfo.minimum)) {
        lprintf(2, "%s(GET_PAD_INFO_CMD, %d): TabletName: package too short (%d < 12)\n", "processMessage", len,
                len);
        return 0;
    }
    // The name ends at its zero byte, at the ninth character at the latest;
    // bytes 10 and 11 are the firmware version.
    std::string name;
    // Stops at the first zero byte or after byte 9. "STU-540" followed by a zero yields seven
    // characters, and nine non-zero bytes yield all nine.
    for (size_t i = 1; i <= 9 && r.u8(i) != 0; ++i)
        name.push_back(static_cast<char>(r.u8(i)));
    // Byte 10 is the high part and byte 11 the low part: 2 and 5 give 0x0205, logged as "2.5".
    const uint32_t firmware = r.u8(10) * 256u + r.u8(11);
    {
        ScopedLock hold(m_lock);
        m_name = name;
        m_firmwareVersion = firmware;
    }
    // Bytes 12 to 16 (the security flag and its four-part version) are only logged, and only when
    // the report holds them.
    if (!r.has(kInfo.full)) {
        lprintf(4, "%s(GET_PAD_INFO_CMD, %d): Pad info: Name %s, FirmwareVersion %d.%d\n", "processMessage", len,
                name.c_str(), r.u8(10), r.u8(11));
    } else {
        lprintf(4,
                "%s(GET_PAD_INFO_CMD, %d): Pad info: Name %s, FirmwareVersion %d.%d, iSec %s, iSec Version "
                "%d.%d.%d.%d\n",
                "processMessage", len, name.c_str(), r.u8(10), r.u8(11), (r.u8(12) & 1) ? "yes" : "no", r.u8(13),
                r.u8(14), r.u8(15), r.u8(16));
    }
    // Called after the scoped lock above is released; decodeModelName takes m_lock itself to read
    // m_name.
    decodeModelName();
    return static_cast<int>(r.has(kInfo.full) ? kInfo.full : kInfo.minimum);
}

// Maps the stored name to a model code. An unknown name is logged and leaves m_model as it was, so
// an earlier model is kept.
void WQXDevice::decodeModelName() {
    ScopedLock hold(m_lock);
    const int32_t model = modelCodeForName(m_name);
    if (model == eModelUnknown) {
        lprintf(1, "%s(): unknown STU model: %s\n", "decodeModelName", m_name.c_str());
        return;
    }
    m_model = model;
}

// The five sizes are big-endian 16-bit fields at bytes 1, 3, 5, 7 and 9; bytes 0x27 and 0x10 give
// 10000.
int WQXDevice::decodeCaps(const ReportReader& r) {
    const int len = asInt(r.length());
    if (!r.has(kCaps.minimum)) {
        lprintf(2, "%s(GET_PAD_CAPS_CMD, %d): Capabilities: package too short (%d < 11)\n", "processMessage", len,
                len);
        return 0;
    }
    // May be null, so every use of the link below checks it first.
    WProtocol* l = link();
    bool colourReport = false;
    bool encryptionWanted = false;
    std::string name;
    {
        ScopedLock hold(m_lock);
        m_maxX = r.be16(1);
        m_maxY = r.be16(3);
        m_maxP = r.be16(5);
        m_lcdWidth = r.be16(7);
        m_lcdHeight = r.be16(9);
        // The name is copied under the same lock as the sizes so the checks below need no lock.
        name = m_name;
    }
    // Transfer compression is reset on every capabilities reply and switched on again below only
    // when all its conditions hold.
    if (l)
        l->setImageCompression(0);

    if (r.has(kCaps.full)) {
        colourReport = r.u8(11) != 0;
        // For names containing "STU-500", or when byte 11 is zero, the sample rate, resolution and
        // zlib flag keep their previous values.
        if (name.find("STU-500") == std::string::npos && r.u8(11) != 0) {
            bool zlib = false;
            {
                ScopedLock hold(m_lock);
                m_sampleRate = r.u8(11);
                m_resolution = r.be16(12);
                // Only bit 0 of byte 14 counts; 0x03 sets the flag and 0x02 clears it.
                m_zlibImages = (r.u8(14) & 1) != 0;
                zlib = m_zlibImages;
            }
            // Transfer compression is enabled only for a colour model that does not inflate zlib
            // itself and whose byte 16 equals 0x40.
            if (isColorModel() && r.u8(16) == 0x40 && !zlib) {
                lprintf(3,
                        "%s(GET_PAD_CAPS_CMD, %d): Enabled compressed image transfers over TCP / Serial line "
                        "(0x%d)\n",
                        "processMessage", len, r.u8(16));
                if (l)
                    l->setImageCompression(1);
            }
        }
        // Bit 0 of byte 15 raises the report size, but never on a USB link.
        if ((r.u8(15) & 1) != 0 && l && l->getProtocolType() != WProtocol::eProtocolUsb) {
            lprintf(3, "%s(GET_PAD_CAPS_CMD, %d): Enable big image chunks over TCP / Serial line (0x%d)\n",
                    "processMessage", len, r.u8(15));
            l->setReportSize(kBigReportSize);
        }
        // The wish to encrypt is read only from a full report, so a minimum-length reply never
        // sets up crypto.
        encryptionWanted = m_bEncrypt.load();
    }
    if (encryptionWanted) {
        lprintf(5, "%s(): encryption requested for model %s\n", "processMessage", name.c_str());
        // Runs outside m_lock; setupCryptoForCaps takes the lock itself and gives names beginning
        // STU-430, STU-530 or STU-540 the shared RSA object, and any other pad a Diffie-Hellman
        // object of its own.
        setupCryptoForCaps();
    }

    // A snapshot under one lock, so the log shows one consistent set of values even if another
    // reply changes them.
    PadProperties p;
    {
        ScopedLock hold(m_lock);
        p.maxX = m_maxX;
        p.maxY = m_maxY;
        p.maxP = m_maxP;
        p.lcdWidth = m_lcdWidth;
        p.lcdHeight = m_lcdHeight;
        p.sampleRate = m_sampleRate;
        p.resolution = m_resolution;
        p.zlibImages = m_zlibImages;
    }
    // The label prefers the pad's own zlib over transfer compression, and reads "Raw" when there
    // is no link.
    const char* images = p.zlibImages ? "Zlib" : (l && l->getImageCompression()) ? "Zlib-Transfer" : "Raw";
    lprintf(4,
            "%s(GET_PAD_CAPS_CMD, %d): Capabilities: MaxX %d, MaxY %d, MaxP %d, LCD %d * %d, [Pad %s]: SampleRate "
            "%d, Resolution %d[DPI], Color Images %s\n",
            "processMessage", len, p.maxX, p.maxY, p.maxP, p.lcdWidth, p.lcdHeight, colourReport ? "yes" : "no",
            p.sampleRate, p.resolution, images);
    return static_cast<int>(r.has(15) ? kCaps.full : kCaps.minimum);
}

// The sample starts after the id byte, and its size follows the id: for example, PENDATA_RAW2_CMD
// passes 8 bytes, those at offsets 1 to 8.
int WQXDevice::decodePenData(const ReportReader& r) {
    const int len = asInt(r.length());
    const uint8_t id = r.u8(0);
    const uint32_t full = pad::reportLengths(id).full;
    uint32_t n = 6;
    const char* name = "PENDATA_RAW_CMD";
    if (id == pad::PENDATA_RAW2_CMD) {
        n = 8;
        name = "PENDATA_RAW2_CMD";
    } else if (id == pad::PENDATA_RAW3_CMD) {
        n = 10;
        name = "PENDATA_RAW3_CMD";
    }
    // The whole report, not just the minimum, must be present, because the sample is read straight
    // from it.
    if (!r.has(full)) {
        if (id == pad::PENDATA_RAW_CMD)
            lprintf(2, "%s(PENDATA_RAW_CMD, %d): VectorData: package too short (%d < 7)\n", "processMessage", len,
                    len);
        else if (id == pad::PENDATA_RAW3_CMD)
            lprintf(2, "%s(PENDATA_RAW3_CMD, %d): VectorData2: package too short (%d < 11)\n", "processMessage",
                    len, len);
        else
            lprintf(2, "%s(PENDATA_RAW2_CMD, %d): package too short (%d < 9)\n", "processMessage", len, len);
        return 0;
    }
    // The lambda captures by reference, which holds because onSamplePath runs it before returning.
    onSamplePath(name, len, [&] { processPacketMessage(r.data() + 1, n); });
    return static_cast<int>(full);
}

// After decryption, the 16-byte block holds the session id in bytes 0 to 3 and two 6-byte samples
// in bytes 4 to 9 and 10 to 15.
int WQXDevice::decodeEncryptedPen(const ReportReader& r) {
    const int len = asInt(r.length());
    const uint8_t id = r.u8(0);
    const uint32_t full = pad::reportLengths(id).full;
    if (!r.has(full)) {
        if (id == pad::PENDATA_ENCRYPTED_CMD)
            lprintf(2, "%s(PENDATA_ENCRYPTED_CMD, %d): VectorData: package too short (%d < %d)\n", "processMessage",
                    len, len, static_cast<int>(full));
        else
            lprintf(2, "%s(PENDATA_ENCRYPTED2_CMD, %d): package too short (%d < %d)\n", "processMessage", len, len,
                    static_cast<int>(full));
        return 0;
    }
    onSamplePath("PENDATA_ENCRYPTED_CMD", len, [&] {
        bool haveCrypto = false;
        {
            ScopedLock hold(m_lock);
            // Only the presence of crypto is read here. The decryption itself takes the lock again
            // in decryptPenBlock, so the object cannot change while it decrypts.
            haveCrypto = m_pCrypt != nullptr;
        }
        const bool encrypt = m_bEncrypt.load();
        uint8_t plain[16] = {};
        // A report that arrives while encryption is off, or before any crypto object exists, is
        // logged and dropped.
        if (!encrypt || !haveCrypto) {
            const void* crypt = nullptr;
            {
                ScopedLock hold(m_lock);
                crypt = m_pCrypt;
            }
            lprintf(2, "%s(PENDATA_ENCRYPTED_CMD, %d): unexpected message, bEncrypt %s, pCrypt %p\n",
                    "processMessage", len, encrypt ? "true" : "false", crypt);
        } else if (decryptPenBlock(r.data() + 1, plain)) {
            const ReportReader p(plain, sizeof plain);
            const uint32_t session = p.le32(0);
            if (session != sessionId()) {
                lprintf(2, "%s(PENDATA_ENCRYPTED_CMD, %d): wrong session ID (%x != %x)\n", "processMessage", len,
                        session, sessionId());
                // The flag is cleared as it is read, so only the first mismatch after it was set
                // sends the event; later ones only log.
                if (m_sessionEvent.exchange(false))
                    notify(kEventDevice, kEventWrongSession);
            } else if (id == pad::PENDATA_ENCRYPTED_CMD) {
                // The first form passes both samples at the 6-byte raw size.
                processPacketMessage(plain + 4, 6);
                processPacketMessage(plain + 10, 6);
            } else {
                // The plain report bytes 17-20 are the two timestamps.
                uint8_t sample[8];
                // Each sample is grown to 8 bytes, the PENDATA_RAW2_CMD size. The second one is
                // plain bytes 10 to 15 followed by report bytes 19 and 20.
                std::memcpy(sample, plain + 4, 6);
                std::memcpy(sample + 6, r.data() + 17, 2);
                processPacketMessage(sample, 8);
                std::memcpy(sample, plain + 10, 6);
                std::memcpy(sample + 6, r.data() + 19, 2);
                processPacketMessage(sample, 8);
            }
        }
    });
    return static_cast<int>(full);
}

// The whole 16-byte block after the id is a single 10-byte sample, with no session id to check.
int WQXDevice::decodeEncryptedPen3(const ReportReader& r) {
    const int len = asInt(r.length());
    if (!r.has(pad::kPenEncryptedLength)) {
        lprintf(2, "%s(PENDATA_ENCRYPTED3_CMD, %d): package too short (%d < %d)\n", "processMessage", len, len,
                static_cast<int>(pad::kPenEncryptedLength));
        return 0;
    }
    onSamplePath("PENDATA_ENCRYPTED3_CMD", len, [&] {
        bool haveCrypto = false;
        bool agreed = false;
        {
            ScopedLock hold(m_lock);
            haveCrypto = m_pCrypt != nullptr;
            // The agreement flag is read under the same lock as the crypto pointer, so the two
            // describe the same moment.
            agreed = m_keyExchanged;
        }
        if (!m_bEncrypt.load() || !haveCrypto) {
            lprintf(1, "%s(): got encrypted packet, but no crypto has been setup\n", "processMessage");
            return;
        }
        // The block carries no session id: only the key of the session that
        // the last capture start agreed may decode it.
        if (!agreed) {
            lprintf(2, "%s(PENDATA_ENCRYPTED3_CMD, %d): no session agreed, sample dropped\n", "processMessage", len);
            return;
        }
        uint8_t plain[16] = {};
        // A failed decryption drops the sample without logging.
        if (decryptPenBlock(r.data() + 1, plain))
            processPacketMessage(plain, 10);
    });
    return 0;
}

int WQXDevice::decodeCrypto(const ReportReader& r) {
    const int len = asInt(r.length());
    // Of the status reply, only bytes 4 to 6 are kept, as three states; bytes 1, 2 and 7 are only
    // logged.
    if (r.u8(0) == pad::GET_ENCR_STATUS_CMD) {
        if (!r.has(8)) {
            lprintf(2, "%s(GET_ENCR_STATUS_CMD, %d): package too short (%d < 8)\n", "processMessage", len, len);
            return 0;
        }
        lprintf(5,
                "%s(GET_ENCR_STATUS_CMD): sym type: %u, asym type: %u, rsa states: %u/%u/%u, prev command result: "
                "%u\n",
                "processMessage", r.u8(1), r.u8(2), r.u8(4), r.u8(5), r.u8(6), r.u8(7));
        ScopedLock hold(m_lock);
        m_encryptionStatus[0] = r.u8(4);
        m_encryptionStatus[1] = r.u8(5);
        m_encryptionStatus[2] = r.u8(6);
        return static_cast<int>(kEncryptionStatus.full);
    }

    // Byte 1 selects the kind. Kind 3 is only logged, kind 4 appends parameters, and any other
    // kind stores nothing but still returns the full length.
    if (!r.has(2)) {
        lprintf(2, "%s(SET_CRYPTO_CMD, %d): package too short (%d < 2)\n", "processMessage", len, len);
        return 0;
    }
    const uint8_t subType = r.u8(1);
    lprintf(5, "%s(SET_CRYPTO_CMD): %u\n", "processMessage", subType);
    if (subType == 3) {
        if (!r.has(12)) {
            lprintf(2, "%s(SET_CRYPTO_CMD, %d): package too short (%d < 12)\n", "processMessage", len, len);
            return 0;
        }
        lprintf(4,
                "%s(SET_CRYPTO_CMD): sym type: %u, asym type: %u, available sym key flags: %u, rsa states: "
                "%u/%u/%u, prev command result: %u, hardware function invalid flags: %u\n",
                "processMessage", r.u8(4), r.u8(5), r.u8(6), r.u8(7), r.u8(8), r.u8(9), r.u8(10), r.u8(11));
    } else if (subType == 4) {
        if (!r.has(4)) {
            lprintf(2, "%s(SET_CRYPTO_CMD, %d): package too short (%d < 4)\n", "processMessage", len, len);
            return 0;
        }
        // Byte 3 counts the parameter bytes that follow from byte 4; a count of 5 needs a report
        // of at least 9 bytes.
        const size_t count = r.u8(3);
        lprintf(5, "%s(SET_CRYPTO_CMD): param length: %u\n", "processMessage", static_cast<unsigned>(count));
        if (!r.has(4 + count)) {
            lprintf(2, "%s(SET_CRYPTO_CMD, %d): param length %u beyond the package\n", "processMessage", len,
                    static_cast<unsigned>(count));
            return 0;
        }
        ScopedLock hold(m_lock);
        // Parameters build up across replies. A chunk that would pass the limit is dropped whole,
        // and the bytes gathered before it are kept.
        if (m_cryptoParameters.size() + count > kCryptoParametersLimit) {
            lprintf(2, "%s(SET_CRYPTO_CMD, %d): too many crypto parameters (%u), dropped\n", "processMessage", len,
                    static_cast<unsigned>(m_cryptoParameters.size() + count));
            return 0;
        }
        // Appended in order of arrival.
        m_cryptoParameters.insert(m_cryptoParameters.end(), r.data() + 4, r.data() + 4 + count);
    }
    return static_cast<int>(kCrypto.full);
}

int WQXDevice::decodeOther(const ReportReader& r) {
    const int len = asInt(r.length());
    const uint8_t id = r.u8(0);
    switch (id) {
    // Takes no bytes and stores nothing; the reply is only logged.
    case pad::RESET_DEVICE_CMD:
        lprintf(4, "%s(RESET_DEVICE_CMD, %d): Reset command\n", "processMessage", len);
        return 0;

    case pad::GET_PAD_UID_CMD: {
        if (!r.has(kUid.minimum)) {
            lprintf(2, "%s(GET_PAD_UID_CMD, %d): UID: package too short (%d < 5)\n", "processMessage", len, len);
            return 0;
        }
        // Little-endian from bytes 1 to 4: 0x78, 0x56, 0x34 and 0x12 give 0x12345678.
        const uint32_t uid = r.le32(1);
        {
            ScopedLock hold(m_lock);
            m_deviceId = uid;
        }
        lprintf(4, "%s(GET_PAD_UID_CMD, %d): UID 0x%x (0x%x, 0x%x, 0x%x, 0x%x)\n", "processMessage", len, uid,
                r.u8(1), r.u8(2), r.u8(3), r.u8(4));
        return static_cast<int>(kUid.full);
    }

    case pad::GET_PAD_UID_CMD2: {
        if (!r.has(kUid2.minimum)) {
            lprintf(2, "%s(GET_PAD_UID_CMD2, %d): UID2: package too short (%d < 11)\n", "processMessage", len, len);
            return 0;
        }
        // One byte longer than the 10 copied, so the zero at the end ends the string for the log.
        char uid2[11] = {};
        std::memcpy(uid2, r.data() + 1, 10);
        {
            ScopedLock hold(m_lock);
            std::memcpy(m_uid2, uid2, sizeof m_uid2);
        }
        lprintf(4, "%s(GET_PAD_UID_CMD2): UID2: %s\n", "processMessage", uid2);
        return static_cast<int>(kUid2.full);
    }

    // Unlike most cases, a short reply here is logged and dumped but still returns the full
    // length, and its reply counter does not move.
    case pad::GET_SCRIBOT_PUBLIC_KEY_CMD:
        if (!r.has(kPadKey.minimum)) {
            lprintf(2, "%s(GET_SCRIBOT_PUBLIC_KEY_CMD, %d): Query pad public key: package too short (%d < %d)\n",
                    "processMessage", len, len, 17);
            logHexDump(3, "WQXDevice::processMessage, Query pad public key: ", r.data(), r.length());
        } else {
            ScopedLock hold(m_lock);
            std::memcpy(m_padPublicKey, r.data() + 1, 16);
            ++m_padKeyReplies;
        }
        return static_cast<int>(kPadKey.full);

    case pad::GET_DH_PRIME_CMD:
        if (!r.has(kDhPrime.minimum)) {
            lprintf(2, "%s(GET_DH_PRIME_CMD, %d): Query DH prime: package too short (%d < %d)\n", "processMessage",
                    len, len, 17);
            logHexDump(3, "WQXDevice::processMessage, Query DH prime: ", r.data(), r.length());
        } else {
            {
                ScopedLock hold(m_lock);
                std::memcpy(m_dhPrime, r.data() + 1, 16);
                ++m_dhPrimeReplies;
            }
            logHexDump(4, "WQXDevice::processMessage, Query DH prime: ", r.data(), kDhPrime.full);
        }
        return static_cast<int>(kDhPrime.full);

    case pad::GET_DH_BASE_CMD:
        if (!r.has(kDhBase.minimum)) {
            lprintf(2, "%s(GET_DH_BASE_CMD, %d): package too short (%d < 3)\n", "processMessage", len, len);
            logHexDump(3, "WQXDevice::processMessage, Query DH base: ", r.data(), r.length());
        } else {
            {
                ScopedLock hold(m_lock);
                // The base is cleared before bytes 1 and 2 go to its start; bytes 0x05 and 0x00
                // leave 05 00 followed by zeros.
                std::memset(m_dhBase, 0, sizeof m_dhBase);
                m_dhBase[0] = r.u8(1);
                m_dhBase[1] = r.u8(2);
            }
            logHexDump(4, "WQXDevice::processMessage, Query DH base: ", r.data(), kDhBase.full);
        }
        return static_cast<int>(kDhBase.full);

    case pad::INK_MODE_CMD: {
        if (!r.has(kInkMode.minimum)) {
            lprintf(2, "%s(INK_MODE_CMD, %d): package too short (%d < 2)\n", "processMessage", len, len);
            return 0;
        }
        // Any non-zero byte counts as mode 1 (0x02 gives 1); the log shows both the raw byte and
        // the result.
        const int mode = r.u8(1) != 0 ? 1 : 0;
        m_inkMode.store(mode);
        lprintf(4, "%s(INK_MODE_CMD, %d): Ink mode: ink mode is %d, %s\n", "processMessage", len, r.u8(1),
                mode ? "true" : "false");
        return static_cast<int>(kInkMode.full);
    }

    case pad::INK_THRESHOLD_CMD:
        if (!r.has(kInkThreshold.minimum)) {
            lprintf(2, "%s(INK_THRESHOLD_CMD, %d): package too short (%d < 5)\n", "processMessage", len, len);
            return 0;
        }
        // The on and off thresholds are little-endian at bytes 1 and 3 and are only logged, never
        // stored.
        lprintf(4, "%s(INK_THRESHOLD_CMD, %d): Ink Threshold: ink on %d, off %d\n", "processMessage", len, r.le16(1),
                r.le16(3));
        return static_cast<int>(kInkThreshold.full);

    case pad::GET_PENCOLOR_CMD: {
        if (!r.has(kPenColour.minimum)) {
            lprintf(2, "%s(GET_PENCOLOR_CMD, %d): package too short (%d < 4)\n", "processMessage", len, len);
            return 0;
        }
        // A little-endian RGB565 value from bytes 1 and 2, widened by the pad helper; the
        // thickness is byte 3, stored as is.
        const uint32_t colour = pad::rgb565ToRgb888(r.le16(1));
        {
            ScopedLock hold(m_lock);
            m_penColor = colour;
            m_penThickness = r.u8(3);
        }
        lprintf(4, "%s(GET_PENCOLOR_CMD, %d): Pen ForegroundColor 0x%x, Thickness %d\n", "processMessage", len,
                colour, r.u8(3));
        return static_cast<int>(kPenColour.full);
    }

    case pad::GET_BACKGROUND_CMD: {
        if (!r.has(kBackground.minimum)) {
            lprintf(2, "%s(GET_BACKGROUND_CMD, %d): package too short (%d < 3)\n", "processMessage", len, len);
            return 0;
        }
        const uint32_t colour = pad::rgb565ToRgb888(r.le16(1));
        {
            ScopedLock hold(m_lock);
            m_backgroundColor = colour;
        }
        lprintf(4, "%s(GET_BACKGROUND_CMD, %d): BackgroundColor 0x%x\n", "processMessage", len, colour);
        return static_cast<int>(kBackground.full);
    }

    case pad::GET_CLIPRECT_CMD: {
        if (!r.has(kClipRect.minimum)) {
            lprintf(2, "%s(GET_CLIPRECT_CMD, %d): package too short (%d < 9)\n", "processMessage", len, len);
            return 0;
        }
        // Each corner is a little-endian 16-bit value, so 0 to 65535, which fits int32 without
        // change.
        const long left = r.le16(1), top = r.le16(3), right = r.le16(5), bottom = r.le16(7);
        {
            ScopedLock hold(m_lock);
            m_clipRect[0] = static_cast<int32_t>(left);
            m_clipRect[1] = static_cast<int32_t>(top);
            m_clipRect[2] = static_cast<int32_t>(right);
            m_clipRect[3] = static_cast<int32_t>(bottom);
        }
        lprintf(4, "%s(GET_CLIPRECT_CMD, %d): Clipping Rect left %ld, top %ld, right %ld, bottom %ld\n",
                "processMessage", len, left, top, right, bottom);
        return static_cast<int>(kClipRect.full);
    }

    case pad::GET_BRIGHTNESS_CMD: {
        if (!r.has(kBrightness.minimum)) {
            lprintf(2, "%s(GET_BRIGHTNESS_CMD, %d): package too short (%d < 3)\n", "processMessage", len, len);
            return 0;
        }
        // Stored as read; nothing holds it to the 0 to 3 range named in the log.
        const int brightness = r.le16(1);
        {
            ScopedLock hold(m_lock);
            m_brightness = brightness;
        }
        lprintf(4, "%s(GET_BRIGHTNESS_CMD, %d): Brightness [min 0 .. max 3] %d\n", "processMessage", len,
                brightness);
        return static_cast<int>(kBrightness.full);
    }

    case pad::GET_TIMEVECTORS_CMD: {
        if (!r.has(kTimeVectors.minimum)) {
            lprintf(2, "%s(GET_TIMEVECTORS_CMD, %d): package too short (%d < 2)\n", "processMessage", len, len);
            return 0;
        }
        {
            ScopedLock hold(m_lock);
            m_penDataFormat = r.u8(1);
        }
        lprintf(4, "%s(GET_TIMEVECTORS_CMD, %d): Send format %u\n", "processMessage", len, r.u8(1));
        return static_cast<int>(kTimeVectors.full);
    }

    // processMessage turns away empty messages, so the length is at least 1 and length() - 1
    // cannot wrap. The case returns 2 whatever the length.
    case pad::RESULT_CODE_CMD:
        logHexDump(4, "WQXDevice::processMessage(): Resultcode: ", r.data() + 1, static_cast<uint32_t>(r.length() - 1));
        return 2;

    default:
        // An unknown id takes the whole message, so a link that steps by the result moves past it.
        logHexDump(2, "WQXDevice::processMessage, unknown message type: ", r.data(), static_cast<uint32_t>(r.length()));
        return len;
    }
}

// Samples are dropped while no capture runs and when decodeSample rejects the bytes; a sample that
// passes the order check below goes to the sink.
void WQXDevice::processPacketMessage(const uint8_t* bytes, uint32_t n) {
    if (!m_capturing.load())
        return;
    pad::PenSample sample;
    bool hasSequence = false;
    if (!pad::decodeSample(bytes, n, sample, hasSequence))
        return;
    {
        ScopedLock hold(m_lock);
        // A form without its own sequence takes the running count; after five samples the next one
        // gets sequence 5.
        if (!hasSequence)
            sample.sequence = m_sampleCount;
        // A sample with sequence 0 always passes and resets the last seen value to 0. Otherwise it
        // must be above the last: after 10, a sample numbered 10 is discarded.
        if (sample.sequence <= m_lastSequence && sample.sequence != 0) {
            lprintf(2, "%s(): discarding old sample with sequence number %u, last seen: %u\n",
                    "processPacketMessage", sample.sequence, m_lastSequence);
            return;
        }
        m_lastSequence = sample.sequence;
        ++m_sampleCount;
    }
    // The sink is loaded once and called after m_lock is released; an exception from it is logged
    // and goes no further.
    if (SampleSink* sink = m_pSink.load()) {
        try {
            sink->penSample(&sample);
        } catch (...) {
            lprintf(1, "%s(): caught exception\n", "processPacketMessage");
        }
    }
}
