/*
 * Matches each whole message the reader hands to message (on the worker thread) against the
 * command the transmit thread published. The in-flight fields and the owed set change only under
 * m_lock. Listener calls in deliver run outside the lock.
 */
#include "device/WTcpReceiver.h"

#include "QXJCShared/lprintf.h"
#include "transport/TransportHelpers.h"

void WTcpReceiver::publish(bool read, uint8_t reportId) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_inFlight = true;
    m_answered = false;
    m_read = read;
    m_reportId = reportId;
    // Cleared under the lock, so it cannot undo an answer given to this attempt.
    m_answers.answer(Answers::eNone);
}

void WTcpReceiver::withdraw() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_inFlight = false;
}

void WTcpReceiver::received(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 1)
        return;
    m_reader.push(data, length, *this);
}

uint32_t WTcpReceiver::connectionChanged() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_owed.reset();
    }
    return m_reader.reset();
}

void WTcpReceiver::message(const uint8_t* data, uint32_t length) {
    const uint8_t id = data[0];
    if (id == WTcpPacket::Ack || id == WTcpPacket::Nak) {
        logHexDump(4, "Received confirm message", data, length);
        std::lock_guard<std::mutex> hold(m_lock);
        // An ACK or NAK with nothing in flight, or after this attempt was answered, is only
        // logged.
        if (!m_inFlight || m_answered)
            return;
        m_answered = true;
        // Example: a read of 0x21 is ACKed and the attempt ends; its reply arrives later, finds
        // bit 0x21, is delivered, and the bit is cleared, so a second 0x21 is skipped.
        if (id == WTcpPacket::Ack && m_read)
            m_owed.set(m_reportId);
        m_answers.answer(id == WTcpPacket::Nak ? Answers::eRefused : Answers::eOk);
        return;
    }
    if (WTcpPacket::isPenData(id)) {
        deliver(data, length);
        return;
    }
    bool awaited = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_owed.test(id)) {
            m_owed.reset(id);
            awaited = true;
        } else if (m_inFlight && !m_answered && m_read && m_reportId == id) {
            m_answered = true;
            awaited = true;
            m_answers.answer(Answers::eOk);
        }
    }
    if (awaited)
        deliver(data, length);
    else
        lprintf2("%s(): skipped a reply to 0x%02x (%u bytes) that no read in flight awaits\n", "received",
                 static_cast<unsigned>(id), static_cast<unsigned>(length));
}

void WTcpReceiver::deliver(const uint8_t* data, uint32_t length) {
    if (m_listener == nullptr)
        return;
    const int consumed = m_listener->processMessage(data, length);
    if (consumed <= 0)
        lprintf3("%s(%p, %d): processMessage() returns %d\n", "received", static_cast<const void*>(data),
                 static_cast<int>(length), consumed);
}
