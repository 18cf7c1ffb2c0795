/*
 * Ties the shared queue to a serial port. sendMessage appends the CRC, frames the command and
 * enqueues it. On the transmit thread, transmitMessage writes the frame and, for commands that
 * wait, loops over waitForAnswer and resends on a refusal. On the front's worker thread, received
 * feeds every byte to a frame Reader and hands each complete frame to deliverFrame. deliverFrame
 * turns a Command Notification into setAnswer and passes other reports to the listener.
 */
#include "device/WSerialProtocol.h"

#include <algorithm>
#include <exception>

#include "QXJCShared/lprintf.h"
#include "device/PadReports.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

namespace {

constexpr uint32_t DrainPollMs = 10;
// The transmit thread's stop polls every 10 ms; past this many polls the wait
// was unusually long.
constexpr uint64_t LongStopMs = 1000 * 10;

}  // namespace

WSerialProtocol::WSerialProtocol(uint32_t port, WProtocolListener* listener)
    : WQueuedProtocol(listener),
      CSerial(LineBaudRate, LineDataBits, LineFlowControl, LineParity, LineStopBits),
      m_port(port) {}

WSerialProtocol::~WSerialProtocol() {
    try {
        if (isOpen()) {
            // A pad that has gone must not hold the close up for ever, whatever
            // the time-out says.
            const uint32_t timeout = m_pListener != nullptr ? m_pListener->getTimeout() : DefaultTimeoutMs;
            const uint32_t limit = WProtocolListener::silentWaitLimitMs(static_cast<int32_t>(timeout));
            const uint64_t begin = currentTickMs();
            // Waits in 10 ms steps only while the thread still runs and work is left; with no
            // running thread nothing would drain, so it goes straight on.
            while (getThreadState() == eThreadRunning && (getQueueSize() > 0 || isTransmitPending()) &&
                   elapsedMs(begin) < limit)
                quorb::Thread::sleep(DrainPollMs);
            if (getThreadState() == eThreadRunning && (getQueueSize() > 0 || isTransmitPending()))
                lprintf2("%s(): some commands are still queued, terminating after timeout (%ld msecs)\n",
                         "~WSerialProtocol", static_cast<long>(elapsedMs(begin)));
        }
    } catch (...) {
        lprintf1("%s(): caught exception\n", "~WSerialProtocol");
    }
    const uint64_t stopBegin = currentTickMs();
    // Stopped before the front closes, because transmitMessage writes through the front.
    stopTransmitThread("~WSerialProtocol");
    if (elapsedMs(stopBegin) > LongStopMs)
        lprintf1("%s(): thread state exited\n", "~WSerialProtocol");
    // The front's worker calls received: it ends before the members go.
    CSerial::close();
    // Whatever is left is dropped unconfirmed.
    flushQueue();
}

void WSerialProtocol::start() {
    if (hasWorker())
        return;
    // The front adds 1 again; numbers far out of range are refused there.
    const int frontPort = static_cast<int>(std::min<uint32_t>(m_port, 0x10000)) - 1;
    // The transmit thread starts only when open returned nonzero and a worker runs; while no
    // worker runs, a later start call tries again.
    if (CSerial::open(frontPort, 0) != 0 && hasWorker())
        startTransmitThread();
}

void WSerialProtocol::signalLink() {
    enqueue(WQXTransmitMessage({}, {}, WQXTransmitMessage::LineAction), "signalLink");
    CSerial::signalLine();
}

int WSerialProtocol::getDeviceName(std::string& out) {
    return getPortName(out);
}

void WSerialProtocol::sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) {
    // Commands sent after a stop began are dropped without confirmation.
    if (isStopping())
        return;
    if (data == nullptr && length != 0) {
        lprintf2("%s(): no data for a command of %u bytes\n", "sendMessage", static_cast<unsigned>(length));
        return;
    }
    // Such commands are logged and then sent with IsGetFeature set.
    if (length >= 2 && data[0] == 0x80 && (flags & WQXTransmitMessage::IsGetFeature) == 0) {
        lprintf2("%s(): Command 0x%x, 0x%x should have IsGetFeature set\n", "sendMessage", data[0], data[1]);
        flags |= WQXTransmitMessage::IsGetFeature;
    }
    try {
        WQXTransmitMessage::Bytes command(data, data + length);
        const bool withCrc = (flags & WQXTransmitMessage::Crc16) != 0;
        // Example: command {0x10} becomes {0x10, crc low, crc high}, three bytes packed into four
        // units, with the CRC flag set in the header.
        if (withCrc) {
            const uint16_t crc = WSerialFrame::crc16(command.data(), command.size());
            command.push_back(static_cast<uint8_t>(crc & 0xFF));
            command.push_back(static_cast<uint8_t>(crc >> 8));
        }
        // A refused frame is still queued: a waiting caller gets its confirmation.
        WQXTransmitMessage::Bytes wire = WSerialFrame::encodeData(command.data(), command.size(), withCrc);
        enqueue(WQXTransmitMessage(std::move(wire), std::move(command), flags), "sendMessage");
    } catch (...) {
        lprintf1("%s(): caught an exception while accessing the queue\n", "sendMessage");
    }
}

bool WSerialProtocol::transmitMessage(const WQXTransmitMessage& message) {
    const uint32_t timeout = m_pListener != nullptr ? m_pListener->getTimeout() : DefaultTimeoutMs;
    const WQXTransmitMessage::Bytes& wire = message.getData();
    const WQXTransmitMessage::Bytes& command = message.getCommand();
    const unsigned commandId = command.empty() ? 0u : command[0];

    uint32_t attempts = 0;
    bool refused = false;
    bool timedOut = false;
    // Only a refusal repeats the send. Example: refused, refused, answered gives three attempts
    // and success; three refusals end the loop with refused set, and a time-out ends it at once.
    do {
        refused = false;
        // Cleared before each attempt so that an answer to an earlier send does not end this wait.
        if (message.isWaitForAnswer())
            resetAnswer();
        if (message.isLineAction())
            CSerial::signalLine();
        else
            transmit(wire.data(), static_cast<uint32_t>(wire.size()));
        ++attempts;
        if (!message.isWaitForAnswer())
            break;
        // Each waiting attempt also queues a line action behind the remaining messages and signals
        // the line at once.
        signalLink();
        switch (waitForAnswer(timeout)) {
        case eWaitAnswered:
            break;
        case eWaitRefused:
            refused = true;
            break;
        case eWaitTimeout:
            lprintf3("%s(): Waited for Command Notification(0x%x), result %s\n", "processMessage", commandId,
                     "timeout");
            timedOut = true;
            break;
        case eWaitStopped:
            // A stop gives the message up without the hex dump.
            return false;
        }
    } while (refused && attempts < MaxAttempts);

    // No answer is no success: the caller learns it failed (the wire is the
    // same either way, and the command is not sent again).
    const bool ok = !refused && !timedOut;
    if (!ok)
        logHexDump(2, "WSerialProtocol::processMessage(): could not send command", wire.data(),
                   static_cast<uint32_t>(wire.size()));
    return ok;
}

void WSerialProtocol::received(const uint8_t* data, uint32_t length) {
    if (data == nullptr)
        return;
    // Fed byte by byte, so a frame may span any number of calls.
    for (uint32_t i = 0; i < length; ++i)
        if (m_reader.push(data[i]))
            deliverFrame(m_reader.frame());
}

void WSerialProtocol::deliverFrame(const WSerialFrame::Bytes& frame) {
    WSerialFrame::Bytes payload;
    uint16_t calculated = 0;
    uint16_t crc = 0;
    const WSerialFrame::Status status = WSerialFrame::parse(frame.data(), frame.size(), payload, calculated, crc);
    // A damaged frame sets no answer, so a command waiting on it ends by time-out.
    if (status == WSerialFrame::eBadCrc) {
        lprintf2("%s(): CRC error in data, calculated 0x%04x, received 0x%04x\n", "received", calculated, crc);
        return;
    }
    if (status != WSerialFrame::eOk) {
        lprintf2("%s(): dropped a malformed frame (%s), %u units\n", "received", WSerialFrame::statusName(status),
                 static_cast<unsigned>(frame.size() - WSerialFrame::HeaderLength));
        return;
    }
    if (payload.empty())
        return;
    if (payload[0] == CommandNotification) {
        // A notification without a code byte counts as code 0. Only ResultResend refuses; any
        // other code answers and is logged when nonzero.
        const uint8_t code = payload.size() >= 2 ? payload[1] : 0;
        if (code != 0)
            lprintf2("%s(): Received Command Notification, result code 0x%x, %s\n", "received", code,
                     pad::resultCodeName(code));
        setAnswer(code == ResultResend ? eAnswerRefused : eAnswerOk);
        return;
    }
    if (m_pListener != nullptr)
        m_pListener->processMessage(payload.data(), static_cast<uint32_t>(payload.size()));
}
