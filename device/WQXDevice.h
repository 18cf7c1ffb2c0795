// One signature pad as the rest of the system sees it.
//
// The device owns exactly one link (USB HID, serial line or TCP), listens to
// it for the pad's reports, keeps what it learnt about the pad, counts the
// replies it still awaits, decodes pen samples for an optional SampleSink and
// writes the pad's settings.
//
// Threads: the owner constructs, drives and deletes the device. The link's
// receiving thread calls the listener slots (processMessage, messageConfirmed,
// getTimeout, getStatus, eventReceived) at any time after the link started;
// the sink is called on that thread. The device lock guards the pending-reply
// table and the decoded pad properties; the busy counter keeps sample decoding
// and capture start/stop apart.
//
// Every wait on the pad is bounded, so a silent or unplugged pad costs time
// but never hangs the owner.
//
// The link is live from the constructor on: a derived class must expect the
// listener slots to be called before its own constructor has finished and
// after its own destructor has run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/LockedCounter.h"
#include "device/PadConfig.h"
#include "device/PadReports.h"
#include "device/SampleSink.h"
#include "device/WProtocol.h"
#include "device/WProtocolListener.h"
#include "quorb/CriticalSection.h"

namespace WCrypt {
class Algo;
class DiffieHellman;
class RSAOaep;
}
class UsbDeviceMap;

class WQXDevice : public WProtocolListener {
public:
    // Makes the device's link with `listener` as its listener. `usbName` is
    // the USB device name to open ("" for the first matching pad); a factory
    // for another kind of link may ignore it.
    using LinkFactory =
        std::function<std::unique_ptr<WProtocol>(WProtocolListener* listener, const std::string& usbName)>;

    enum ModelCode : int32_t {
        eModelUnknown = 0,
        eModelStu300 = 1,
        eModelStu430 = 2,
        eModelStu500 = 3,
        eModelStu520 = 4,
        eModelStu530 = 5,
        eModelStu540 = 6,
    };

    enum ConnectionType { eConnectionUnknown = 0, eConnectionSerial = 1, eConnectionUsb = 2, eConnectionTcp = 3 };

    // Events raised through notify: (kEventDevice, one of the values).
    static constexpr int32_t kEventDevice = 1024;
    static constexpr int32_t kEventNoEncryption = -5;          // the pad has no encryption
    static constexpr int32_t kEventWrongState = -8;            // not ready for a background image
    static constexpr int32_t kEventNoEncryptedTransfer = -11;  // encrypted capture could not start
    static constexpr int32_t kEventImageFailed = -20;          // an image could not be prepared
    static constexpr int32_t kEventWrongSession = -24;

    static constexpr int32_t kDefaultReplyTimeoutMs = 200;
    // Longest wait for the pad to report "ready" before a display command.
    static constexpr uint32_t kReadyWaitLimitMs = 5000;
    // Longest wait for a queued link to drain when the device goes.
    static constexpr uint32_t kDrainLimitMs = 5000;
    // Crypto parameters beyond this are dropped (a session key needs 256).
    static constexpr size_t kCryptoParametersLimit = 4096;
    // Capabilities value that asks for big image chunks (Serial/TCP).
    static constexpr uint32_t kBigReportSize = 7087;
    // Longest wait for a pad that reports "calculating" when CreateKeyTime or
    // CalcKeyTime is 0 (no limit of their own).
    static constexpr uint32_t kKeyCalculationLimitMs = 20000;
    // Encrypted starts tried before capture start gives up.
    static constexpr uint32_t kAcquireAttempts = 5;
    // Chunk requests for the RSA session key (256 bytes take 4).
    static constexpr uint32_t kSessionKeyChunkLimit = 16;
    // The reply time-out grows while an image goes out, by at most this much.
    static constexpr uint32_t kImageTimeoutRaiseLimitMs = 120000;

    using Bytes = std::vector<uint8_t>;

    // What the device knows about the pad, copied under the device lock.
    struct PadProperties {
        std::string name;
        int32_t model = eModelUnknown;
        uint32_t firmwareVersion = 0;  // major in bits 8-15, minor in bits 0-7
        int32_t inkMode = -1;          // -1 unknown, 0 off, 1 on
        int32_t maxX = 0, maxY = 0, maxP = 0;
        int32_t lcdWidth = 0, lcdHeight = 0;
        uint32_t sampleCount = 0;
        uint32_t lastSequence = 0;
        uint32_t deviceId = 0;
        std::string uid2;
        uint32_t statusWord = 0;  // bits 0-7 pad state, bits 8-15 last result
        int32_t sampleRate = 200;
        int32_t resolution = 2540;
        uint32_t penColor = 0;
        uint32_t backgroundColor = 0xFFFFFF;
        int32_t penThickness = 1;
        int32_t brightness = 3;
        int32_t penDataFormat = 0;
        int32_t clipRect[4] = {0, 0, 0, 0};  // left, top, right, bottom
        bool zlibImages = false;
        uint8_t dhPrime[16] = {};
        uint8_t dhBase[16] = {};
        uint8_t padPublicKey[16] = {};
        std::vector<uint8_t> cryptoParameters;
        uint8_t encryptionStatus[3] = {};
    };

    // Chooses the link from `path` and `port`, opens it, reads the
    // configuration and initialises the pad (intent 0 also applies the
    // display settings of the configuration). A link that does not open
    // leaves a device whose isValid is false. Throws std::runtime_error
    // "wrong port number or host name" when neither is given, and when the
    // chosen kind of link cannot be made.
    WQXDevice(const char* path, int port, const PadConfig& config, uint32_t intent, SampleSink* sink);
    // The same over a link that `makeLink` builds; `port` decides, as above,
    // whether the configuration's reply time-out is read (port != 0).
    WQXDevice(LinkFactory makeLink, int port, const PadConfig& config, uint32_t intent, SampleSink* sink);
    // Waits (bounded) for pending replies, leaves capture, deletes the link.
    ~WQXDevice() override;

    WQXDevice(const WQXDevice&) = delete;
    WQXDevice& operator=(const WQXDevice&) = delete;

    // --- Listener slots (the link's threads) -----------------------------
    int processMessage(const uint8_t* data, uint32_t length) override;
    int messageConfirmed(const uint8_t* command, uint32_t length) override;
    uint32_t getTimeout() override;
    void getStatus() override;
    void eventReceived(uint32_t code) override;

    // The link's device name ("dev_bus_..." for USB): 0, or -1 without one.
    virtual int getDevicePath(std::string& out);
    // To the sink, when one is set.
    virtual void notify(int32_t event, int32_t value);
    // The link is open, the pad is a known model and reported a drawing area.
    virtual bool isValid();

    // --- Properties -------------------------------------------------------
    void setSampleSink(SampleSink* sink) { m_pSink.store(sink); }
    void setEncryptData(int value) { m_bEncrypt.store((value & 0xFF) != 0); }
    int getResolution(int& out);
    int getSampleRate(int& out);
    int getMaxPressure(int& out);
    bool isColorModel();
    bool isCapturing() const { return m_capturing.load(); }
    PadProperties getProperties();
    uint32_t getIntent() const { return m_intent; }
    bool isDisplayBusy() const { return m_displayBusy.load(); }
    bool isScreenClear() const { return m_screenClear.load(); }
    void lockDevice() { m_lock.lock(); }
    void unlockDevice() { m_lock.unlock(); }

    // --- USB device numbers (negative: index |n| - 1 of a device map) -----
    static const char* usbNameForNumber(const UsbDeviceMap* map, int number);
    static int usbIndexToNumber(const UsbDeviceMap* map, int index);
    static const char* usbNameAt(const UsbDeviceMap* map, int index);
    static int usbDeviceCount(const UsbDeviceMap* map);

    // --- Pending replies and reads -----------------------------------------
    void addPendingMessage(uint8_t id);
    void receivedMessage(uint8_t id);
    // Until no reply of `id` is pending, or the pad was silent for the reply
    // time-out (then one count of `id` is given up).
    void waitMessage(uint8_t id);
    // Count of `id` in the pending-reply table (0 when absent).
    int32_t pendingCount(uint8_t id);

    void requestStatus();
    void requestInfo();
    void requestCaps();
    void requestUid();
    void requestUid2();
    void requestPadPublicKey();
    void requestDhPrime();
    void requestDhBase();
    void requestInkMode();
    void requestInkThreshold();
    void requestPenColor();
    void requestBackground();
    void requestClipRect();
    void requestBrightness();
    void requestTimeVectors();

    uint32_t getLastResult();
    uint32_t queryPadState();
    uint32_t getDeviceId();
    uint32_t getFirmwareVersion(uint32_t& out);
    // "SCRIBOT " followed by the pad name.
    void getModelName(std::string& out);
    int32_t getModel();
    void getSizeMm(int& width, int& height);
    void getMaxCoordinates(int& x, int& y);
    void getLcdSize(int& width, int& height);
    void getUid2(std::string& out);

    // --- Decoding ------------------------------------------------------------
    // One sample of 6, 8, 10 or more bytes, delivered while capturing.
    void processPacketMessage(const uint8_t* bytes, uint32_t n);

    // --- Settings ------------------------------------------------------------
    void devSetHostPublicKey(const uint8_t key[16]);
    void devSetDhPrime(const uint8_t prime[16]);
    void devSetDhBase(const uint8_t base[2]);
    void devSetCapture(bool start);
    void devSetVectorFormat(uint8_t format);
    // The colour-only writes return 1 (and send nothing) for other models.
    int devSetClipRect(int left, int top, int right, int bottom);
    int devSetBrightness(int level);
    int devSetBackground(uint32_t rgb);
    int devSetPenColor(uint32_t rgb, int thickness);
    void devSetInkMode(bool on);
    void devSetInkThreshold(uint16_t on, uint16_t off);
    void writeDeviceId(uint32_t id);
    void devClearLcd();
    void devRequestReset();
    void doErrorReset();

    int setBrightness(int value);
    int setBackground(uint32_t rgb);
    int setPenColor(uint32_t rgb);
    int setPenThickness(int value);
    void setInkMode(int value);
    // Coordinates in thousandths of the display.
    int setClipRect(int left, int top, int right, int bottom);
    void clearLcd();
    void setDeviceId(uint32_t id);
    int stopAcquire();

    // The pad state once it is 0, or -1 when no display command was pending.
    int awaitImageReady();

    // --- Capture start and key exchange ------------------------------------------
    // Starts pen capture with `image` as the background (empty: the display
    // is cleared). With encryption the session key is agreed first. 0 when
    // capturing, negative otherwise (-3: no encrypted transfer, -1: no open
    // link or an internal error).
    int startAcquire(const Bytes& image);
    // Up to kAcquireAttempts key exchanges until the pad captures encrypted:
    // 0, or -3.
    int doAcquireEnc(const Bytes& image);
    // The RSA exchange with the process-wide key pair: 0 or -1.
    int performRSA(const Bytes& image);
    // The Diffie-Hellman exchange: 0 (also for a pad without encryption), -1,
    // or -2 when no host key could be made.
    int performDH(const Bytes& image);
    // Gives the pad a new Diffie-Hellman base when one is due; false when the
    // pad did not finish with it in time.
    bool createBaseNumber();
    // `data` as SET_CRYPTO_CMD reports of at most 64 bytes each.
    void devSetCrypto(uint8_t type, uint8_t subType, const uint8_t* data, uint32_t length);
    // A crypto object exists (made when the capabilities arrived).
    bool hasCrypto();

    // --- Image upload ----------------------------------------------------------
    // Sends encoded image data with the image reports (or one bulk transfer
    // when the mode asks for it and the link can).
    void devSetImage(const uint8_t* data, uint32_t length, uint32_t mode);
    // Prepares and sends an image (BMP or raw monochrome rows of the LCD's
    // size); no data clears the display. 0, or -1 (event kEventImageFailed).
    int putImage(const uint8_t* data, uint32_t length);
    // putImage with the pad-state checks of capture start: its result, or -1
    // when the pad is not ready (before: event kEventWrongState).
    int devBackgroundImage(const Bytes& image, bool checkState);
    int showBackgroundImage(const Bytes& image) { return devBackgroundImage(image, true); }

    int initDevice(int port, bool brightnessMissing, bool backgroundMissing, bool inkThresholdMissing);
    int initDevice(const std::string& label, bool brightnessMissing, bool backgroundMissing,
                   bool inkThresholdMissing);
    int initDevice(bool brightnessMissing, bool backgroundMissing, bool inkThresholdMissing);

    // The model code of a pad name; 0 when it names none of the six.
    static int32_t modelCodeForName(const std::string& name);

protected:
    // Capture start sets it; stopAcquire clears it.
    void setCapturing(bool on) { m_capturing.store(on); }
    // Exclusive use of the sample path, for capture start and stop: waits
    // (5 ms steps) until no sample is being decoded and no other start or
    // stop holds it. Pair with releaseBusy.
    void acquireBusy();
    void releaseBusy() { m_busy.decrement(); }
    // Polls the pad state every 50 ms until it is 0, the pad went away or
    // `limitMs` passed; the last state read.
    uint32_t pollUntilReady(uint32_t limitMs);

    WProtocol* link() { return m_pLink.get(); }

private:
    void construct(const char* path, int port);
    void openAndInitialise(int port, const std::string& label);
    void createLink(ConnectionType type, const std::string& usbName, int port, const std::string& tcpAddress,
                    std::string& label);
    void destroyLink();
    void sendRequest(uint8_t id);
    // Models that know GET_PAD_UID_CMD2 (2, 5, 6).
    bool hasUid2();
    void sendWrite(const uint8_t* data, uint32_t length);
    void waitForQueueDrain();
    void drainPendingReplies();

    // Report decoders; each checks the length before every field it reads.
    int decodeStatus(const pad::ReportReader& r);
    int decodeInfo(const pad::ReportReader& r);
    int decodeCaps(const pad::ReportReader& r);
    int decodePenData(const pad::ReportReader& r);
    int decodeEncryptedPen(const pad::ReportReader& r);
    int decodeEncryptedPen3(const pad::ReportReader& r);
    // Runs `decode` holding the busy counter; see WQXDeviceDecode.cpp.
    template <class Decode>
    void onSamplePath(const char* reportName, int length, Decode decode);
    int decodeCrypto(const pad::ReportReader& r);
    int decodeOther(const pad::ReportReader& r);
    void decodeModelName();

    // Seams for the links and crypto objects that come in their own modules.
    std::unique_ptr<WProtocol> createSerialLink(int port);
    std::unique_ptr<WProtocol> createTcpLink(const std::string& address, std::string& label);
    // Capabilities arrived with encryption requested.
    void setupCryptoForCaps();
    bool cryptoIsRsa();
    bool decryptPenBlock(const uint8_t in[16], uint8_t out[16]);
    void releaseCrypto();
    WCrypt::DiffieHellman* dhCrypto();
    WCrypt::RSAOaep* rsaCrypto();

    // Key exchange helpers.
    // The pad state, or -1 when the pad did not answer (no stale value).
    int freshPadState();
    // Polls every 40 ms while the pad reports "calculating", for at most
    // `limitMs` (0 or less: kKeyCalculationLimitMs); the last state read.
    uint32_t waitWhileCalculating(int32_t limitMs);
    // Marks the encryption status as not received (250 each).
    void markNoEncryptionStatus();
    void sendCryptoReport(const uint8_t* report, uint32_t flags);

    // In the order of the pad model.
    std::unique_ptr<WProtocol> m_pLink;
    LinkFactory m_makeLink;  // set when the device was given its link maker
    std::string m_name;
    int32_t m_model = eModelUnknown;
    uint32_t m_firmwareVersion = 0;
    std::atomic<int32_t> m_inkMode{-1};
    int32_t m_maxX = 0, m_maxY = 0, m_maxP = 0;
    int32_t m_lcdWidth = 0, m_lcdHeight = 0;
    uint32_t m_sampleCount = 0;
    uint32_t m_lastSequence = 0;
    std::atomic<SampleSink*> m_pSink;
    std::atomic<int32_t> m_replyTimeout{kDefaultReplyTimeoutMs};
    uint32_t m_deviceId = 0;
    char m_uid2[11] = {};
    uint32_t m_statusWord = 0;
    quorb::CriticalSection m_lock;
    std::map<uint8_t, int32_t> vPendingMessages;  // guarded by m_lock
    std::atomic<bool> m_capturing{false};
    std::atomic<bool> m_displayBusy{false};
    std::atomic<bool> m_screenClear{false};
    uint8_t m_dhPrime[16] = {};
    uint8_t m_dhBase[16] = {};
    uint8_t m_hostPublicKey[16] = {};
    uint8_t m_padPublicKey[16] = {};
    std::vector<uint8_t> m_cryptoParameters;
    WCrypt::Algo* m_pCrypt = nullptr;  // guarded by m_lock; the RSA object is not owned
    // The Diffie-Hellman object this device made. It stays until the device
    // goes, even when the RSA object takes its place, so that an exchange or a
    // decode in progress never loses it.
    struct CryptoDelete {
        void operator()(WCrypt::Algo* algo) const;
    };
    std::unique_ptr<WCrypt::Algo, CryptoDelete> m_ownedCrypt;  // set under m_lock
    bool m_keyExchanged = false;  // guarded by m_lock
    std::atomic<bool> m_bEncrypt{false};
    bool m_newBase = true;  // guarded by m_lock
    int32_t m_createKeyTime = 0;
    int32_t m_calcKeyTime = 0;
    LockedCounter m_busy;
    std::atomic<bool> m_sessionEvent{false};
    int32_t m_sampleRate = 200;
    int32_t m_resolution = 2540;
    uint32_t m_penColor = 0;
    uint32_t m_backgroundColor = 0xFFFFFF;
    int32_t m_penThickness = 1;
    int32_t m_brightness = 3;
    int32_t m_penDataFormat = 0;
    int32_t m_clipRect[4] = {0, 0, 0, 0};
    bool m_zlibImages = false;
    const uint32_t m_intent;
    PadConfig m_config;
    uint8_t m_encryptionStatus[3] = {};
    // Replies stored by the decoder, counted so that an exchange can tell a
    // fresh answer from what an earlier one left (guarded by m_lock).
    uint32_t m_statusReplies = 0;
    uint32_t m_dhPrimeReplies = 0;
    uint32_t m_padKeyReplies = 0;

    // Wakes reply waits: bumped after each reply counted down.
    std::mutex m_replyMutex;
    std::condition_variable m_replyArrived;
    uint64_t m_replySeq = 0;  // guarded by m_replyMutex
};
