/*
 * Implements the TCP front and its worker thread. CTcpIp forwards to Impl, whose thread connects
 * once, then loops: it reports Alive after an idle interval, reconnects while Disconnected,
 * receives with a short time-out, sends what transmit queued and drops the connection on a hard
 * error. transmit appends to a growable buffer under a critical section; the loop sends from
 * m_sendPosition under the same lock and empties the buffer when all of it went out. Control bits
 * coordinate the threads: the worker sets LoopRunning and then LoopEnded, and stop sets
 * StopRequested and polls for LoopEnded.
 */
#include "transport/CTcpIp.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"
#include "transport/CTcpIpImpl.h"
#include "transport/TransportHelpers.h"

namespace {

// One receive call reads at most this many bytes into the loop's stack buffer.
constexpr size_t ReceiveChunk = 1024;
// Each receive and send waits at most this long, so the loop comes back quickly to the stop flag,
// the alive timer and the output buffer.
constexpr int TransferTimeoutMs = 1;
// Keeps a loop with nothing to send or receive from spinning.
constexpr uint32_t IdleSleepMs = 10;
constexpr uint32_t StopPollMs = 20;

// A scoped lock on the critical section that can be released early; m_locked makes the destructor
// skip a second unlock.
class BufferGuard {
public:
    explicit BufferGuard(quorb::CriticalSection& cs) : m_cs(cs) { m_cs.lock(); }
    ~BufferGuard() { unlock(); }
    void unlock() {
        if (m_locked) {
            m_locked = false;
            m_cs.unlock();
        }
    }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

private:
    quorb::CriticalSection& m_cs;
    bool m_locked = true;
};

// Results that end the connection; a time-out does not count.
bool hardError(int result) {
    return result == quorb::Connection::eError || result == quorb::Connection::ePeerClosed;
}

// Both may have moved bytes, so callers also check the count.
bool transferred(int result) {
    return result == quorb::Connection::eSuccess || result == quorb::Connection::eTimeout;
}

}  // namespace

// ---------------------------------------------------------------------------
// CTcpConnection

void CTcpConnection::onError(const char*) {}

// ---------------------------------------------------------------------------
// CTcpIp::Impl

CTcpIp::Impl::Impl(CTcpIp* owner) : m_owner(owner) {
    initSocketsOnce();
}

CTcpIp::Impl::~Impl() {
    // The loop is over before the owner link and the buffer go; clearing m_owner makes every later
    // notify return at once.
    stop();
    m_owner = nullptr;
    BufferGuard guard(m_bufferLock);
    if (m_buffer != nullptr) {
        void* block = m_buffer;
        FreeMem(&block);
        m_buffer = nullptr;
    }
    m_fill = m_capacity = m_sendPosition = 0;
}

bool CTcpIp::Impl::start(const IpAdress& address) {
    stop();
    // A loop that has ended leaves its thread about to return: collect it so
    // that the thread object can start again.
    join();
    // The address is written only here and in setAddress, while no loop runs.
    m_address = address;
    if (!quorb::Thread::start()) {
        lprintf1("%s(%s): cannot start thread\n", "start", address.toString().c_str());
        m_state.store(Error);
        notifyStatus(Error);
        return false;
    }
    // Returns once the loop has set LoopRunning, which it does after reporting Waiting, or once
    // LoopEnded shows the loop already finished.
    while ((m_control.load() & (LoopRunning | LoopEnded)) == 0)
        quorb::Thread::sleep(0);
    return true;
}

void CTcpIp::Impl::stop() {
    // A loop that has already ended has LoopRunning cleared, so nothing is waited for and only its
    // stale flags are cleared.
    if ((m_control.load() & LoopRunning) != 0) {
        m_control.fetch_or(StopRequested);
        while ((m_control.load() & LoopEnded) == 0) {
            // A connect may wait a long time; ask again on every poll, since a
            // request made before the connection's wait began is not kept.
            interruptConnection();
            quorb::Thread::sleep(StopPollMs);
        }
    }
    // Clearing both bits readies the control word for the next start.
    m_control.fetch_and(~(StopRequested | LoopEnded));
}

void CTcpIp::Impl::interruptConnection() {
    // Held so that the worker cannot delete the connection while its wait is being interrupted.
    std::lock_guard<std::mutex> guard(m_connectionLock);
    if (m_connection)
        m_connection->stop();
}

uint32_t CTcpIp::Impl::capacity() {
    BufferGuard guard(m_bufferLock);
    return m_capacity;
}

uint32_t CTcpIp::Impl::queued() {
    BufferGuard guard(m_bufferLock);
    return m_fill - m_sendPosition;
}

int CTcpIp::Impl::trBuffered(const uint8_t* data, uint32_t length) {
    // No bytes is a success even with a null pointer.
    if (length == 0)
        return 0;
    if (data == nullptr)
        return -1;
    BufferGuard guard(m_bufferLock);
    // Summed in 64 bits, so fill plus length cannot wrap.
    const uint64_t needed = static_cast<uint64_t>(m_fill) + length;
    if (needed > m_capacity) {
        // Example: capacity 0 and 10 bytes give a 1010-byte block; with 10 queued, 2000 more
        // exceed it and grow it to 1010 + 2000 + 1000 = 4010.
        const uint64_t grown = static_cast<uint64_t>(m_capacity) + length + GrowthSlack;
        void* block = nullptr;
        // The debug heap takes an int size.
        if (grown > static_cast<uint64_t>(INT_MAX) || MallocMem(&block, static_cast<int>(grown)) != 0 ||
            block == nullptr) {
            // Released before logging, so the worker is not held up by the log line.
            guard.unlock();
            lprintf2("%s(): cannot allocate %u bytes\n", "trBuffered", static_cast<unsigned>(needed));
            return -1;
        }
        // The whole fill is copied, including bytes already sent, so m_sendPosition stays valid in
        // the new block.
        if (m_fill != 0)
            std::memcpy(block, m_buffer, m_fill);
        if (m_buffer != nullptr) {
            void* old = m_buffer;
            FreeMem(&old);
        }
        m_buffer = static_cast<uint8_t*>(block);
        m_capacity = static_cast<uint32_t>(grown);
    }
    std::memcpy(m_buffer + m_fill, data, length);
    m_fill += length;
    return 0;
}

void CTcpIp::Impl::setState(uint32_t state) {
    // Stored before the slot runs, so getState called from the slot agrees with its argument.
    m_state.store(state);
    notifyStatus(state);
}

void CTcpIp::Impl::notifyStatus(uint32_t state) {
    if (m_owner == nullptr)
        return;
    try {
        // An exception from a slot is logged and never reaches the loop.
        m_owner->statusChanged(state);
    } catch (...) {
        lprintf1("%s(%u): caught exception\n", "statusChanged", static_cast<unsigned>(state));
    }
}

void CTcpIp::Impl::notifyReceived(const uint8_t* data, uint32_t length) {
    if (m_owner == nullptr)
        return;
    try {
        m_owner->received(data, length);
    } catch (...) {
        lprintf1("%s(%p, %u): caught exception\n", "received", static_cast<const void*>(data),
                 static_cast<unsigned>(length));
    }
}

void CTcpIp::Impl::notifyTransmitted(const uint8_t* data, uint32_t length) {
    if (m_owner == nullptr)
        return;
    try {
        m_owner->transmitted(data, length);
    } catch (...) {
        lprintf1("%s(%p, %u): caught exception\n", "transmitted", static_cast<const void*>(data),
                 static_cast<unsigned>(length));
    }
}

int CTcpIp::Impl::connect() {
    {
        std::lock_guard<std::mutex> guard(m_connectionLock);
        // Checked under the lock that interruptConnection takes: a stop requested earlier returns
        // eStopped, and one requested later finds this connection to interrupt.
        if ((m_control.load() & StopRequested) != 0)
            return quorb::Connection::eStopped;
        m_connection.reset(new CTcpConnection());
    }
    const uint32_t ms = m_connectTimeoutMs.load();
    // Beyond the int range only "no limit" is meaningful.
    const int timeout = ms > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(ms);
    return m_connection->connectTo(m_hostText.c_str(), m_portText.c_str(), m_address.isIPv6(), timeout);
}

void CTcpIp::Impl::dropConnection() {
    // Closing and deleting under the lock keeps stop from reaching a deleted connection.
    std::lock_guard<std::mutex> guard(m_connectionLock);
    if (m_connection) {
        m_connection->close();
        m_connection.reset();
    }
}

void CTcpIp::Impl::run() {
    try {
        loop();
    } catch (...) {
        lprintf1("%s(): caught exception\n", "run");
    }
    // Runs even after an exception from loop, so LoopEnded is always set and stop always returns.
    finish();
    // Nothing of this object may be touched from here on: the owner may
    // already be deleting it.
}

void CTcpIp::Impl::loop() {
    // Waiting is reported before LoopRunning is set, so start returns with the state at Waiting or
    // later.
    setState(Waiting);
    m_control.fetch_or(LoopRunning);

    // Host and port texts are built once and reused by every reconnect.
    m_address.getText(m_hostText);
    char port[16];
    std::snprintf(port, sizeof port, "%d", static_cast<int>(m_address.getPort()));
    m_portText = port;
    const char* host = m_hostText.c_str();

    lprintf4("%s(%s): Connecting TcpServer on Port %s\n", "run", host, port);
    int r = connect();
    // The first failure is final: the state becomes Error and finish ends the thread.
    if (r != quorb::Connection::eSuccess) {
        setState(Error);
        if (r == quorb::Connection::eTimeout)
            lprintf5("%s(%s): TcpServer on Port %s timed out\n", "run", host, port);
        else
            lprintf3("%s(%s): OpSysError %ld\n", "run", host,
                     static_cast<long>(m_connection ? m_connection->lastError() : 0));
        return;
    }
    m_connection->setNoDelay(true);
    setState(Connected);
    uint64_t lastActivity = currentTickMs();
    lprintf5("%s(%s): Found TcpServer on Port %s\n", "run", host, port);

    uint8_t buffer[ReceiveChunk];
    for (;;) {
        size_t received = 0;

        const int32_t alive = m_aliveIntervalMs.load();
        // Example: with an interval of 5000, each stretch of more than 5000 ms without traffic
        // reports Alive once and restarts the timer; Alive is never stored.
        if (m_state.load() == Connected && alive > 0 && elapsedMs(lastActivity) > static_cast<uint64_t>(alive)) {
            notifyStatus(Alive);
            lastActivity = currentTickMs();
        }

        if (m_state.load() == Disconnected) {
            // While Disconnected, every pass tries again; a failure drops the connection and marks
            // the pass failed, so no transfer is tried and the state stays Disconnected for the
            // next try.
            if (connect() != quorb::Connection::eSuccess) {
                dropConnection();
                r = quorb::Connection::eError;
            } else {
                m_connection->setNoDelay(true);
                // The failure that cost the old connection must not end the
                // new one.
                r = quorb::Connection::eSuccess;
                setState(Connected);
                lastActivity = currentTickMs();
            }
        }

        // No connection means no transfer this pass.
        if (!m_connection)
            r = quorb::Connection::eError;
        if (!hardError(r)) {
            // r now holds this pass's receive result, so a hard error here skips the send below.
            r = m_connection->recvSomeOctets(buffer, sizeof buffer, &received, TransferTimeoutMs);
            if (transferred(r) && received > 0) {
                notifyReceived(buffer, static_cast<uint32_t>(received));
                lastActivity = currentTickMs();
            }
        }

        {
            BufferGuard guard(m_bufferLock);
            // The lock stays held across the send and the transmitted slot, so transmit cannot
            // move the buffer while its bytes are sent or reported.
            if (hardError(r) || m_fill <= m_sendPosition) {
                // Sleep without the lock, so that transmit is never held up.
                guard.unlock();
                // After received data the loop goes on at once; only an idle pass sleeps.
                if (received == 0)
                    quorb::Thread::sleep(IdleSleepMs);
            } else {
                size_t sent = 0;
                r = m_connection->sendSomeOctets(m_buffer + m_sendPosition, m_fill - m_sendPosition, &sent,
                                                 TransferTimeoutMs);
                if (transferred(r) && sent > 0) {
                    lastActivity = currentTickMs();
                    notifyTransmitted(m_buffer + m_sendPosition, static_cast<uint32_t>(sent));
                    m_sendPosition += static_cast<uint32_t>(sent);
                    // Example: with 100 queued and 60 sent, the next pass sends 40 from offset 60;
                    // then both reset to 0 and the buffer is reused from its start.
                    if (m_sendPosition >= m_fill)
                        m_sendPosition = m_fill = 0;
                }
            }
        }

        // Only a Connected link becomes Disconnected; a hard error from the send counts as well.
        if (hardError(r) && m_state.load() == Connected) {
            lprintf2("%s(%s): cannot receive data, Hard error detected\n", "run", host);
            setState(Disconnected);
            dropConnection();
        }

        // The pass in progress completes before the loop ends.
        if ((m_control.load() & StopRequested) != 0)
            break;
    }
}

void CTcpIp::Impl::finish() {
    try {
        // Disconnected is reported only when the link was Connected; Error and Disconnected stay
        // as they are.
        dropConnection();
        if (m_state.load() == Connected)
            setState(Disconnected);
        lprintf4("%s(%s): Thread is exiting\n", "run", m_hostText.c_str());
    } catch (...) {
        lprintf1("%s(): caught exception\n", "run");
    }
    // One atomic step clears "running" and sets "ended", so that whoever sees
    // either also sees everything the loop did.
    uint32_t control = m_control.load();
    // Retries when another bit, such as StopRequested, changed in between, so that bit is kept.
    while (!m_control.compare_exchange_weak(control, (control & ~LoopRunning) | LoopEnded)) {
    }
}

// ---------------------------------------------------------------------------
// CTcpIp

const char* CTcpIp::stateName(uint32_t state) {
    switch (state) {
    case Undefined:
        return "Undefined";
    case Waiting:
        return "Waiting";
    case Connected:
        return "Connected";
    case Disconnected:
        return "Disconnected";
    case Alive:
        return "Alive";
    case Error:
        return "Error";
    default:
        return "Unknown state";
    }
}

// The worker is never started, so the state stays Undefined.
CTcpIp::CTcpIp() : m_pImpl(new Impl(this)) {}

CTcpIp::CTcpIp(const IpAdress& address, uint32_t connectTimeoutMs) : m_pImpl(new Impl(this)) {
    m_pImpl->setConnectTimeout(connectTimeoutMs);
    // The result is not returned here; a failed start shows only as the Error state.
    m_pImpl->start(address);
}

CTcpIp::CTcpIp(const IpAdress& address, uint32_t connectTimeoutMs, DeferStart) : m_pImpl(new Impl(this)) {
    m_pImpl->setConnectTimeout(connectTimeoutMs);
    // The address is kept for startWorker, which reads it back.
    m_pImpl->setAddress(address);
}

CTcpIp::~CTcpIp() {
    // Deleting the worker stops its loop first, so no slot is called after this.
    m_pImpl.reset();
}

bool CTcpIp::startWorker() {
    const IpAdress address = m_pImpl->getAddress();
    // start stops a running loop and starts again with the kept address.
    return m_pImpl->start(address);
}

void CTcpIp::stopWorker() {
    m_pImpl->stop();
}

uint32_t CTcpIp::getState() const {
    return m_pImpl->getState();
}

const IpAdress& CTcpIp::getAddress() const {
    return m_pImpl->getAddress();
}

void CTcpIp::setAliveInterval(int32_t ms) {
    m_pImpl->setAliveInterval(ms);
}

int CTcpIp::transmit(const uint8_t* data, uint32_t length) {
    return m_pImpl->trBuffered(data, length);
}

void CTcpIp::received(const uint8_t* data, uint32_t length) {
    // The default slots log at level 5, labelled with the pad's address.
    const std::string label = "received() Received " + getAddress().toString();
    logHexDump(5, label.c_str(), data, length);
}

void CTcpIp::transmitted(const uint8_t* data, uint32_t length) {
    const std::string label = "transmitted() Transmitted " + getAddress().toString();
    logHexDump(5, label.c_str(), data, length);
}

void CTcpIp::statusChanged(uint32_t state) {
    lprintf5("%s(%s): Connection state %s\n", "statusChanged", getAddress().toString().c_str(), stateName(state));
}
