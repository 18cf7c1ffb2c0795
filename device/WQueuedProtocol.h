// The command queue and transmit thread that the serial and TCP links share.
//
// A queued link derives from WQueuedProtocol (which is a WProtocol) first and
// from its transport front second. Its sendMessage frames or wraps the request
// and calls enqueue; the transmit thread takes the messages one at a time, in
// order, and hands each to the link's transmitMessage, which sends it and waits
// as the link prescribes. The queue confirms the message to the listener when
// its WaitForAnswer bit is set and sleeps after it when SleepAfter is set.
//
// Ownership and shutdown: the link owns its transmit thread. Because the
// thread calls the link's transmitMessage, a derived link must call
// stopTransmitThread in its own destructor, before its members go; the base
// destructor only repeats it for a thread that was never in a step.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "device/WProtocol.h"
#include "quorb/Thread.h"

class WQueuedProtocol;

// Transmit thread of a queued link; its body is the link's runQueue.
class WTransmitThread : public quorb::Thread {
public:
    explicit WTransmitThread(WQueuedProtocol* link) : m_link(link) {}
    // Joins. The link has set its stop flag and woken the thread before.
    ~WTransmitThread() override;

protected:
    void run() override;

private:
    WQueuedProtocol* const m_link;
};

class WQueuedProtocol : public WProtocol {
public:
    enum ThreadState : uint32_t { eThreadNotStarted = 0, eThreadRunning = 1, eThreadEnded = 2 };
    enum AnswerState : uint32_t { eAnswerNone = 0, eAnswerOk = 1, eAnswerRefused = 2 };
    enum WaitResult { eWaitAnswered, eWaitRefused, eWaitTimeout, eWaitStopped };

    explicit WQueuedProtocol(WProtocolListener* listener);
    ~WQueuedProtocol() override;

    void flushQueue() override;
    uint32_t getQueueSize() override;

    // The transmit thread's body: runs steps until the stop flag is set.
    void runQueue();

    uint32_t getThreadState() const { return m_threadState.load(); }
    bool hasTransmitThread() const { return m_thread != nullptr; }

protected:
    // Sends one message and waits as the link prescribes, on the transmit
    // thread. Returns false when the message failed (it is then confirmed
    // with length 1).
    virtual bool transmitMessage(const WQXTransmitMessage& message) = 0;

    // Appends a message and wakes the transmit thread. False (logged with
    // `operation`) when the queue could not take it; the message is lost.
    bool enqueue(WQXTransmitMessage message, const char* operation);

    // Creates and starts the transmit thread; false (logged) when it cannot
    // start, and the link then keeps no thread: messages queue up unsent.
    bool startTransmitThread();

    // Sets the stop flag, wakes the thread (also out of an answer wait), waits
    // for it to end and deletes it. Idempotent.
    void stopTransmitThread(const char* caller);

    // One wake-up of the transmit thread: sends queued messages until the
    // queue is empty or the stop flag is set.
    void processMessage();

    // Called by the link's receive path with eAnswerOk or eAnswerRefused.
    void setAnswer(uint32_t state);
    // Before a message is sent, so that a stale answer does not count.
    void resetAnswer() { m_answerState.store(eAnswerNone); }
    // Waits for an answer to the message in flight: up to timeoutMs per
    // wake-up (0: without limit); a wake-up without an answer waits again.
    // eWaitStopped when the link is shutting down: give the message up.
    WaitResult waitForAnswer(uint32_t timeoutMs);

    bool isStopping() const { return m_stop.load(); }

    WProtocolListener* const m_pListener;

private:
    void confirm(const WQXTransmitMessage& message, bool ok);

    std::deque<WQXTransmitMessage> m_queue;  // guarded by m_lock
    std::atomic<uint32_t> m_threadState{eThreadNotStarted};
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_answerState{eAnswerNone};
    quorb::CountingSemaphore m_answerSemaphore;
    // Created and deleted by the owner's thread only.
    std::unique_ptr<WTransmitThread> m_thread;
};
