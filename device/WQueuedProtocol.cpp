/*
 * Gives each link one ordered outgoing queue that drains on a dedicated WTransmitThread. enqueue
 * appends under m_lock and posts m_queueSemaphore; runQueue waits on that semaphore and empties
 * the queue through processMessage into the derived link's transmitMessage. Start and stop are
 * handshakes polled on the atomic m_threadState. A stop sets m_stop and posts both semaphores, so
 * the thread leaves either a queue wait or an answer wait.
 */
#include "device/WQueuedProtocol.h"

#include <exception>

#include "QXJCShared/lprintf.h"
#include "quorb/CriticalSection.h"

using ScopedLock = quorb::CriticalSection::Lock;

namespace {

// With 10 ms polls, one log line per 1000 polls means one line per 10 s of waiting.
constexpr uint32_t PollMs = 10;
constexpr unsigned PollsPerLog = 1000;

}  // namespace

WTransmitThread::~WTransmitThread() {
    join();
}

void WTransmitThread::run() {
    try {
        m_link->runQueue();
    } catch (...) {
        lprintf1("%s(): caught exception\n", "WTransmitThread::run");
    }
}

WQueuedProtocol::WQueuedProtocol(WProtocolListener* listener) : m_pListener(listener) {}

WQueuedProtocol::~WQueuedProtocol() {
    stopTransmitThread("~WQueuedProtocol");
}

bool WQueuedProtocol::enqueue(WQXTransmitMessage message, const char* operation) {
    ScopedLock guard(m_lock);
    try {
        m_queue.push_back(std::move(message));
    } catch (...) {
        lprintf1("%s(): caught an exception while accessing the queue\n", operation);
        return false;
    }
    // There is one post per message, but processMessage drains everything it finds, so a later
    // post may wake it to an empty queue, which it simply leaves.
    m_queueSemaphore.post();
    return true;
}

uint32_t WQueuedProtocol::getQueueSize() {
    ScopedLock guard(m_lock);
    return static_cast<uint32_t>(m_queue.size());
}

void WQueuedProtocol::flushQueue() {
    ScopedLock guard(m_lock);
    try {
        while (!m_queue.empty())
            m_queue.pop_front();
    } catch (...) {
        lprintf1("%s(): caught an exception while accessing the queue\n", "flushQueue");
    }
}

bool WQueuedProtocol::startTransmitThread() {
    if (m_thread)
        return true;
    std::unique_ptr<WTransmitThread> thread;
    try {
        thread.reset(new WTransmitThread(this));
    } catch (...) {
        lprintf1("%s(): cannot start thread\n", "start");
        return false;
    }
    if (!thread->start()) {
        lprintf1("%s(): cannot start thread\n", "start");
        return false;
    }
    m_thread = std::move(thread);
    unsigned polls = 0;
    // Waits without limit until runQueue has marked the thread running or, if it already finished,
    // ended.
    while (m_threadState.load() == eThreadNotStarted) {
        quorb::Thread::sleep(PollMs);
        if (++polls % PollsPerLog == 0)
            lprintf1("%s(): thread not yet ready\n", "start");
    }
    return true;
}

void WQueuedProtocol::stopTransmitThread(const char* caller) {
    // The flag is set before the posts, so the woken thread sees it at its next check in
    // processMessage or waitForAnswer.
    m_stop.store(true);
    {
        ScopedLock guard(m_lock);
        m_queueSemaphore.post();
    }
    // A step may be waiting for an answer without limit; the stop flag makes
    // that wait give up.
    m_answerSemaphore.post();
    if (!m_thread)
        return;
    unsigned polls = 0;
    while (m_threadState.load() == eThreadRunning) {
        quorb::Thread::sleep(PollMs);
        if (++polls % PollsPerLog == 0)
            lprintf1("%s(): thread still running (%d)\n", caller, static_cast<int>(m_threadState.load()));
    }
    m_thread.reset();
}

void WQueuedProtocol::runQueue() {
    // Set first so that startTransmitThread's poll ends; eThreadEnded at the end releases
    // stopTransmitThread's poll.
    m_threadState.store(eThreadRunning);
    try {
        while (!m_stop.load()) {
            m_queueSemaphore.wait();
            processMessage();
        }
    } catch (...) {
        lprintf1("%s(): caught exception\n", "runQueue");
    }
    m_threadState.store(eThreadEnded);
}

void WQueuedProtocol::processMessage() {
    for (;;) {
        // Once the link is stopping nothing more goes out, also not what was
        // queued before the wake-up that brought us here.
        if (m_stop.load())
            return;
        WQXTransmitMessage message;
        bool have = false;
        {
            // Only the dequeue is locked; the send and the answer wait run unlocked, so enqueue is
            // not blocked meanwhile.
            ScopedLock guard(m_lock);
            try {
                if (!m_queue.empty()) {
                    message = std::move(m_queue.front());
                    m_queue.pop_front();
                    have = true;
                }
            } catch (...) {
                lprintf1("%s(): caught an exception while accessing the queue\n", "processMessage");
            }
        }
        if (!have)
            return;
        bool ok = false;
        try {
            ok = transmitMessage(message);
        } catch (...) {
            lprintf1("%s(): caught exception\n", "processMessage");
        }
        // A message whose transmitMessage threw counts as failed and is still confirmed.
        if (message.isWaitForAnswer())
            confirm(message, ok);
        if (message.isSleepAfter())
            quorb::Thread::sleep(WQXTransmitMessage::SleepAfterMs);
    }
}

// Example: command {0x12, 0x34} is confirmed as two bytes when ok and as the single byte 0x12 when
// failed; an empty command points at a zero byte, with length 1 on failure and length 0 on
// success.
void WQueuedProtocol::confirm(const WQXTransmitMessage& message, bool ok) {
    if (!m_pListener)
        return;
    const WQXTransmitMessage::Bytes& command = message.getCommand();
    // A failure is told by length 1; the listener reads only the first byte.
    static const uint8_t none = 0;
    const uint8_t* data = command.empty() ? &none : command.data();
    uint32_t length = ok ? static_cast<uint32_t>(command.size()) : 1;
    try {
        m_pListener->messageConfirmed(data, length);
    } catch (...) {
        lprintf1("%s(): caught exception\n", "messageConfirmed");
    }
}

void WQueuedProtocol::setAnswer(uint32_t state) {
    // Stored before the post so that the woken waiter reads this state.
    m_answerState.store(state);
    m_answerSemaphore.post();
}

WQueuedProtocol::WaitResult WQueuedProtocol::waitForAnswer(uint32_t timeoutMs) {
    for (;;) {
        bool woken = timeoutMs == 0 ? (m_answerSemaphore.wait(), true) : m_answerSemaphore.timedWait(timeoutMs);
        // m_stop is checked before the time-out and the answer, so a stop post wins even when an
        // answer is also pending.
        if (m_stop.load())
            return eWaitStopped;
        if (!woken)
            return eWaitTimeout;
        uint32_t state = m_answerState.load();
        if (state == eAnswerOk)
            return eWaitAnswered;
        if (state == eAnswerRefused)
            return eWaitRefused;
    }
}
