#include "device/WTcpProtocol.h"

#include <algorithm>

#include "QXJCShared/lprintf.h"
#include "device/WTcpPacket.h"
#include "quorb/Thread.h"
#include "transport/TransportHelpers.h"

namespace {

constexpr uint32_t OpenPollMs = 10;

// Hands the pieces of the receive path to the link and its listener.
class LinkReceiver : public WTcpPacket::Receiver {
public:
    using AnswerFn = void (*)(void* link, bool refused);
    LinkReceiver(WProtocolListener* listener, void* link, AnswerFn answer)
        : m_listener(listener), m_link(link), m_answer(answer) {}

    void answer(bool refused) override { m_answer(m_link, refused); }
    int deliver(const uint8_t* data, uint32_t length) override {
        return m_listener != nullptr ? m_listener->processMessage(data, length) : static_cast<int>(length);
    }

private:
    WProtocolListener* const m_listener;
    void* const m_link;
    const AnswerFn m_answer;
};

}  // namespace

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
    std::string address;
    getAddress().getText(address);

    for (uint32_t attempt = 0; attempt < MaxAttempts; ++attempt) {
        resetAnswer();
        const int rc = transmit(packet.data(), static_cast<uint32_t>(packet.size()));
        if (rc < 0)
            lprintf2("%s(%s): transmit return error %d, 0x%x\n", "processMessage", address.c_str(), rc,
                     static_cast<unsigned>(rc));
        const uint64_t sentAt = currentTickMs();
        switch (waitForAnswer(wait)) {
        case eWaitAnswered:
            return true;
        case eWaitRefused:
            break;  // sent again at once
        case eWaitTimeout:
            lprintf2("%s(%s): transmit msg results in timeout after %ld msec\n", "processMessage", address.c_str(),
                     static_cast<long>(elapsedMs(sentAt)));
            break;
        case eWaitStopped:
            return false;
        }
    }
    return false;
}

void WTcpProtocol::received(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 1)
        return;
    LinkReceiver receiver(m_pListener, this, [](void* link, bool refused) {
        static_cast<WTcpProtocol*>(link)->setAnswer(refused ? eAnswerRefused : eAnswerOk);
    });
    WTcpPacket::dispatch(data, length, receiver);
}

void WTcpProtocol::statusChanged(uint32_t state) {
    if (state != Alive) {
        CTcpIp::statusChanged(state);
        return;
    }
    if (m_pListener != nullptr)
        m_pListener->getStatus();
    lprintf3("%s(): Requesting Alive-Package getStatus()\n", "statusChanged");
}
