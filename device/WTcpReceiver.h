// The TCP link's receive side: what the pad sends, as whole messages, matched
// against the command in flight.
//
// The worker thread feeds it the stream; the reader cuts it into whole
// messages by their own bytes (WTcpPacket::Reader), and each whole message is
// matched here, under one lock, against what the transmit thread published:
//   - an ACK or NAK answers the command in flight once (a NAK refuses it);
//     an ACK to a read leaves that read's reply owed, so that the reply that
//     follows still reaches the listener whenever it comes;
//   - a reply answers the read in flight of its id, or settles a reply owed;
//     any other reply (late, duplicate, the rest of a resent read) is skipped
//     whole with one log line;
//   - pen reports go to the listener.
// The transmit thread only publishes and withdraws the command in flight
// under the same lock, so nothing it does can touch a message being read.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>

#include "device/WProtocolListener.h"
#include "device/WTcpPacket.h"

class WTcpReceiver : private WTcpPacket::Sink {
public:
    // How an answer reaches the transmit thread (the link's answer state and
    // semaphore): ok, refused, or none to forget an earlier attempt's.
    class Answers {
    public:
        enum State : uint32_t { eNone = 0, eOk = 1, eRefused = 2 };
        virtual ~Answers() = default;
        virtual void answer(State state) = 0;
    };

    // Neither is owned; both must outlive the receiver. The listener may be
    // null (nothing is delivered).
    WTcpReceiver(WProtocolListener* listener, Answers& answers) : m_listener(listener), m_answers(answers) {}
    WTcpReceiver(const WTcpReceiver&) = delete;
    WTcpReceiver& operator=(const WTcpReceiver&) = delete;

    // Transmit thread: before each attempt of a command, whether it is a read
    // and of which report; an answer to an earlier attempt no longer counts.
    void publish(bool read, uint8_t reportId);
    // Transmit thread: the command is finished or given up.
    void withdraw();

    // Worker thread: one piece of the stream.
    void received(const uint8_t* data, uint32_t length);
    // Worker thread: the connection went or came. Drops a partial message and
    // the replies owed on the old connection; returns the bytes dropped.
    uint32_t connectionChanged();

private:
    void message(const uint8_t* data, uint32_t length) override;
    void deliver(const uint8_t* data, uint32_t length);

    WProtocolListener* const m_listener;
    Answers& m_answers;
    WTcpPacket::Reader m_reader;  // worker thread only

    std::mutex m_lock;
    // Guarded by m_lock: the command in flight and the replies owed.
    bool m_inFlight = false;
    bool m_answered = false;
    bool m_read = false;
    uint8_t m_reportId = 0;
    std::bitset<256> m_owed;
};
