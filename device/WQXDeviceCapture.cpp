// Capture start and the key exchanges that agree the session key for the
// pad's encrypted pen data: Diffie-Hellman with the device's own object, or
// RSA with the process-wide key pair (the pad sends a session key encrypted
// to the host's public key).
//
// Everything here runs on the caller's thread; the pad's replies are counted
// down on the link's receiving thread. Every wait on the pad is bounded: a
// silent pad costs reply time-outs, a pad stuck "calculating" at most the
// configured limit (kKeyCalculationLimitMs without one). No key material goes
// to the log: only public values, lengths and times.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <random>
#include <string>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"
#include "device/WCrypt.h"
#include "device/WQXDevice.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

using ScopedLock = quorb::CriticalSection::Lock;

namespace {

// SET_CRYPTO_CMD: id, type, sub-type, chunk length (or chunk number), data.
constexpr uint32_t kCryptoReportLength = 68;
constexpr uint32_t kCryptoHeader = 4;
constexpr uint32_t kCryptoChunk = 64;
constexpr uint8_t kCryptoEncryptionType = 0x01;
constexpr uint8_t kCryptoPublicKey = 0x02;  // sub-type 0: exponent e, 1: modulus n
constexpr uint8_t kCryptoSelectChunk = 0x04;
constexpr uint8_t kCryptoGenerateKey = 0x05;
constexpr uint8_t kCryptoParameters = 0x04;  // sub-type of the crypto-parameters read

// Encryption status byte while no status reply has arrived.
constexpr uint8_t kNoStatus = 250;
// The RSA status wait: how long a silent pad is given before it is asked, and
// the most it is given in all.
constexpr uint64_t kStatusPollMs = 500;
constexpr uint64_t kStatusWaitCapMs = 5000;
// The RSA session key arrives as 256 bytes of cipher text.
constexpr size_t kCipherTextBytes = 256;

constexpr uint32_t kKeyStatePollMs = 40;
constexpr int kRawImageAttempts = 3;

unsigned long msSince(uint64_t start) {
    return static_cast<unsigned long>(elapsedMs(start));
}

uint32_t sessionId() {
    return static_cast<uint32_t>(getpid());
}

bool allZero(const uint8_t* bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

// --- Helpers ---------------------------------------------------------------------------

int WQXDevice::freshPadState() {
    uint32_t before = 0;
    {
        ScopedLock hold(m_lock);
        before = m_statusReplies;
    }
    const uint32_t state = queryPadState();
    ScopedLock hold(m_lock);
    return m_statusReplies != before ? static_cast<int>(state) : -1;
}

uint32_t WQXDevice::waitWhileCalculating(int32_t limitMs) {
    const uint64_t start = currentTickMs();
    const uint64_t limit = limitMs > 0 ? static_cast<uint64_t>(limitMs) : kKeyCalculationLimitMs;
    for (;;) {
        const uint32_t state = queryPadState();
        if (state != pad::ePadCalculating || elapsedMs(start) >= limit)
            return state;
        quorb::Thread::sleep(kKeyStatePollMs);
    }
}

void WQXDevice::markNoEncryptionStatus() {
    ScopedLock hold(m_lock);
    std::fill(m_encryptionStatus, m_encryptionStatus + 3, kNoStatus);
}

void WQXDevice::sendCryptoReport(const uint8_t* report, uint32_t flags) {
    if (WProtocol* l = link())
        l->sendMessage(report, kCryptoReportLength, flags);
}

void WQXDevice::devSetCrypto(uint8_t type, uint8_t subType, const uint8_t* data, uint32_t length) {
    if (data == nullptr || link() == nullptr)
        return;
    // Zeroed once: after a short last chunk the bytes behind it still hold
    // the previous chunk's data, as the pad has always been sent.
    uint8_t report[kCryptoReportLength] = {pad::SET_CRYPTO_CMD, type, subType};
    for (uint32_t offset = 0; offset < length; offset += kCryptoChunk) {
        const uint32_t chunk = std::min(kCryptoChunk, length - offset);
        addPendingMessage(pad::SET_CRYPTO_CMD);
        report[3] = static_cast<uint8_t>(chunk);
        std::memcpy(report + kCryptoHeader, data + offset, chunk);
        lprintf(5, "%s(%u, %u, %u)\n", "devSetCrypto", type, subType, chunk);
        sendCryptoReport(report, WQXTransmitMessage::WaitForAnswer);
    }
}

// --- RSA ---------------------------------------------------------------------------------

int WQXDevice::performRSA(const Bytes& image) {
    static const char* const fn = "performRSA";
    WCrypt::RSAOaep* rsa = rsaCrypto();
    WProtocol* l = link();
    if (rsa == nullptr || l == nullptr) {
        lprintf(2, "%s(): no RSA crypto object or no link\n", fn);
        return -1;
    }

    l->beginSequence();
    bool exchanged = false;
    {
        ScopedLock hold(m_lock);
        exchanged = m_keyExchanged;
    }
    if (!exchanged) {
        // The pad keeps the host's public key: it goes once per pad.
        lprintf(5, "%s(): setting encryption type\n", fn);
        addPendingMessage(pad::SET_CRYPTO_CMD);
        const uint8_t encryptionType[kCryptoReportLength] = {pad::SET_CRYPTO_CMD, kCryptoEncryptionType, 0x02, 0x82};
        sendCryptoReport(encryptionType, 0);

        rsa->setConfig(m_config);
        rsa->ensureKeyReady(true);
        std::vector<uint8_t> e, n;
        if (!rsa->getPublicKey(e, n)) {
            lprintf(1, "%s(): no RSA key\n", fn);
            if (WProtocol* now = link())
                now->endSequence();
            return -1;
        }
        lprintf(5, "%s(): setting parameter e\n", fn);
        devSetCrypto(kCryptoPublicKey, 0, e.data(), static_cast<uint32_t>(e.size()));
        lprintf(5, "%s(): setting parameter n\n", fn);
        devSetCrypto(kCryptoPublicKey, 1, n.data(), static_cast<uint32_t>(n.size()));
    }

    lprintf(5, "%s(): init symkey generation\n", fn);
    const uint64_t start = currentTickMs();
    addPendingMessage(pad::SET_CRYPTO_CMD);
    addPendingMessage(pad::GET_ENCR_STATUS_CMD);
    // Marked before the request, never between a request and its wait: a
    // reply that comes back at once (USB) must not be wiped out.
    markNoEncryptionStatus();
    if (WProtocol* now = link())
        now->endSequence();
    const uint8_t generateKey[kCryptoReportLength] = {pad::SET_CRYPTO_CMD, kCryptoGenerateKey};
    sendCryptoReport(generateKey, 0);

    // The pad answers the status once the session key is ready; until then
    // it is given time and then asked, a bounded number of times.
    uint64_t polls = 0;
    uint64_t pollTime = currentTickMs();
    const int32_t timeout = m_replyTimeout.load();
    const uint64_t budget =
        timeout > 0 ? std::min<uint64_t>(10 * static_cast<uint64_t>(timeout), kStatusWaitCapMs) : kStatusWaitCapMs;
    lprintf(5, "%s(): waiting for symkey\n", fn);
    for (;;) {
        waitMessage(pad::GET_ENCR_STATUS_CMD);
        uint8_t status[3];
        {
            ScopedLock hold(m_lock);
            std::copy(m_encryptionStatus, m_encryptionStatus + 3, status);
        }
        if (allZero(status, 3))
            break;
        if (std::none_of(status, status + 3, [](uint8_t b) { return b == kNoStatus; })) {
            lprintf(1, "%s(): device reported RSA parameter error: %u/%u/%u\n", fn, status[1], status[0], status[2]);
            return -1;
        }
        if (elapsedMs(pollTime) <= kStatusPollMs) {
            addPendingMessage(pad::GET_ENCR_STATUS_CMD);
            continue;
        }
        if (polls * kStatusPollMs >= budget) {
            lprintf(1, "%s(): key generation timeout, aborting\n", fn);
            return -1;
        }
        lprintf(5, "%s(): requesting symkey generation status\n", fn);
        markNoEncryptionStatus();
        addPendingMessage(pad::GET_ENCR_STATUS_CMD);
        const uint8_t statusRequest[kCryptoReportLength] = {pad::GET_ENCR_STATUS_CMD};
        sendCryptoReport(statusRequest, WQXTransmitMessage::IsGetFeature);
        pollTime = currentTickMs();
        ++polls;
    }
    lprintf(5, "%s(): symkey generation took %lu ms\n", fn, msSince(start));

    {
        ScopedLock hold(m_lock);
        m_cryptoParameters.clear();
    }
    lprintf(5, "%s(): retrieving sym key\n", fn);
    size_t have = 0;
    for (uint32_t chunk = 0; have < kCipherTextBytes; ++chunk) {
        if (chunk >= kSessionKeyChunkLimit) {
            lprintf(2, "%s(): retrieving sym key: %d bytes after %d chunks, giving up\n", fn, static_cast<int>(have),
                    static_cast<int>(chunk));
            return -1;
        }
        lprintf(5, "%s(): retrieving sym key: selecting chunk #%d\n", fn, static_cast<int>(chunk));
        addPendingMessage(pad::SET_CRYPTO_CMD);
        const uint8_t select[kCryptoReportLength] = {pad::SET_CRYPTO_CMD, kCryptoSelectChunk, 0x02,
                                                     static_cast<uint8_t>(chunk)};
        sendCryptoReport(select, 0);
        lprintf(5, "%s(): retrieving sym key: retrieving chunk #%d\n", fn, static_cast<int>(chunk));
        addPendingMessage(pad::SET_CRYPTO_CMD);
        const uint8_t read[kCryptoReportLength] = {pad::READ_REQUEST, pad::SET_CRYPTO_CMD, kCryptoParameters};
        sendCryptoReport(read, WQXTransmitMessage::IsGetFeature);
        lprintf(5, "%s(): retrieving sym key: waiting\n", fn);
        waitMessage(pad::SET_CRYPTO_CMD);
        ScopedLock hold(m_lock);
        have = m_cryptoParameters.size();
    }

    std::string cipherText;
    {
        ScopedLock hold(m_lock);
        cipherText.assign(m_cryptoParameters.begin(), m_cryptoParameters.end());
    }
    lprintf(5, "%s(): retrieved sym key, size of cipher text length: %d\n", fn, static_cast<int>(cipherText.size()));
    if (rsa->calculateSharedKey(cipherText) != 0)
        return -1;

    devBackgroundImage(image, true);
    devSetCapture(true);
    return 0;
}

// --- Diffie-Hellman ------------------------------------------------------------------------

int WQXDevice::performDH(const Bytes& image) {
    static const char* const fn = "performDH";
    const uint64_t start = currentTickMs();
    WCrypt::DiffieHellman* dh = dhCrypto();
    if (dh == nullptr) {
        lprintf(2, "%s(): no Diffie-Hellman crypto object\n", fn);
        return -1;
    }
    dh->reset();
    lprintf(4, "%s(): skipped Key creation\n", fn);

    uint32_t primesBefore = 0;
    {
        ScopedLock hold(m_lock);
        primesBefore = m_dhPrimeReplies;
    }
    requestDhBase();
    requestDhPrime();
    waitMessage(pad::GET_DH_PRIME_CMD);
    uint8_t prime[16], base[16];
    bool primeArrived = false;
    {
        ScopedLock hold(m_lock);
        std::memcpy(prime, m_dhPrime, sizeof prime);
        std::memcpy(base, m_dhBase, sizeof base);
        primeArrived = m_dhPrimeReplies != primesBefore;
    }
    // Without an answer the prime is an earlier one (or zero, which would
    // read as "no encryption"): nothing to agree on.
    if (!primeArrived) {
        lprintf(2, "%s(): no DH prime from the pad after %lu msecs\n", fn, msSince(start));
        return -1;
    }

    if (allZero(prime, sizeof prime)) {
        lprintf(2, "%s(): waited %lu msecs for Prime key, encryption is not supported\n", fn, msSince(start));
        if (devBackgroundImage(image, false) < 0)
            doErrorReset();
        else
            notify(kEventDevice, kEventNoEncryption);
        return 0;
    }

    dh->setParams(prime, base);
    uint8_t hostKey[16] = {};
    unsigned long code = 0;
    char text[WCrypt::ErrorTextSize] = {};
    if (!dh->generateKey(hostKey, code, text)) {
        lprintf(2, "%s(): cannot generate host key, %lu, %s, %lu msecs\n", fn, code, text, msSince(start));
        return -2;
    }
    devSetHostPublicKey(hostKey);
    const uint64_t keySent = currentTickMs();

    int32_t calcKeyTime = 0;
    {
        ScopedLock hold(m_lock);
        calcKeyTime = m_calcKeyTime;
    }
    if (waitWhileCalculating(calcKeyTime) == pad::ePadCalculating) {
        lprintf(2, "%s(): Key calculation timed out, waited %lu msecs, try reset\n", fn, msSince(keySent));
        doErrorReset();
        return -1;
    }
    lprintf(4, "%s(): waited %lu msecs for Key calculation\n", fn, msSince(keySent));

    uint32_t keysBefore = 0;
    {
        ScopedLock hold(m_lock);
        keysBefore = m_padKeyReplies;
    }
    requestPadPublicKey();
    waitMessage(pad::GET_SCRIBOT_PUBLIC_KEY_CMD);
    uint8_t padKey[16];
    bool keyArrived = false;
    {
        ScopedLock hold(m_lock);
        std::memcpy(padKey, m_padPublicKey, sizeof padKey);
        keyArrived = m_padKeyReplies != keysBefore;
    }
    // An earlier exchange's key would agree on a key the pad does not have.
    if (!keyArrived) {
        lprintf(2, "%s(): no public key from the pad after %lu msecs\n", fn, msSince(start));
        return -1;
    }
    if (!dh->computeKey(padKey, code, text)) {
        lprintf(2, "%s(): cannot calculate shared key, %lu, %s, %lu msecs\n", fn, code, text, msSince(start));
        return -1;
    }

    const int shown = devBackgroundImage(image, false);
    if (shown < 0) {
        doErrorReset();
        return shown;
    }
    devSetCapture(true);
    return 0;
}

bool WQXDevice::createBaseNumber() {
    static const char* const fn = "createBaseNumber";
    {
        ScopedLock hold(m_lock);
        if (!m_newBase)
            return true;
        m_newBase = false;
    }
    // An odd base of 3 to 1023; it is public, so any generator serves.
    static thread_local std::minstd_rand draw(std::random_device{}());
    int b = 0;
    do {
        b = static_cast<int>(draw() % 1024);
    } while (b < 2);
    if (b % 2 == 0)
        b += 1;
    const uint8_t base[2] = {static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b & 0xFF)};
    int32_t createKeyTime = 0;
    {
        ScopedLock hold(m_lock);
        std::memset(m_dhBase, 0, sizeof m_dhBase);
        m_dhBase[0] = base[0];
        m_dhBase[1] = base[1];
        createKeyTime = m_createKeyTime;
    }
    lprintf(4, "%s(): new DH Base %d\n", fn, b);

    const uint64_t sent = currentTickMs();
    devSetDhBase(base);
    if (waitWhileCalculating(createKeyTime) != pad::ePadCalculating)
        return true;
    lprintf(2, "%s(): Cannot create base key, timeout after %lu msec \n", fn, msSince(sent));
    return false;
}

// --- Capture start -----------------------------------------------------------------------------

int WQXDevice::doAcquireEnc(const Bytes& image) {
    static const char* const fn = "doAcquireEnc";
    const uint64_t start = currentTickMs();
    // The object comes with the capabilities; without it there is no
    // exchange to run and nothing to decrypt with.
    if (!hasCrypto()) {
        lprintf(2, "%s(): no crypto object for this pad, encrypted capture is not possible\n", fn);
        return -3;
    }
    const bool rsa = cryptoIsRsa();

    int exchange = -1;
    for (uint32_t attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        int state = awaitImageReady();
        if (state == -1)
            state = static_cast<int>(queryPadState());
        if (state != pad::ePadReady) {
            lprintf(2, "%s(): wrong state - %s\n", fn, pad::padStateName(state));
            exchange = -1;
            doErrorReset();
            continue;
        }
        if (rsa) {
            exchange = performRSA(image);
            break;
        }
        exchange = performDH(image);
        if (exchange == 0)
            break;
    }

    // A failed exchange never counts as an encrypted start, whatever state
    // the pad reports; nor does a state the pad did not answer with.
    const int state = freshPadState();
    if (exchange == 0 && state == pad::ePadCapturing) {
        lprintf(3, "%s(): entered Capture state, transmitting vector data encrypted, %lu msecs, session %x\n", fn,
                msSince(start), sessionId());
        {
            ScopedLock hold(m_lock);
            m_keyExchanged = true;
        }
        m_sessionEvent.store(true);
        return 0;
    }
    lprintf(2, "%s(): cannot enter Capture state, current state %s, %lu msecs\n", fn, pad::padStateName(state),
            msSince(start));
    ScopedLock hold(m_lock);
    m_keyExchanged = false;
    return -3;
}

int WQXDevice::startAcquire(const Bytes& image) {
    static const char* const fn = "startAcquire";
    WProtocol* l = link();
    if (l == nullptr || !l->isOpen()) {
        lprintf(2, "%s(): no open link to the pad, capture not started\n", fn);
        return -1;
    }

    // Exclusive with sample decoding and with other starts and stops; two
    // callers never wait for each other (see acquireBusy).
    acquireBusy();
    struct Release {
        WQXDevice* device;
        ~Release() { device->releaseBusy(); }
    } release{this};

    int result = -1;
    try {
        m_sessionEvent.store(false);
        const bool inkWasOn = m_inkMode.load() != 0;
        if (inkWasOn)
            devSetInkMode(false);

        if (m_bEncrypt.load()) {
            result = doAcquireEnc(image);
            if (result < 0) {
                lprintf(3, "%s(): did not enter Capture state: could not establish encrypted transfer\n", fn);
                doErrorReset();
                notify(kEventDevice, kEventNoEncryptedTransfer);
            }
        } else {
            for (int attempt = 0; attempt < kRawImageAttempts; ++attempt) {
                if (devBackgroundImage(image, true) >= 0)
                    break;
                doErrorReset();
            }
            lprintf(3, "%s(): entered Capture state, transmitting vector data raw\n", fn);
            result = 0;
        }

        if (result == 0 && inkWasOn)
            devSetInkMode(true);
        // Set while the start still holds the sample path, so that a stop
        // waiting for it cannot be undone afterwards.
        if (result == 0)
            m_capturing.store(true);
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", fn);
        result = -1;
    }
    return result;
}
