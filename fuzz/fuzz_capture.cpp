// Encrypted capture over an in-process pad, fed what a pad may send: its Diffie-Hellman
// values during the key exchange, then reports of any kind, the encrypted ones carrying blocks
// that decrypt to whatever the input says. Whatever arrives, the exchange ends, the decoder
// takes no more than it was given and leaves no reply awaited, only well-formed samples reach
// the sink, the wrong-session event comes at most once per start, and a block encrypted with
// the agreed key decrypts to the sample it holds.
//
// Input: byte 0 holds flags: bit 0, the pad's prime (16 bytes), base (2) and public key (16)
// follow and replace its own; bit 1, encrypted blocks carry this process's session id. Then
// reports, each a length byte and that many bytes; reports 0x10, 0x31 and 0x33 of 17 bytes or
// more have bytes 1 to 16 encrypted with the pad's session key first.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/PadConfig.h"
#include "device/SampleSink.h"
#include "device/WCrypt.h"
#include "device/WProtocol.h"
#include "device/WQXDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;

void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

// A monochrome pad that agrees its key by Diffie-Hellman, answering on the caller's thread.
// Its own side of the exchange is a second WCrypt::DiffieHellman.
class ScriptedPad : public WProtocol {
public:
    ScriptedPad(WProtocolListener* listener, const std::optional<Bytes>& dhValues) : m_listener(listener) {
        std::memcpy(m_prime, WCrypt::DiffieHellman::DefaultModulus, 16);
        if (dhValues) {
            std::memcpy(m_prime, dhValues->data(), 16);
            m_base[0] = (*dhValues)[16];
            m_base[1] = (*dhValues)[17];
            m_padKey = Bytes(dhValues->begin() + 18, dhValues->begin() + 34);
        }
    }

    void start() override {}
    bool isOpen() override { return true; }
    void flushQueue() override {}
    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override {
        if (data == nullptr || length == 0)
            return;
        const bool read = data[0] == 0x80 || (flags & WQXTransmitMessage::IsGetFeature) != 0;
        if (read) {
            const uint8_t id = data[0] == 0x80 ? (length > 1 ? data[1] : 0) : data[0];
            const std::optional<Bytes> reply = answer(id);
            if (reply)
                m_listener->processMessage(reply->data(), static_cast<uint32_t>(reply->size()));
            return;
        }
        written(data, length);
        m_listener->messageConfirmed(data, length);
    }
    int getProtocolType() override { return eProtocolUsb; }
    int getDeviceName(std::string& out) override {
        out = "dev_bus_001_00b";
        return 0;
    }
    uint32_t getQueueSize() override { return 0; }

    bool hasSessionKey() const { return m_session; }
    bool encrypt(const uint8_t* in, uint8_t* out) { return m_session && m_dh.encryptBlock(in, out); }

private:
    std::optional<Bytes> answer(uint8_t id) {
        switch (id) {
        case 0x03:
            return Bytes{0x03, m_state, 0, 0};
        case 0x08: {
            Bytes r{0x08, 'S', 'T', 'U', '-', '3', '0', '0', 0, 0, 1, 0};
            return r;
        }
        case 0x09:
            return Bytes{0x09, 0x0B, 0xB8, 0x02, 0xF8, 0x01, 0xFF, 0x01, 0x8C, 0x00, 0x64, 200, 0x09, 0xEC, 0, 0, 0};
        case 0x0A:
            return Bytes{0x0A, 1, 2, 3, 4};
        case 0x1A: {
            Bytes r{0x1A};
            r.insert(r.end(), m_prime, m_prime + 16);
            return r;
        }
        case 0x1B:
            return Bytes{0x1B, m_base[0], m_base[1]};
        case 0x14: {
            Bytes r{0x14};
            if (m_padKey)
                r.insert(r.end(), m_padKey->begin(), m_padKey->end());
            else
                r.insert(r.end(), m_ownKey, m_ownKey + 16);
            return r;
        }
        default:
            return std::nullopt;
        }
    }

    void written(const uint8_t* data, uint32_t length) {
        switch (data[0]) {
        case 0x13:
            // A new key pair for each exchange; the pad's public key is asked for afterwards.
            if (length >= 17 && !m_padKey) {
                uint8_t generator[16] = {m_base[0], m_base[1]};
                unsigned long code = 0;
                m_session = m_dh.setParams(m_prime, generator) && m_dh.generateKey(m_ownKey, code, nullptr) &&
                            m_dh.computeKey(data + 1, code, nullptr);
            }
            break;
        case 0x15:
            m_state = 2;
            break;
        case 0x04:
        case 0x16:
            m_state = 0;
            break;
        default:
            break;
        }
    }

    WProtocolListener* const m_listener;
    uint8_t m_prime[16] = {};
    uint8_t m_base[2] = {0x07, 0x00};
    std::optional<Bytes> m_padKey;
    WCrypt::DiffieHellman m_dh;
    uint8_t m_ownKey[16] = {};
    bool m_session = false;
    uint8_t m_state = 0;
};

class CheckingSink : public SampleSink {
public:
    void penSample(const pad::PenSample* s) override {
        require(s->tag == -1 && s->reserved == 0 && s->state >= 0 && s->state <= 7);
        require(s->pressure >= 0 && s->pressure <= 0xFFF && s->x >= 0 && s->x <= 0xFFFF && s->y >= 0 &&
                s->y <= 0xFFFF);
        ++samples;
    }
    void deviceEvent(int32_t event, int32_t value) override {
        if (event == WQXDevice::kEventDevice && value == WQXDevice::kEventWrongSession)
            ++wrongSession;
    }
    size_t samples = 0;
    int wrongSession = 0;
};

class FuzzDevice : public WQXDevice {
public:
    using WQXDevice::setCapturing;
    using WQXDevice::WQXDevice;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    size_t at = 1;
    std::optional<Bytes> dhValues;
    if (flags & 1) {
        if (size < at + 34)
            return 0;
        dhValues = Bytes(data + at, data + at + 34);
        at += 34;
    }
    const bool stampSession = (flags & 2) != 0;
    const uint32_t session = static_cast<uint32_t>(getpid());

    CheckingSink sink;
    ScriptedPad* pad = nullptr;
    static const PadConfig config("EncryptData = 1\nScribotTimeout = 1\nCalcKeyTime = 1\n", nullptr, nullptr);
    FuzzDevice device(
        [&](WProtocolListener* listener, const std::string&) {
            auto made = std::make_unique<ScriptedPad>(listener, dhValues);
            pad = made.get();
            return made;
        },
        -1, config, 3, &sink);
    require(device.isValid() && device.hasCrypto());

    // The exchange itself (a start would also reset the pad after a failure, which only costs
    // time here).
    const int exchange = device.doAcquireEnc({});
    require(exchange == 0 || exchange == -3);
    if (!dhValues)
        require(exchange == 0 && pad->hasSessionKey());
    const bool encrypted = exchange == 0 && pad->hasSessionKey();
    if (exchange == 0)
        device.setCapturing(true);

    // While only reports that number their samples by the count came, every sample is new.
    bool countedOnly = true;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        Bytes report(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        const uint8_t id = length > 0 ? report[0] : 0;
        bool expectSample = false;
        if ((id == 0x10 || id == 0x31 || id == 0x33) && length >= 17) {
            uint8_t plain[16];
            std::memcpy(plain, report.data() + 1, 16);
            if (stampSession && id != 0x33)
                for (int i = 0; i < 4; ++i)
                    plain[i] = static_cast<uint8_t>(session >> (8 * i));
            if (encrypted && pad->encrypt(plain, report.data() + 1))
                expectSample = id == 0x10 && stampSession && (plain[4] & 0x80) != 0 && countedOnly;
        }
        if (length > 0 && !pad::isPenDataId(id))
            device.addPendingMessage(id);
        const size_t before = sink.samples;
        const int taken =
            device.processMessage(report.empty() ? nullptr : report.data(), static_cast<uint32_t>(length));
        require(taken >= 0 && static_cast<size_t>(taken) <= length);
        if (length > 0 && !pad::isPenDataId(id))
            require(device.pendingCount(id) == 0);
        if (expectSample)
            require(sink.samples > before);
        countedOnly = countedOnly && (id == 0x10 || id == 0x31);
    }
    require(sink.wrongSession <= 1);
    require(device.getProperties().sampleCount == sink.samples);
    return 0;
}
