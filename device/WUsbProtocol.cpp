/*
 * Speaks to a pad over HID. sendMessage splits each command into the bytes that go on the wire and
 * the command the listener is told about. processFeature then runs the transfer on the calling
 * thread and reports the result before returning. Input reports from the worker are trimmed by
 * report id before they reach the listener.
 */
#include "device/WUsbProtocol.h"

#include <algorithm>
#include <cstring>

#include "QXJCShared/lprintf.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

namespace {

constexpr uint8_t ReadRequest = 0x80;
constexpr uint32_t SettleStepMs = 20;

}  // namespace

WUsbProtocol::WUsbProtocol(uint32_t productId, const std::string& deviceName, WProtocolListener* listener)
    : CHid(VendorId, productId, deviceName.c_str()), m_pListener(listener) {}

WUsbProtocol::~WUsbProtocol() {
    // The worker calls our slots: it must be gone before our part is.
    try {
        // close ends the worker; an exception from it is logged and swallowed so the destructor
        // does not throw.
        close();
    } catch (...) {
        lprintf1("%s(): caught exception\n", "~WUsbProtocol");
    }
}

void WUsbProtocol::start() {
    open();
    if (!hasWorker())
        return;
    // Give the pad a moment after the open before the first command.
    uint64_t opened = currentTickMs();
    while (elapsedMs(opened) < SettleMs)
        quorb::Thread::sleep(SettleStepMs);
}

bool WUsbProtocol::isOpen() {
    return hasWorker();
}

bool WUsbProtocol::isBulkSupported() {
    return CHid::isBulkSupported();
}

int WUsbProtocol::getDeviceName(std::string& out) {
    return CHid::getDeviceName(out);
}

void WUsbProtocol::sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) {
    // A null pointer is treated as empty, so the length checks in processFeature reject it with a
    // log line.
    if (!data)
        length = 0;
    WQXTransmitMessage::Bytes command(data, data + length);
    WQXTransmitMessage::Bytes wire;
    if (length > 0 && data[0] == ReadRequest) {
        // Example: {0x80, 0x21} goes out as {0x21}, while the command keeps both bytes.
        wire.assign(data + 1, data + length);
        // Any command starting with 0x80 becomes a read; one flagged IsGetFeature without 0x80 is
        // also read, with its first byte as the id.
        if (!(flags & WQXTransmitMessage::IsGetFeature)) {
            lprintf2("%s(): Command 0x%x, 0x%x should have IsGetFeature set\n", "sendMessage", data[0],
                     length > 1 ? data[1] : 0);
            flags |= WQXTransmitMessage::IsGetFeature;
        }
    } else {
        wire = command;
    }
    processFeature(WQXTransmitMessage(std::move(wire), std::move(command), flags));
}

void WUsbProtocol::processFeature(const WQXTransmitMessage& message) {
    const WQXTransmitMessage::Bytes& wire = message.getData();
    const WQXTransmitMessage::Bytes& command = message.getCommand();
    const uint32_t wireLength = static_cast<uint32_t>(wire.size());

    if (message.isGetFeature()) {
        if (wireLength > FeatureBufferSize) {
            lprintf2("%s(): cannot proccess feature, msg len %d max len %d\n", "processFeature",
                     static_cast<int>(wireLength), static_cast<int>(FeatureBufferSize));
            return;
        }
        // Without a report id there is nothing to ask for.
        if (wireLength == 0) {
            lprintf2("%s(): cannot proccess feature, msg len %d, min len 1\n", "processFeature", 0);
            return;
        }
        // Zero-filled so the bytes after the request are 0; the full 256 bytes go to getFeature
        // and, on success, to the listener, whatever rc says.
        uint8_t buffer[FeatureBufferSize] = {0};
        std::memcpy(buffer, wire.data(), wireLength);
        int rc = getFeature(buffer, FeatureBufferSize);
        if (rc > 0) {
            if (m_pListener)
                m_pListener->processMessage(buffer, FeatureBufferSize);
        } else {
            lprintf2("%s(): getFeature() return ERR\n", "processFeature");
            logHexDump(3, "WUsbProtocol::processFeature(getFeature())", wire.data(), wireLength);
        }
    } else {
        // A write needs a report id and at least one byte after it.
        if (wireLength < 2) {
            lprintf2("%s(): cannot proccess feature, msg len %d, min len 2\n", "processFeature",
                     static_cast<int>(wireLength));
            return;
        }
        int rc = setFeature(wire.data(), wireLength);
        if (rc > 0) {
            if (m_pListener)
                m_pListener->messageConfirmed(command.data(), static_cast<uint32_t>(command.size()));
        } else {
            lprintf2("%s(): setFeature() return ERR\n", "processFeature");
            logHexDump(3, "WUsbProtocol::processFeature(setFeature())", wire.data(), wireLength);
            if (m_pListener)
                m_pListener->messageConfirmed(command.data(), 1);
        }
    }
    // Sleeps after both a successful and a failed transfer; early rejections return before this.
    if (message.isSleepAfter())
        quorb::Thread::sleep(WQXTransmitMessage::SleepAfterMs);
}

void WUsbProtocol::sendBulk(uint8_t commandId, const uint8_t* data, uint32_t length, uint32_t) {
    // The trailing argument is not used.
    int rc = transmit(data, length);
    if (rc <= 0) {
        lprintf2("%s(): transmit(0x%p, %d) return ERR\n", "sendBulk", static_cast<const void*>(data),
                 static_cast<int>(length));
        logHexDump(3, "WUsbProtocol::sendBulk()", &commandId, 1);
    }
    // Success and failure alike release the device's wait for the image.
    if (m_pListener)
        m_pListener->messageConfirmed(&commandId, 1);
}

uint32_t WUsbProtocol::inputReportLength(uint8_t reportId, uint32_t length) {
    uint32_t limit;
    switch (reportId) {
    case 0x01:
        limit = 7;
        break;
    case 0x10:
        limit = 17;
        break;
    case 0x30:
        limit = 9;
        break;
    case 0x31:
        limit = 21;
        break;
    default:
        // Unknown ids pass through at their full length.
        return length;
    }
    // Example: a 64-byte 0x10 report is cut to 17 bytes; a 10-byte one stays at 10.
    return std::min(length, limit);
}

void WUsbProtocol::received(const uint8_t* data, uint32_t length) {
    if (!data || length == 0)
        return;
    if (m_pListener)
        m_pListener->processMessage(data, inputReportLength(data[0], length));
}

void WUsbProtocol::eventReceived(uint32_t code) {
    if (m_pListener)
        m_pListener->eventReceived(code);
}
