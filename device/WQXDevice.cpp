// Construction, destruction and the small slots of the pad device.
#include "device/WQXDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"
#include "device/UsbDeviceMap.h"
#include "device/WUsbProtocol.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

using ScopedLock = quorb::CriticalSection::Lock;

namespace {

// Names from the USB device map start with this prefix. kUsbPrefixLength must stay equal to its
// length of 8 characters, because isUsbPathForm compares exactly that many bytes.
constexpr const char* kUsbPrefix = "dev_bus_";
constexpr size_t kUsbPrefixLength = 8;
// The sleep between queue-size checks in waitForQueueDrain. With kDrainLimitMs of 5000 that is
// about 250 polls at most.
constexpr uint32_t kDrainStepMs = 20;

// isValid accepts a pad whose name contains any of these anywhere. Only a match matters, so the
// order is unrelated to modelCodeForName's table.
const char* const kModelNames[] = {"STU-500", "STU-300", "STU-520", "STU-430", "STU-530", "STU-540"};

// A name with the prefix but containing ':' is not taken as USB. construct then treats it as
// serial when port > 0, or as TCP otherwise.
bool isUsbPathForm(const char* path) {
    return std::strlen(path) >= kUsbPrefixLength && std::strncmp(path, kUsbPrefix, kUsbPrefixLength) == 0 &&
           std::strchr(path, ':') == nullptr;
}

}  // namespace

// Intent 0 marks the display busy from the start. A constructor that throws gets no destructor
// call, so the catch tears down the link and the crypto objects itself before passing the
// exception on.
WQXDevice::WQXDevice(const char* path, int port, const PadConfig& config, uint32_t intent, SampleSink* sink)
    : m_pSink(sink), m_intent(intent), m_config(config) {
    lprintf(5, "%s(): starting with intent %u...\n", "WQXDevice", intent);
    m_displayBusy.store(intent == 0);
    try {
        construct(path, port);
    } catch (...) {
        // The link's threads call into members that are about to go.
        destroyLink();
        releaseCrypto();
        throw;
    }
}

// The same steps as the path constructor, but the factory receives an empty USB name and no label
// is ever made. initDevice therefore takes its port form when port != 0 and its label form
// otherwise.
WQXDevice::WQXDevice(LinkFactory makeLink, int port, const PadConfig& config, uint32_t intent, SampleSink* sink)
    : m_makeLink(std::move(makeLink)), m_pSink(sink), m_intent(intent), m_config(config) {
    lprintf(5, "%s(): starting with intent %u...\n", "WQXDevice", intent);
    m_displayBusy.store(intent == 0);
    try {
        if (!m_makeLink)
            throw std::runtime_error("no link maker given");
        // The device passes itself as listener, so the link may call the listener slots before
        // this constructor returns.
        m_pLink = m_makeLink(this, std::string());
        if (!m_pLink)
            throw std::runtime_error("link maker made no link");
        openAndInitialise(port, std::string());
    } catch (...) {
        destroyLink();
        releaseCrypto();
        throw;
    }
}

// The branch order decides which link wins. Path "" means USB even when a port is given.
// "dev_bus_1" means USB. Port 3 with path "host" means serial, because port > 0 is tested before
// TCP. "host" with port 0 means TCP. A null path with port -2 means USB at map index 1. A null
// path with port 0 throws.
void WQXDevice::construct(const char* path, int port) {
    ConnectionType type = eConnectionUnknown;
    bool usbByPath = false;
    if (path != nullptr && path[0] == '\0') {
        type = eConnectionUsb;
        usbByPath = true;
    } else if (path != nullptr && isUsbPathForm(path)) {
        type = eConnectionUsb;
        usbByPath = true;
    } else if (port > 0) {
        type = eConnectionSerial;
    } else if (path != nullptr && path[0] != '\0') {
        type = eConnectionTcp;
    } else if (port < 0) {
        type = eConnectionUsb;
    } else {
        throw std::runtime_error("wrong port number or host name");
    }

    std::string usbName;
    if (type == eConnectionUsb) {
        if (usbByPath) {
            usbName = path;
            // Only a "dev_bus_" name can be in the map: an empty one never is.
            if (port == 0 && !usbName.empty()) {
                std::unique_ptr<UsbDeviceMap> map = UsbDeviceMap::create(m_config);
                port = map ? map->usbNumberForName(usbName) : 0;
            }
        } else {
            // Here port < 0. Number -n picks map index n - 1, and a number past the map's end
            // gives "". The name points into the map, so it is copied before the map is freed at
            // the end of this block.
            std::unique_ptr<UsbDeviceMap> map = UsbDeviceMap::create(m_config);
            const char* name = usbNameForNumber(map.get(), port);
            usbName = name != nullptr ? name : "";
        }
    }

    std::string label;
    // Only the TCP link is given label to fill. openAndInitialise uses it only when port is 0.
    createLink(type, usbName, port, path != nullptr ? std::string(path) : std::string(), label);
    openAndInitialise(port, label);
}

void WQXDevice::createLink(ConnectionType type, const std::string& usbName, int port, const std::string& tcpAddress,
                           std::string& label) {
    switch (type) {
    case eConnectionUsb:
        m_pLink = std::make_unique<WUsbProtocol>(0, usbName, this);
        break;
    case eConnectionSerial:
        m_pLink = createSerialLink(port);
        break;
    // TCP is chosen only for port 0 or below, and openAndInitialise reads ScribotTimeout only for
    // port != 0. With port 0, this is the only place the value is read.
    case eConnectionTcp: {
        int value = 0;
        if (m_config.getValue("ScribotTimeout", value) == 0)
            m_replyTimeout.store(value);
        m_pLink = createTcpLink(tcpAddress, label);
        break;
    }
    default:
        throw std::runtime_error("wrong port number or host name");
    }
}

// The link is always run as start, beginSequence, work, endSequence. A link that did not open gets
// only endSequence, which leaves a device whose isValid is false. The three Missing flags tell
// initDevice which keys the configuration lacked, since getValue returns non-zero for an absent
// key.
void WQXDevice::openAndInitialise(int port, const std::string& label) {
    m_pLink->start();
    m_pLink->beginSequence();
    if (m_pLink->isOpen()) {
        int brightness = 0, background = 0, inkThreshold = 0;
        const bool brightnessMissing = m_config.getValue("LcdBrightness", brightness) != 0;
        const bool backgroundMissing = m_config.getValue("BackgroundColor", background) != 0;
        const bool inkThresholdMissing = m_config.getValue("InkThreshold", inkThreshold) != 0;

        if (port != 0) {
            int value = 0;
            if (m_config.getValue("ScribotTimeout", value) == 0)
                m_replyTimeout.store(value);
        }
        int value = 0;
        if (m_config.getValue("EncryptData", value) == 0)
            m_bEncrypt.store(value != 0);
        // Without encryption both key times stay 0, which waitWhileCalculating reads as "use
        // kKeyCalculationLimitMs".
        if (m_bEncrypt.load()) {
            if (m_config.getValue("CalcKeyTime", value) == 0)
                m_calcKeyTime = value;
            if (m_config.getValue("CreateKeyTime", value) == 0)
                m_createKeyTime = value;
        }
        if (port != 0)
            initDevice(port, brightnessMissing, backgroundMissing, inkThresholdMissing);
        else
            initDevice(label, brightnessMissing, backgroundMissing, inkThresholdMissing);

        // Intent 0 also applies the display settings, each one only when its key is present.
        if (m_intent == 0) {
            if (!brightnessMissing)
                setBrightness(brightness);
            int color = 0;
            if (m_config.getValue("ForegroundColor", color) == 0)
                setPenColor(static_cast<uint32_t>(color));
            if (!backgroundMissing)
                setBackground(static_cast<uint32_t>(background));
            int thickness = 0;
            if (m_config.getValue("PenThickness", thickness) == 0)
                setPenThickness(thickness);
            if (!inkThresholdMissing) {
                int maxP = 0;
                {
                    ScopedLock hold(m_lock);
                    maxP = m_maxP;
                }
                // Capped while still a double, so that no key value overflows the integer.
                const double scaled = std::trunc(inkThreshold * static_cast<double>(maxP) / 1000.0);
                const int t = scaled >= maxP ? maxP - 1 : static_cast<int>(std::max(scaled, 0.0));
                if (t > 0)
                    devSetInkThreshold(static_cast<uint16_t>(t), static_cast<uint16_t>(t));
            }
        }
    }
    m_pLink->endSequence();
    lprintf(5, "%s(): started\n", "WQXDevice");
}

// The sink is cleared first so that link threads no longer reach the consumer during teardown. A
// destructor must not throw, so failures are only logged. Crypto goes after the link, whose
// threads may still decode pen data with it.
WQXDevice::~WQXDevice() {
    m_pSink.store(nullptr);
    lprintf(5, "%s(): terminating...\n", "~WQXDevice");
    try {
        if (m_pLink && isValid()) {
            waitForQueueDrain();
            // Capture is stopped only when the local flag and a fresh pad state agree.
            if (m_capturing.load() && queryPadState() == pad::ePadCapturing)
                stopAcquire();
            drainPendingReplies();
        }
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "~WQXDevice");
    }
    if (m_pLink) {
        lprintf(5, "%s(): terminating protocol\n", "~WQXDevice");
        destroyLink();
        lprintf(5, "%s(): protocol terminated\n", "~WQXDevice");
    }
    releaseCrypto();
    lprintf(5, "%s(): terminated\n", "~WQXDevice");
}

// A link whose queue size is already 0 returns at once. A queue that never empties costs at most
// kDrainLimitMs.
void WQXDevice::waitForQueueDrain() {
    const uint64_t start = currentTickMs();
    while (m_pLink->getQueueSize() >= 1) {
        if (elapsedMs(start) >= kDrainLimitMs) {
            lprintf(2, "%s(): %u messages still queued after %u [ms], not waiting any longer\n", "~WQXDevice",
                    m_pLink->getQueueSize(), kDrainLimitMs);
            return;
        }
        quorb::Thread::sleep(kDrainStepMs);
    }
}

// Each round takes the lowest id with a non-zero count (std::map is ordered) and waits on it.
// waitMessage gives up one count after a silence, so the loop ends either when every count is 0 or
// at the time limit. The limit is checked before each wait, so one wait may run past it.
void WQXDevice::drainPendingReplies() {
    const uint64_t start = currentTickMs();
    for (;;) {
        uint8_t id = 0;
        int32_t count = 0;
        {
            ScopedLock hold(m_lock);
            for (const auto& [key, value] : vPendingMessages) {
                if (value != 0) {
                    id = key;
                    count = value;
                    break;
                }
            }
        }
        if (count == 0)
            return;
        if (elapsedMs(start) >= kDrainLimitMs) {
            lprintf(2, "%s(): still waiting for message 0x%x after %u [ms], giving up\n", "~WQXDevice", id,
                    kDrainLimitMs);
            return;
        }
        lprintf(2, "%s(): waiting for message 0x%x, count %d\n", "~WQXDevice", id, count);
        // Without this reset, a negative count would be picked again every round until the time
        // limit ran out.
        if (count < 0) {
            // Cannot come from replies; do not let it stall the loop.
            ScopedLock hold(m_lock);
            vPendingMessages[id] = 0;
            continue;
        }
        waitMessage(id);
    }
}

void WQXDevice::destroyLink() {
    if (!m_pLink)
        return;
    // The link's destructor stops its threads first; until they are gone they
    // may still reach the link through this pointer, so it is cleared only
    // afterwards.
    delete m_pLink.get();
    (void)m_pLink.release();
}

// The stored value keeps its bits. A negative ScribotTimeout becomes a large unsigned number,
// which silentWaitLimitMs reads back as signed and so treats as the 5000 ms silence limit.
uint32_t WQXDevice::getTimeout() {
    return static_cast<uint32_t>(m_replyTimeout.load());
}

void WQXDevice::eventReceived(uint32_t code) {
    // USB link events reach the sink as event 1 with the code as value; codes above INT32_MAX
    // become negative.
    notify(1, static_cast<int32_t>(code));
}

void WQXDevice::notify(int32_t event, int32_t value) {
    // Called on the link's threads: the consumer's exceptions stop here.
    if (SampleSink* sink = m_pSink.load()) {
        try {
            sink->deviceEvent(event, value);
        } catch (...) {
            lprintf(1, "%s(): caught exception\n", "notify");
        }
    }
}

int WQXDevice::getDevicePath(std::string& out) {
    if (!m_pLink)
        return -1;
    return m_pLink->getDeviceName(out);
}

// Only the first 7 characters are compared, exactly, and index + 1 matches ModelCode's order.
// "STU-540 x" gives 6, while "STU-5" and "x STU-540" give 0, unlike isValid's search anywhere in
// the name.
int32_t WQXDevice::modelCodeForName(const std::string& name) {
    static const char* const table[] = {"STU-300", "STU-430", "STU-500", "STU-520", "STU-530", "STU-540"};
    const std::string head = name.substr(0, 7);
    for (int i = 0; i < 6; ++i) {
        if (head == table[i])
            return i + 1;
    }
    return eModelUnknown;
}

// The fields are copied under the lock and checked outside it. Both drawing dimensions must be
// non-zero, and they stay 0 until the pad has reported them.
bool WQXDevice::isValid() {
    if (!m_pLink || !m_pLink->isOpen())
        return false;
    std::string name;
    int32_t maxX = 0, maxY = 0;
    {
        ScopedLock hold(m_lock);
        name = m_name;
        maxX = m_maxX;
        maxY = m_maxY;
    }
    bool known = false;
    for (const char* model : kModelNames) {
        if (name.find(model) != std::string::npos) {
            known = true;
            break;
        }
    }
    if (!known) {
        lprintf(3, "%s(): found STU Tablet %s, undefined / unsupported model\n", "isValid", name.c_str());
        return false;
    }
    return maxX != 0 && maxY != 0;
}

// The value is both written to out and returned, so a caller may use either one.
int WQXDevice::getResolution(int& out) {
    ScopedLock hold(m_lock);
    out = m_resolution;
    return out;
}

int WQXDevice::getSampleRate(int& out) {
    ScopedLock hold(m_lock);
    out = m_sampleRate;
    return out;
}

int WQXDevice::getMaxPressure(int& out) {
    ScopedLock hold(m_lock);
    out = m_maxP;
    return out;
}

bool WQXDevice::isColorModel() {
    ScopedLock hold(m_lock);
    // The colour models are the only ones for which the colour-only writes send anything.
    return m_model == eModelStu520 || m_model == eModelStu530 || m_model == eModelStu540;
}

// One lock hold for every field gives a consistent snapshot against the decoder, which writes
// these fields under m_lock.
WQXDevice::PadProperties WQXDevice::getProperties() {
    PadProperties p;
    ScopedLock hold(m_lock);
    p.name = m_name;
    p.model = m_model;
    p.firmwareVersion = m_firmwareVersion;
    p.inkMode = m_inkMode.load();
    p.maxX = m_maxX;
    p.maxY = m_maxY;
    p.maxP = m_maxP;
    p.lcdWidth = m_lcdWidth;
    p.lcdHeight = m_lcdHeight;
    p.sampleCount = m_sampleCount;
    p.lastSequence = m_lastSequence;
    p.deviceId = m_deviceId;
    p.uid2 = m_uid2;
    p.statusWord = m_statusWord;
    p.sampleRate = m_sampleRate;
    p.resolution = m_resolution;
    p.penColor = m_penColor;
    p.backgroundColor = m_backgroundColor;
    p.penThickness = m_penThickness;
    p.brightness = m_brightness;
    p.penDataFormat = m_penDataFormat;
    std::memcpy(p.clipRect, m_clipRect, sizeof p.clipRect);
    p.zlibImages = m_zlibImages;
    std::memcpy(p.dhPrime, m_dhPrime, sizeof p.dhPrime);
    std::memcpy(p.dhBase, m_dhBase, sizeof p.dhBase);
    std::memcpy(p.padPublicKey, m_padPublicKey, sizeof p.padPublicKey);
    p.cryptoParameters = m_cryptoParameters;
    std::memcpy(p.encryptionStatus, m_encryptionStatus, sizeof p.encryptionStatus);
    return p;
}

const char* WQXDevice::usbNameForNumber(const UsbDeviceMap* map, int number) {
    if (map == nullptr || number == 0)
        return nullptr;
    // Positive and negative numbers select the same entry, so 3 and -3 both give index 2. llabs
    // works on a 64-bit value, which keeps INT_MIN from overflowing. The returned pointer is valid
    // only while the map lives.
    const int64_t index = std::llabs(static_cast<long long>(number)) - 1;
    if (index >= static_cast<int64_t>(map->size()))
        return nullptr;
    return map->getNames()[static_cast<size_t>(index)].c_str();
}

int WQXDevice::usbIndexToNumber(const UsbDeviceMap* map, int index) {
    if (map == nullptr || index < 0 || static_cast<size_t>(index) >= map->size())
        return 0;
    // The inverse of usbNameForNumber: index 2 gives -3. Out of range gives 0, which
    // usbNameForNumber maps to null.
    return -(index + 1);
}

const char* WQXDevice::usbNameAt(const UsbDeviceMap* map, int index) {
    if (map == nullptr || index < 0 || static_cast<size_t>(index) >= map->size())
        return nullptr;
    return map->getNames()[static_cast<size_t>(index)].c_str();
}

int WQXDevice::usbDeviceCount(const UsbDeviceMap* map) {
    return map != nullptr ? static_cast<int>(map->size()) : 0;
}
