#include "device/WTcpProtocol.h"

#include <algorithm>

#include "QXJCShared/lprintf.h"
#include "device/WTcpPacket.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

namespace {

constexpr uint32_t OpenPollMs = 10;

}  // namespace

// Hands what the reader reassembled to the link and its listener.
class WTcpProtocol::LinkReceiver : public WTcpPacket::Receiver {
public:
    explicit LinkReceiver(WTcpProtocol& link) : m_link(link) {}

    void answer(uint8_t id) override {
        // A reply is taken once. Cleared before the transmit thread wakes, so
        // that it cannot be cleared behind the next read's back.
        if (id != WTcpPacket::Ack && id != WTcpPacket::Nak)
            m_link.m_awaitedReply.store(WTcpPacket::NoReply);
        m_link.setAnswer(id == WTcpPacket::Nak ? eAnswerRefused : eAnswerOk);
    }
    void deliver(const uint8_t* data, uint32_t length) override {
        if (m_link.m_pListener == nullptr)
            return;
        const int consumed = m_link.m_pListener->processMessage(data, length);
        if (consumed <= 0)
            lprintf3("%s(%p, %d): processMessage() returns %d\n", "received", static_cast<const void*>(data),
                     static_cast<int>(length), consumed);
    }
    int awaitedReply() override { return m_link.m_awaitedReply.load(); }

private:
    WTcpProtocol& m_link;
};

WTcpProtocol::WTcpProtocol(const std::string& address, uint32_t connectTimeoutMs, WProtocolListener* listener)
    : WQueuedProtocol(listener), CTcpIp(IpAdress(address), connectTimeoutMs, DeferStart{}) {
    // Only now are the slots the worker calls in place.
    startWorker();
}

WTcpProtocol::~WTcpProtocol() {
    stopTransmitThread("~WTcpProtocol");
    stopWorker();
}

void WTcpProtocol::start() {
    setAliveInterval(AliveIntervalMs);
    if (isOpen())
        startTransmitThread();
}

bool WTcpProtocol::isOpen() {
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
    const bool read = command.size() >= 2 && command[0] == WTcpPacket::ReadRequest;
    std::string address;
    getAddress().getText(address);

    bool answered = false;
    for (uint32_t attempt = 0; attempt < MaxAttempts && !answered; ++attempt) {
        resetAnswer();
        // Each attempt its own token, so that the reader drops what it holds
        // of a reply to the one before.
        m_awaitedReply.store(read ? static_cast<int>((++m_attempts & 0x7FFFFF) << 8 | command[1])
                                  : WTcpPacket::NoReply);
        const int rc = transmit(packet.data(), static_cast<uint32_t>(packet.size()));
        if (rc < 0)
            lprintf2("%s(%s): transmit return error %d, 0x%x\n", "processMessage", address.c_str(), rc,
                     static_cast<unsigned>(rc));
        const uint64_t sentAt = currentTickMs();
        const WaitResult result = waitForAnswer(wait);
        if (result == eWaitTimeout)
            lprintf2("%s(%s): transmit msg results in timeout after %ld msec\n", "processMessage", address.c_str(),
                     static_cast<long>(elapsedMs(sentAt)));
        if (result == eWaitStopped)
            break;
        // A refusal is sent again at once.
        answered = result == eWaitAnswered;
    }
    m_awaitedReply.store(WTcpPacket::NoReply);
    return answered;
}

void WTcpProtocol::received(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 1)
        return;
    LinkReceiver receiver(*this);
    m_reader.push(data, length, currentTickMs(), receiver);
}

void WTcpProtocol::nothingReceived() {
    LinkReceiver receiver(*this);
    m_reader.quiet(currentTickMs(), receiver);
}

void WTcpProtocol::statusChanged(uint32_t state) {
    if (state != Alive) {
        // What is held belongs to a connection that is gone.
        const uint32_t dropped = m_reader.reset();
        if (dropped != 0)
            lprintf2("%s(%s): Connection state %s, dropped %u bytes of a partial message\n", "statusChanged",
                     getAddress().toString().c_str(), stateName(state), static_cast<unsigned>(dropped));
        CTcpIp::statusChanged(state);
        return;
    }
    if (m_pListener != nullptr)
        m_pListener->getStatus();
    lprintf3("%s(): Requesting Alive-Package getStatus()\n", "statusChanged");
}
