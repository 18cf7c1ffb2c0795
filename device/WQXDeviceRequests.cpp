// Read requests, the pending-reply table and the wait for replies.
#include <chrono>
#include <cmath>
#include <exception>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"
#include "device/WQXDevice.h"
#include "transport/TransportHelpers.h"

using ScopedLock = quorb::CriticalSection::Lock;

// Counts one more outstanding reply for id under m_lock; an id not yet in vPendingMessages gets an
// entry that this increment takes to 1. sendRequest and sendWrite call it before the bytes go out,
// so even an immediate reply finds its entry.
void WQXDevice::addPendingMessage(uint8_t id) {
    lprintf(5, "%s(0x%.2x)\n", "addPendingMessage", id);
    try {
        ScopedLock hold(m_lock);
        ++vPendingMessages[id];
    } catch (const std::exception&) {
        lprintf(2, "%s(): caught exception\n", "addPendingMessage");
    }
}

// Pen data ids never touch the table. For other ids the outcome is settled under m_lock: there is
// no entry, or an entry below 1 whose value is kept for the log, or an entry of 1 or more, which
// is decremented. Example: two status requests give a count of 2; the first reply leaves 1, so a
// status wait goes on, and the second brings it to 0.
void WQXDevice::receivedMessage(uint8_t id) {
    lprintf(5, "%s(0x%.2x)\n", "receivedMessage", id);
    if (pad::isPenDataId(id))
        return;
    enum { eNotPushed, eCount, eDone } outcome = eNotPushed;
    int32_t count = 0;
    {
        ScopedLock hold(m_lock);
        auto it = vPendingMessages.find(id);
        if (it == vPendingMessages.end()) {
            outcome = eNotPushed;
        } else if (it->second < 1) {
            outcome = eCount;
            count = it->second;
        } else {
            --it->second;
            outcome = eDone;
        }
    }
    // m_replySeq changes only under m_replyMutex, and waitMessage's predicate compares against it.
    // notify_all wakes the waiters for every id, because each wait's time-out also depends on
    // replies to other ids.
    if (outcome == eDone) {
        std::lock_guard<std::mutex> hold(m_replyMutex);
        ++m_replySeq;
        m_replyArrived.notify_all();
        return;
    }
    // Replies to the reset, the pad information and the public key also come
    // unasked; they are not worth a message.
    if ((id == pad::GET_PAD_INFO_CMD || id == pad::GET_SCRIBOT_PUBLIC_KEY_CMD || id == pad::RESET_DEVICE_CMD) &&
        count == 0)
        return;
    // For the three ids above, count is 0 both when the entry is missing and when it sits at 0, so
    // among them only a negative count reaches these logs.
    if (outcome == eNotPushed)
        lprintf(2, "%s(0x%x): unexpected Message, not pushed into vPendingMessages\n", "receivedMessage", id);
    else
        lprintf(2, "%s(0x%x): unexpected Message, vPendingMessages count is %d\n", "receivedMessage", id, count);
}

// An unknown id reads as 0, the same as an id whose replies have all arrived.
int32_t WQXDevice::pendingCount(uint8_t id) {
    ScopedLock hold(m_lock);
    auto it = vPendingMessages.find(id);
    return it == vPendingMessages.end() ? 0 : it->second;
}

// The first byte of a confirmed command is its report id. A null or empty command counts nothing,
// and the length is returned either way.
int WQXDevice::messageConfirmed(const uint8_t* command, uint32_t length) {
    if (command != nullptr && length > 0)
        receivedMessage(command[0]);
    return static_cast<int>(length);
}

// Returns once the count for id is below 1, checked before any sleep, so an id never requested
// returns at once. The time-out measures silence: timerStart restarts when the sum of all counts
// falls below the lowest sum seen. Example: status 1 and caps 1 make 2, and a caps reply makes 1
// and restarts the clock although the status is still missing.
void WQXDevice::waitMessage(uint8_t id) {
    uint64_t timerStart = currentTickMs();
    int32_t pending = 0;
    // -1 makes the first pass set the baseline and start the clock.
    int64_t lastTotal = -1;
    if (WProtocol* l = link())
        l->signalLink();

    for (;;) {
        // The sequence number is read before the table, so a reply counted
        // after this pass always wakes the wait below.
        uint64_t seq = 0;
        {
            std::lock_guard<std::mutex> hold(m_replyMutex);
            seq = m_replySeq;
        }
        int64_t total = 0;
        try {
            ScopedLock hold(m_lock);
            auto it = vPendingMessages.find(id);
            if (it != vPendingMessages.end())
                pending = it->second;
            for (const auto& entry : vPendingMessages)
                total += entry.second;
        } catch (const std::exception&) {
            lprintf(2, "%s(): caught exception\n", "waitMessage");
        }
        // Any awaited reply, of whatever id, is progress.
        if (total < lastTotal || lastTotal < 0) {
            lastTotal = total;
            timerStart = currentTickMs();
        }
        if (pending < 1)
            return;

        // m_replyTimeout is read again on every pass, so a change takes effect at the next
        // wake-up.
        const int32_t timeout = m_replyTimeout.load();
        const uint64_t limit = silentWaitLimitMs(timeout);
        const uint64_t elapsed = elapsedMs(timerStart);
        if (elapsed >= limit)
            break;

        std::unique_lock<std::mutex> hold(m_replyMutex);
        // The predicate ends the wait at once if a reply was counted since seq was read, and it
        // absorbs spurious wake-ups. Otherwise the wait uses up the remaining time and the loop
        // reads the table again.
        m_replyArrived.wait_for(hold, std::chrono::milliseconds(limit - elapsed), [&] { return m_replySeq != seq; });
    }

    const uint64_t waited = elapsedMs(timerStart);
    // Consumes one pending entry for id as if the reply had come, so a later wait does not wait
    // again for the lost reply, and it wakes the other waiters.
    receivedMessage(id);
    lprintf(2, "%s(0x%x): timeout, remove msg from pending messages after %u [ms]\n", "waitMessage", id,
            static_cast<unsigned>(waited));
}

// Without a link nothing is counted and nothing is sent. The request is READ_REQUEST followed by
// the id, and the reply is counted against the id.
void WQXDevice::sendRequest(uint8_t id) {
    WProtocol* l = link();
    if (l == nullptr)
        return;
    addPendingMessage(id);
    const uint8_t request[2] = {pad::READ_REQUEST, id};
    l->sendMessage(request, 2, WQXTransmitMessage::IsGetFeature);
}

void WQXDevice::getStatus() {
    // The TCP link's thread asks: nothing may escape to it.
    try {
        requestStatus();
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "getStatus");
    }
}

// These only send. The getters below wait on the same id before they read the cached fields.
void WQXDevice::requestStatus() { sendRequest(pad::GET_PAD_STATUS_CMD); }
void WQXDevice::requestInfo() { sendRequest(pad::GET_PAD_INFO_CMD); }
void WQXDevice::requestCaps() { sendRequest(pad::GET_PAD_CAPS_CMD); }
void WQXDevice::requestUid() { sendRequest(pad::GET_PAD_UID_CMD); }
void WQXDevice::requestPadPublicKey() { sendRequest(pad::GET_SCRIBOT_PUBLIC_KEY_CMD); }
void WQXDevice::requestDhPrime() { sendRequest(pad::GET_DH_PRIME_CMD); }
void WQXDevice::requestDhBase() { sendRequest(pad::GET_DH_BASE_CMD); }
void WQXDevice::requestInkMode() { sendRequest(pad::INK_MODE_CMD); }
void WQXDevice::requestInkThreshold() { sendRequest(pad::INK_THRESHOLD_CMD); }

bool WQXDevice::hasUid2() {
    ScopedLock hold(m_lock);
    return m_model == eModelStu430 || m_model == eModelStu530 || m_model == eModelStu540;
}

void WQXDevice::requestUid2() {
    if (hasUid2())
        sendRequest(pad::GET_PAD_UID_CMD2);
}

void WQXDevice::requestPenColor() {
    if (isColorModel())
        sendRequest(pad::GET_PENCOLOR_CMD);
}

void WQXDevice::requestBackground() {
    if (isColorModel())
        sendRequest(pad::GET_BACKGROUND_CMD);
}

void WQXDevice::requestClipRect() {
    if (isColorModel())
        sendRequest(pad::GET_CLIPRECT_CMD);
}

void WQXDevice::requestBrightness() {
    if (isColorModel())
        sendRequest(pad::GET_BRIGHTNESS_CMD);
}

void WQXDevice::requestTimeVectors() {
    if (isColorModel())
        sendRequest(pad::GET_TIMEVECTORS_CMD);
}

// m_statusWord holds the last result in bits 8 to 15 and the pad state in bits 0 to 7; a word of
// 0x0304 gives 3 here and 4 from queryPadState. After a time-out both return the previous value.
uint32_t WQXDevice::getLastResult() {
    requestStatus();
    waitMessage(pad::GET_PAD_STATUS_CMD);
    ScopedLock hold(m_lock);
    return (m_statusWord >> 8) & 0xFF;
}

uint32_t WQXDevice::queryPadState() {
    requestStatus();
    waitMessage(pad::GET_PAD_STATUS_CMD);
    ScopedLock hold(m_lock);
    return m_statusWord & 0xFF;
}

// Sends nothing: it waits only for a UID request that is already pending, and otherwise returns
// the cached m_deviceId at once.
uint32_t WQXDevice::getDeviceId() {
    waitMessage(pad::GET_PAD_UID_CMD);
    ScopedLock hold(m_lock);
    return m_deviceId;
}

uint32_t WQXDevice::getFirmwareVersion(uint32_t& out) {
    waitMessage(pad::GET_PAD_INFO_CMD);
    ScopedLock hold(m_lock);
    out = m_firmwareVersion;
    return out;
}

void WQXDevice::getModelName(std::string& out) {
    waitMessage(pad::GET_PAD_INFO_CMD);
    ScopedLock hold(m_lock);
    out = "SCRIBOT " + m_name;
}

int32_t WQXDevice::getModel() {
    waitMessage(pad::GET_PAD_INFO_CMD);
    ScopedLock hold(m_lock);
    return m_model;
}

// Max coordinates are divided by m_resolution and multiplied by 25.4, so the resolution is taken
// as units per inch, and adding 0.5 before trunc rounds to the nearest millimetre. Example: m_maxX
// 5080 at 2540 gives 50.8, plus 0.5 is 51.3, so the width is 51.
void WQXDevice::getSizeMm(int& width, int& height) {
    waitMessage(pad::GET_PAD_CAPS_CMD);
    ScopedLock hold(m_lock);
    if (m_resolution <= 0) {
        // No resolution, no size: never a division by zero.
        width = 0;
        height = 0;
        return;
    }
    width = static_cast<int>(std::trunc(m_maxX * 25.4 / m_resolution + 0.5));
    height = static_cast<int>(std::trunc(m_maxY * 25.4 / m_resolution + 0.5));
}

void WQXDevice::getMaxCoordinates(int& x, int& y) {
    waitMessage(pad::GET_PAD_CAPS_CMD);
    ScopedLock hold(m_lock);
    x = m_maxX;
    y = m_maxY;
}

void WQXDevice::getLcdSize(int& width, int& height) {
    waitMessage(pad::GET_PAD_CAPS_CMD);
    ScopedLock hold(m_lock);
    width = m_lcdWidth;
    height = m_lcdHeight;
}

// A model without a second UID leaves out untouched. Exactly 10 bytes are copied from m_uid2, zero
// bytes included.
void WQXDevice::getUid2(std::string& out) {
    if (!hasUid2())
        return;
    requestUid2();
    waitMessage(pad::GET_PAD_UID_CMD2);
    ScopedLock hold(m_lock);
    out.assign(m_uid2, 10);
}
