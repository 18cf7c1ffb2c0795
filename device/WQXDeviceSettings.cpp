// The pad's settings, the display commands, reset, capture stop and the
// initialisation that the constructor runs once the link is open.
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"
#include "device/UsbDeviceMap.h"
#include "device/WQXDevice.h"
#include "device/WUsbProtocol.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

using ScopedLock = quorb::CriticalSection::Lock;

namespace {

// Minimum time between sending the reset and going on, counted from the send; colour models get
// the longer pause.
constexpr uint32_t kResetPauseMs = 80;
constexpr uint32_t kColourResetPauseMs = 1100;
// Cap on polling the pad state after a reset. kStatePollMs is the gap between polls, and
// kBusyPollMs is the back-off in acquireBusy.
constexpr uint32_t kResetReadyLimitMs = 500;
constexpr uint32_t kStatePollMs = 50;
constexpr uint32_t kBusyPollMs = 5;

// Little-endian byte split: 0x1234 gives lo 0x34 and hi 0x12. Negative ints pass through uint32_t,
// so -1 gives 0xFF for both.
uint8_t lo(uint32_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t hi(uint32_t v) {
    return static_cast<uint8_t>((v >> 8) & 0xFF);
}

}  // namespace

// data[0] is the report id the reply is counted under, so data must hold at least one byte. The
// reply is counted before the send so that an early reply finds its entry; without a link neither
// happens.
void WQXDevice::sendWrite(const uint8_t* data, uint32_t length) {
    WProtocol* l = link();
    if (l == nullptr)
        return;
    addPendingMessage(data[0]);
    l->sendMessage(data, length, WQXTransmitMessage::WaitForAnswer);
}

// --- Writes -------------------------------------------------------------------

void WQXDevice::devSetHostPublicKey(const uint8_t key[16]) {
    // The report is the command id followed by the 16 key bytes; the key is also kept in
    // m_hostPublicKey under m_lock.
    uint8_t report[17] = {pad::SET_HOST_PUBLIC_KEY_CMD};
    {
        ScopedLock hold(m_lock);
        std::copy(key, key + 16, m_hostPublicKey);
    }
    std::copy(key, key + 16, report + 1);
    sendWrite(report, sizeof report);
}

void WQXDevice::devSetDhPrime(const uint8_t prime[16]) {
    // A write reuses the id of the matching read: a write starts with the id itself, a read with
    // READ_REQUEST.
    uint8_t report[17] = {pad::GET_DH_PRIME_CMD};
    std::copy(prime, prime + 16, report + 1);
    sendWrite(report, sizeof report);
}

void WQXDevice::devSetDhBase(const uint8_t base[2]) {
    const uint8_t report[3] = {pad::GET_DH_BASE_CMD, base[0], base[1]};
    sendWrite(report, sizeof report);
}

// Either way the screen counts as no longer clear, so the next devClearLcd really sends. Start
// carries the process id as a four-byte little-endian value: pid 0x12345 gives 45 23 01 00.
void WQXDevice::devSetCapture(bool start) {
    m_screenClear.store(false);
    if (start) {
        const uint32_t session = static_cast<uint32_t>(getpid());
        const uint8_t report[5] = {pad::START_CAPTURE_CMD, lo(session), hi(session), lo(session >> 16),
                                   lo(session >> 24)};
        sendWrite(report, sizeof report);
    } else {
        const uint8_t report[2] = {pad::STOP_CAPTURE_CMD, 0};
        sendWrite(report, sizeof report);
    }
}

// The format is stored even when there is no link. It is sent with flag 0 and without
// addPendingMessage, so no reply is counted or awaited.
void WQXDevice::devSetVectorFormat(uint8_t format) {
    {
        ScopedLock hold(m_lock);
        m_penDataFormat = format;
    }
    lprintf(4, "%s(): set vector format %u\n", "devSetVectorFormat", format);
    WProtocol* l = link();
    if (l == nullptr)
        return;
    const uint8_t report[2] = {pad::GET_TIMEVECTORS_CMD, format};
    l->sendMessage(report, sizeof report, 0);
}

// Returns 1 without sending on models without colour, and 0 once queued. Each coordinate goes as
// 16 bits, low byte first, and higher bits are dropped.
int WQXDevice::devSetClipRect(int left, int top, int right, int bottom) {
    if (!isColorModel())
        return 1;
    lprintf(4, "%s(): set ClipRect left %ld, top %ld, right %ld, bottom %ld\n", "devSetClipRect",
            static_cast<long>(left), static_cast<long>(top), static_cast<long>(right), static_cast<long>(bottom));
    const uint8_t report[9] = {pad::GET_CLIPRECT_CMD, lo(left),  hi(left),   lo(top),   hi(top),
                               lo(right),             hi(right), lo(bottom), hi(bottom)};
    sendWrite(report, sizeof report);
    return 0;
}

// An unchanged level returns 0 without sending anything.
int WQXDevice::devSetBrightness(int level) {
    if (!isColorModel())
        return 1;
    {
        ScopedLock hold(m_lock);
        if (m_brightness == level)
            return 0;
        m_brightness = level;
    }
    lprintf(4, "%s(): set Brightness %d\n", "devSetBrightness", level);
    const uint8_t report[3] = {pad::GET_BRIGHTNESS_CMD, lo(level), hi(level)};
    sendWrite(report, sizeof report);
    return 0;
}

// pad::rgb888ToRgb565 turns the colour into a 16-bit value that is sent low byte first. A new
// background also marks the screen as not clear.
int WQXDevice::devSetBackground(uint32_t rgb) {
    if (!isColorModel())
        return 1;
    {
        ScopedLock hold(m_lock);
        m_backgroundColor = rgb;
    }
    m_screenClear.store(false);
    lprintf(4, "%s(): set Background 0x%x\n", "devSetBackground", rgb);
    const uint16_t c = pad::rgb888ToRgb565(rgb);
    const uint8_t report[3] = {pad::GET_BACKGROUND_CMD, lo(c), hi(c)};
    sendWrite(report, sizeof report);
    return 0;
}

// Thickness keeps only its low two bits, both in m_penThickness and in the report, so 5 becomes 1.
int WQXDevice::devSetPenColor(uint32_t rgb, int thickness) {
    if (!isColorModel())
        return 1;
    {
        ScopedLock hold(m_lock);
        m_penColor = rgb;
        m_penThickness = thickness & 3;
    }
    lprintf(4, "%s(): set PenColor 0x%x, %d\n", "devSetPenColor", rgb, thickness);
    const uint16_t c = pad::rgb888ToRgb565(rgb);
    const uint8_t report[4] = {pad::GET_PENCOLOR_CMD, lo(c), hi(c), static_cast<uint8_t>(thickness & 3)};
    sendWrite(report, sizeof report);
    return 0;
}

void WQXDevice::devSetInkMode(bool on) {
    // Stores 1 or 0 here; devRequestReset stores -1.
    m_inkMode.store(on ? 1 : 0);
    lprintf(4, "%s(): set Ink mode to %s\n", "devSetInkMode", on ? "True" : "False");
    const uint8_t report[2] = {pad::INK_MODE_CMD, static_cast<uint8_t>(on ? 1 : 0)};
    sendWrite(report, sizeof report);
}

// Waits for a busy display first, as devClearLcd does.
void WQXDevice::devSetInkThreshold(uint16_t on, uint16_t off) {
    awaitImageReady();
    const uint8_t report[5] = {pad::INK_THRESHOLD_CMD, lo(on), hi(on), lo(off), hi(off)};
    sendWrite(report, sizeof report);
}

// The UID is written under its own id and then read back, so the count for that id rises by two
// and m_deviceId follows the write.
void WQXDevice::writeDeviceId(uint32_t id) {
    const uint8_t report[5] = {pad::GET_PAD_UID_CMD, lo(id), hi(id), lo(id >> 16), lo(id >> 24)};
    sendWrite(report, sizeof report);
    requestUid();
}

// A clear that is already done is skipped; devSetCapture and devSetBackground reset m_screenClear.
// After the pad confirms, m_displayBusy makes the next display command wait in awaitImageReady.
void WQXDevice::devClearLcd() {
    if (m_screenClear.load()) {
        lprintf(3, "%s(): screen already clear, not clearing again\n", "devClearLcd");
        return;
    }
    awaitImageReady();
    const uint8_t report[2] = {pad::CLEAR_SCREEN_CMD, 0};
    sendWrite(report, sizeof report);
    waitMessage(pad::CLEAR_SCREEN_CMD);
    m_displayBusy.store(true);
    m_screenClear.store(true);
}

// --- Convenience setters ----------------------------------------------------------

int WQXDevice::setBrightness(int value) {
    // Maps 0 to 255 onto four levels with rounding: 42 gives 0, 43 gives 1, 128 gives 2 and 255
    // gives 3.
    return devSetBrightness(((value & 0xFF) + 42) / 85);
}

int WQXDevice::setBackground(uint32_t rgb) {
    return devSetBackground(rgb);
}

// Keeps the cached thickness and changes only the colour.
int WQXDevice::setPenColor(uint32_t rgb) {
    int thickness = 0;
    {
        ScopedLock hold(m_lock);
        thickness = m_penThickness;
    }
    return devSetPenColor(rgb, thickness);
}

int WQXDevice::setPenThickness(int value) {
    // Rounds up onto 1 to 3: 1 gives 1, 86 gives 2 and 255 gives 3, while 0 is raised to 1.
    int t = ((value & 0xFF) + 84) / 85;
    if (t == 0)
        t = 1;
    uint32_t colour = 0;
    {
        ScopedLock hold(m_lock);
        colour = m_penColor;
    }
    return devSetPenColor(colour, t);
}

void WQXDevice::setInkMode(int value) {
    // Only the low byte counts, so 256 turns ink mode off.
    devSetInkMode((value & 0xFF) != 0);
}

// The arguments are thousandths of the LCD size, rounded: on an LCD 800 pixels wide, a left of 250
// gives (200000 + 500) / 1000 = 200. int64_t holds the size times value product.
int WQXDevice::setClipRect(int left, int top, int right, int bottom) {
    int64_t width = 0, height = 0;
    {
        ScopedLock hold(m_lock);
        width = m_lcdWidth;
        height = m_lcdHeight;
    }
    auto scale = [](int64_t size, int c) { return static_cast<int>((size * c + 500) / 1000); };
    return devSetClipRect(scale(width, left), scale(height, top), scale(width, right), scale(height, bottom));
}

// Exceptions from the clear end here and are only logged.
void WQXDevice::clearLcd() {
    try {
        devClearLcd();
    } catch (const std::exception&) {
        lprintf(1, "%s(): caught exception\n", "clearLcd");
    }
}

void WQXDevice::setDeviceId(uint32_t id) {
    // -1 from awaitImageReady means the display was not busy; it becomes 0xFFFFFFFF and causes a
    // fresh state query. The ID is written only in state 0, and only when it differs. getDeviceId
    // waits on a UID request already pending but sends none.
    uint32_t state = static_cast<uint32_t>(awaitImageReady());
    if (state == 0xFFFFFFFFu)
        state = queryPadState();
    if (state == 0) {
        const uint32_t current = getDeviceId();
        lprintf(4, "%s(0x%x) - actual device ID: 0x%x\n", "setDeviceId", id, current);
        if (current != id)
            writeDeviceId(id);
    } else {
        lprintf(2, "%s(): wrong state: %u\n", "setDeviceId", state);
    }
}

// --- Display readiness ---------------------------------------------------------------

uint32_t WQXDevice::pollUntilReady(uint32_t limitMs) {
    // Each pass sends a status request and waits for it, so the state is queried at least once
    // even with a limit of 0. It returns 0 when the pad is ready, or the last state once the limit
    // has passed. The log names awaitImageReady, its caller.
    const uint64_t start = currentTickMs();
    for (;;) {
        const uint32_t state = queryPadState();
        if (state == 0)
            return 0;
        if (elapsedMs(start) >= limitMs) {
            lprintf(2, "%s(): pad still %s after %u [msec], not waiting any longer\n", "awaitImageReady",
                    pad::padStateName(static_cast<int>(state)), limitMs);
            return state;
        }
        quorb::Thread::sleep(kStatePollMs);
    }
}

int WQXDevice::awaitImageReady() {
    // Returns -1 without querying when the display is not marked busy; otherwise it returns the
    // state that pollUntilReady ends with.
    if (!m_displayBusy.load())
        return -1;
    lprintf(3, "%s(): waiting for device to get ready\n", "awaitImageReady");
    const uint64_t start = currentTickMs();
    const uint32_t state = pollUntilReady(kReadyWaitLimitMs);
    // Cleared even after giving up, so that a stuck pad costs the limit once
    // and not on every display command.
    m_displayBusy.store(false);
    lprintf(3, "%s(): waited %lu [msec] for device to get ready, new state: %u\n", "awaitImageReady",
            static_cast<unsigned long>(elapsedMs(start)), state);
    return static_cast<int>(state);
}

// --- Reset and capture stop ------------------------------------------------------------

void WQXDevice::devRequestReset() {
    WProtocol* l = link();
    if (l == nullptr)
        return;
    // Queued messages are dropped before the reset goes out, and SleepAfter makes the sender pause
    // after it.
    l->flushQueue();
    const uint64_t sent = currentTickMs();
    const uint8_t report[2] = {pad::RESET_DEVICE_CMD, 0};
    l->sendMessage(report, sizeof report, WQXTransmitMessage::SleepAfter);
    // doErrorReset saves the ink mode before calling here and sends it again afterwards.
    m_inkMode.store(-1);

    // Compression, report size and name are read now, so that a recreated link can be set up like
    // the old one. A failing getDeviceName leaves an empty name.
    uint32_t pause = kResetPauseMs;
    const uint8_t compression = l->getImageCompression();
    const uint32_t reportSize = l->getReportSize();
    std::string name;
    if (l->getDeviceName(name) != 0)
        name.clear();

    bool recreated = false;
    if (isColorModel()) {
        pause = kColourResetPauseMs;
        if (l->getProtocolType() == WProtocol::eProtocolUsb) {
            // The pad leaves the bus while it resets: let go of it.
            destroyLink();
            recreated = true;
        }
    }
    // The pause counts from the send, so only the remainder is slept: a send that took 30 ms
    // leaves 50 ms of the 80.
    const uint64_t elapsed = elapsedMs(sent);
    if (elapsed < pause)
        quorb::Thread::sleep(static_cast<uint32_t>(pause - elapsed));

    if (recreated) {
        try {
            // m_makeLink, if set, builds the new link; otherwise a WUsbProtocol is made with 0 and
            // the saved name. If no link results, the function returns without waiting for the
            // pad.
            m_pLink = m_makeLink ? m_makeLink(this, name) : std::make_unique<WUsbProtocol>(0, name, this);
        } catch (const std::exception&) {
            lprintf(1, "%s(): caught exception\n", "devRequestReset");
        }
        if (!m_pLink)
            return;
        m_pLink->setImageCompression(compression);
        m_pLink->setReportSize(reportSize);
        m_pLink->start();
    }

    const uint64_t waitStart = currentTickMs();
    // Polls every 50 ms for up to 500 ms. Each poll also waits for its status reply, so the loop
    // can run past the limit.
    while (queryPadState() != 0 && elapsedMs(waitStart) < kResetReadyLimitMs)
        quorb::Thread::sleep(kStatePollMs);
    lprintf(3, "%s(): waited %ld [msec] after ResetDevice\n", "devRequestReset",
            static_cast<long>(elapsedMs(waitStart)));
}

void WQXDevice::doErrorReset() {
    // The ink mode is read before devRequestReset sets -1. A saved -1 is non-zero, so it is
    // restored as on.
    const int32_t inkMode = m_inkMode.load();
    lprintf(3, "%s(): Reset device\n", "doErrorReset");
    devRequestReset();
    {
        ScopedLock hold(m_lock);
        m_newBase = true;
        // Emptying the table drops every outstanding reply count; m_newBase is set under the same
        // lock.
        vPendingMessages.clear();
    }
    {
        // The sum of the pending counts fell: waits restart their time-out.
        std::lock_guard<std::mutex> hold(m_replyMutex);
        ++m_replySeq;
        m_replyArrived.notify_all();
    }
    devSetInkMode(inkMode != 0);
}

void WQXDevice::acquireBusy() {
    // Only one claimant wins the step from 0 to 1; the others back off and
    // retry, so two callers never wait for each other.
    while (!m_busy.incrementFrom(0))
        quorb::Thread::sleep(kBusyPollMs);
}

int WQXDevice::stopAcquire() {
    // m_busy is held only around the state checks, and releaseBusy runs even after an exception,
    // which catch(...) absorbs.
    acquireBusy();
    m_capturing.store(false);
    try {
        uint32_t state = static_cast<uint32_t>(awaitImageReady());
        // The state is handled only with encryption on. A capturing pad is told to stop and is
        // queried again, any other non-zero state leads to doErrorReset, and state 0 needs
        // nothing.
        if (m_bEncrypt.load()) {
            if (state == 0xFFFFFFFFu)
                state = queryPadState();
            if (state == pad::ePadCapturing) {
                devSetCapture(false);
                const uint32_t now = queryPadState();
                if (now != 0)
                    lprintf(2, "%s(): cannot leave Capture state, current state %s\n", "stopAcquire",
                            pad::padStateName(static_cast<int>(now)));
                else
                    lprintf(3, "%s(): left Capture state\n", "stopAcquire");
            } else if (state != 0) {
                lprintf(2, "%s(): cannot leave Capture state, current state %s, try Reset\n", "stopAcquire",
                        pad::padStateName(static_cast<int>(state)));
                doErrorReset();
            }
        }
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "stopAcquire");
    }
    releaseBusy();

    // Read after any reset, so it gives the restored mode. Turning ink off, and clearing the
    // screen if ink was on, are sent inside one beginSequence and endSequence pair. The method
    // always returns 0.
    const int32_t inkMode = m_inkMode.load();
    if (WProtocol* l = link())
        l->beginSequence();
    devSetInkMode(false);
    if (inkMode != 0)
        devClearLcd();
    if (WProtocol* l = link())
        l->endSequence();
    lprintf(3, "%s(): ended Capture state, Echo mode was %s, now off\n", "stopAcquire", inkMode != 0 ? "on" : "off");
    return 0;
}

// --- Initialisation --------------------------------------------------------------------

int WQXDevice::initDevice(int port, bool brightnessMissing, bool backgroundMissing, bool inkThresholdMissing) {
    // Info and caps are requested inside a sequence that stays open while the inner initDevice
    // runs, and caps is then awaited once more. An empty m_name gives -1; otherwise the inner
    // result is returned.
    const uint64_t start = currentTickMs();
    lprintf(5, "%s(): starting inner init\n", "initDevice");
    WProtocol* l = link();
    if (l == nullptr)
        return -1;
    l->beginSequence();
    requestInfo();
    requestCaps();
    lprintf(5, "%s(): after caps\n", "initDevice");
    const int result = initDevice(brightnessMissing, backgroundMissing, inkThresholdMissing);
    if (WProtocol* now = link())
        now->endSequence();
    lprintf(5, "%s(): wait caps\n", "initDevice");
    waitMessage(pad::GET_PAD_CAPS_CMD);

    std::string name;
    {
        ScopedLock hold(m_lock);
        name = m_name;
    }
    if (name.empty()) {
        lprintf(2, "%s(%d): Tablet does not respond, Name %s, max time %d, time passed %ld\n", "initDevice", port,
                name.c_str(), m_replyTimeout.load(), static_cast<long>(elapsedMs(start)));
        return -1;
    }
    lprintf(4, "%s(%d): Tablet found, Name %s, time passed %ld\n", "initDevice", port, name.c_str(),
            static_cast<long>(elapsedMs(start)));
    return result;
}

int WQXDevice::initDevice(const std::string& label, bool brightnessMissing, bool backgroundMissing,
                          bool inkThresholdMissing) {
    // Works like the port form, but the sequence holding the info and caps requests closes before
    // the inner initDevice runs, and the log also gives m_maxX.
    const uint64_t start = currentTickMs();
    WProtocol* l = link();
    if (l == nullptr)
        return -1;
    l->beginSequence();
    requestInfo();
    requestCaps();
    l->endSequence();
    const int result = initDevice(brightnessMissing, backgroundMissing, inkThresholdMissing);
    waitMessage(pad::GET_PAD_CAPS_CMD);

    std::string name;
    int32_t maxX = 0;
    {
        ScopedLock hold(m_lock);
        name = m_name;
        maxX = m_maxX;
    }
    if (name.empty()) {
        lprintf(2, "%s(%s): Tablet does not respond, Name %s, MaxX %d, max time %d, time passed %ld\n",
                "initDevice", label.c_str(), name.c_str(), maxX, m_replyTimeout.load(),
                static_cast<long>(elapsedMs(start)));
        return -1;
    }
    lprintf(4, "%s(%s): Tablet found, Name %s, time passed %ld\n", "initDevice", label.c_str(), name.c_str(),
            static_cast<long>(elapsedMs(start)));
    return result;
}

int WQXDevice::initDevice(bool brightnessMissing, bool backgroundMissing, bool inkThresholdMissing) {
    // Waits for caps, then queues the setup in one sequence, but only with a known name and a
    // link. An m_intent of 0 adds the status, the optional ink threshold, the colour defaults and
    // the pen data format; any other intent reads only the UIDs.
    lprintf(5, "%s(): wait caps(2)\n", "initDevice");
    waitMessage(pad::GET_PAD_CAPS_CMD);

    std::string name;
    {
        ScopedLock hold(m_lock);
        name = m_name;
    }
    WProtocol* l = link();
    if (!name.empty() && l != nullptr) {
        l->beginSequence();
        if (m_intent == 0) {
            requestStatus();
            if (inkThresholdMissing)
                requestInkThreshold();
            if (isColorModel()) {
                if (brightnessMissing)
                    requestBrightness();
                // The background is set to white only when the caller reports it missing. On
                // colour models a black pen at thickness 1 and a clip rectangle over the whole LCD
                // are always sent.
                if (backgroundMissing)
                    devSetBackground(0xFFFFFF);
                int width = 0, height = 0;
                {
                    ScopedLock hold(m_lock);
                    width = m_lcdWidth;
                    height = m_lcdHeight;
                }
                devSetPenColor(0x000000, 1);
                devSetClipRect(0, 0, width, height);
            }
            requestInkMode();
            // Format 3 is used on a serial link or with RSA crypto, otherwise format 0.
            const bool format3 = l->getProtocolType() == WProtocol::eProtocolSerial || cryptoIsRsa();
            lprintf(5, format3 ? "%s(): requesting pen data format 3\n" : "%s(): requesting pen data format 0\n",
                    "initDevice");
            devSetVectorFormat(format3 ? 3 : 0);
        }
        requestUid();
        requestUid2();
        l->endSequence();
    }
    ScopedLock hold(m_lock);
    // Success needs a name and a positive m_maxX, both read again under m_lock.
    return (!m_name.empty() && m_maxX > 0) ? 0 : -1;
}
