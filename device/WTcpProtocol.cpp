/*
 * Runs the TCP link. sendMessage frames each command with WTcpPacket and queues it.
 * transmitMessage, on the transmit thread, sends it and waits for an answer, sending it again
 * after a NAK or a time-out. The TCP worker passes the bytes it receives through received into
 * m_receiver, which calls answer to set or clear the state that waitForAnswer watches. Each
 * attempt must publish before it transmits, and the loop withdraws when it ends.
 */
#include "device/WTcpProtocol.h"

#include <algorithm>

#include "QXJCShared/lprintf.h"
#include "device/WTcpPacket.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

namespace {

constexpr uint32_t OpenPollMs = 10;

}  // namespace

WTcpProtocol::WTcpProtocol(const std::string& address, uint32_t connectTimeoutMs, WProtocolListener* listener)
    : WQueuedProtocol(listener), CTcpIp(IpAdress(address), connectTimeoutMs, DeferStart{}) {
    // Only now are the slots the worker calls in place.
    startWorker();
}

WTcpProtocol::~WTcpProtocol() {
    // The transmit thread goes first because it publishes to m_receiver and sends on the link; the
    // worker, which feeds m_receiver, stops after it.
    stopTransmitThread("~WTcpProtocol");
    stopWorker();
}

void WTcpProtocol::start() {
    setAliveInterval(AliveIntervalMs);
    if (isOpen())
        startTransmitThread();
}

bool WTcpProtocol::isOpen() {
    // Polls every 10 ms and has no limit of its own, so it returns only once the state leaves
    // Waiting.
    while (getState() == Waiting)
        quorb::Thread::sleep(OpenPollMs);
    return getState() == Connected;
}

int WTcpProtocol::getDeviceName(std::string& out) {
    getAddress().getText(out);
    return 0;
}

void WTcpProtocol::sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) {
    WQXTransmitMessage::Bytes packet;
    if (!WTcpPacket::build(data, length, flags, packet))
        return;
    WQXTransmitMessage::Bytes command(data, data + length);
    enqueue(WQXTransmitMessage(std::move(packet), std::move(command), flags), "sendMessage");
}

bool WTcpProtocol::transmitMessage(const WQXTransmitMessage& message) {
    const uint32_t timeout = m_pListener != nullptr ? m_pListener->getTimeout() : DefaultTimeoutMs;
    // 0 waits without limit; the largest finite wait stays below the
    // semaphore's "forever".
    const uint32_t wait =
        timeout == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(2ull * timeout, 0xFFFFFFFEull));
    const WQXTransmitMessage::Bytes& packet = message.getData();
    const WQXTransmitMessage::Bytes& command = message.getCommand();
    const bool read = message.isGetFeature();
    // Taken from the command, not the packet; it is only matched against replies when `read` is
    // set.
    const uint8_t reportId = WTcpPacket::readId(command.data(), static_cast<uint32_t>(command.size()));
    std::string address;
    getAddress().getText(address);

    bool answered = false;
    for (uint32_t attempt = 0; attempt < MaxAttempts && !answered; ++attempt) {
        // Published before the packet goes out, so an ACK that comes back before transmit returns
        // still finds the command in flight, and the previous attempt's answer is cleared.
        m_receiver.publish(read, reportId);
        const int rc = transmit(packet.data(), static_cast<uint32_t>(packet.size()));
        // A failed send is only logged; the wait still runs and the attempt still counts.
        if (rc < 0)
            lprintf2("%s(%s): transmit return error %d, 0x%x\n", "processMessage", address.c_str(), rc,
                     static_cast<unsigned>(rc));
        const uint64_t sentAt = currentTickMs();
        const WaitResult result = waitForAnswer(wait);
        if (result == eWaitTimeout)
            lprintf2("%s(%s): transmit msg results in timeout after %ld msec\n", "processMessage", address.c_str(),
                     static_cast<long>(elapsedMs(sentAt)));
        // The wait was ended by the link stopping, so no further attempt is made.
        if (result == eWaitStopped)
            break;
        // A refusal is sent again at once.
        answered = result == eWaitAnswered;
    }
    // Replies owed to an ACKed read still reach the listener after this.
    m_receiver.withdraw();
    return answered;
}

void WTcpProtocol::received(const uint8_t* data, uint32_t length) {
    m_receiver.received(data, length);
}

void WTcpProtocol::answer(State state) {
    // eNone clears the previous answer so the next wait starts fresh.
    if (state == eNone)
        resetAnswer();
    else
        setAnswer(state == eRefused ? eAnswerRefused : eAnswerOk);
}

void WTcpProtocol::statusChanged(uint32_t state) {
    // Every state other than Alive drops the receiver's held bytes and owed replies, then goes to
    // the base handler.
    if (state != Alive) {
        // What is held belongs to a connection that is gone.
        const uint32_t dropped = m_receiver.connectionChanged();
        if (dropped != 0)
            lprintf2("%s(%s): Connection state %s, dropped %u bytes of a partial message\n", "statusChanged",
                     getAddress().toString().c_str(), stateName(state), static_cast<unsigned>(dropped));
        CTcpIp::statusChanged(state);
        return;
    }
    // Alive stays here: the listener is asked for a status request instead of calling the base.
    if (m_pListener != nullptr)
        m_pListener->getStatus();
    lprintf3("%s(): Requesting Alive-Package getStatus()\n", "statusChanged");
}
