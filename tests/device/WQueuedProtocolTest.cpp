/*
 * Tests the queued transmit machinery through a fake link whose wire is an in-memory Wire and
 * whose answers come from the test thread. sendMessage puts 0xEE before each command and enqueues
 * it. Once start() launches the transmit thread, each message reaches transmitMessage in order,
 * which records it on the Wire. For WaitForAnswer messages it then blocks until answer() is called
 * or the listener's timeout runs out. The test thread calls waitSent before answering and reads
 * the listener's confirmations afterwards; wire and listener are declared before the link in each
 * test, so they outlive it and its thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingListener.h"
#include "device/WQueuedProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What went onto the "wire"; outlives the link.
class Wire {
public:
    // Called on the transmit thread; each frame is copied in under the lock, and every waiter is
    // woken to recheck its count.
    void put(const Bytes& data) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(data);
        m_changed.notify_all();
    }
    std::vector<Bytes> sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    // Returns true once at least n frames were put, or false after five seconds, so a stalled
    // transmit thread fails an assertion instead of hanging the test.
    bool waitSent(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_sent.size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_sent;
};

// A queued link whose wire is a list in memory and whose pad answers when
// the test says so.
class FakeQueuedLink : public WQueuedProtocol {
public:
    // The listener is kept here as well, because transmitMessage reads its timeout for each
    // message.
    FakeQueuedLink(RecordingListener* listener, Wire& wire)
        : WQueuedProtocol(listener), m_listener(listener), m_wire(wire) {}
    // Stopping the thread here, while this object is still whole, keeps the thread from calling
    // this class's transmitMessage after the derived members are gone.
    ~FakeQueuedLink() override { stopTransmitThread("~FakeQueuedLink"); }

    void start() override { startTransmitThread(); }
    bool isOpen() override { return hasTransmitThread(); }
    // Only the wire copy gets the 0xEE byte: {0x21, 0x02, 0x03} goes out as {0xEE, 0x21, 0x02,
    // 0x03}, while the command kept for the listener stays as given.
    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override {
        Bytes command(data, data + length);
        Bytes wire = command;
        wire.insert(wire.begin(), 0xEE);  // stands for the link's framing
        enqueue(WQXTransmitMessage(wire, command, flags), "sendMessage");
    }
    int getProtocolType() override { return eProtocolTcp; }
    int getDeviceName(std::string& out) override {
        out = "fake";
        return 0;
    }

    void answer(uint32_t state) { setAnswer(state); }

protected:
    // The answer is cleared before the frame is put, so a test that waits for the frame and then
    // answers cannot have its answer wiped, and a stale answer cannot release this message.
    // Messages without WaitForAnswer count as sent at once.
    bool transmitMessage(const WQXTransmitMessage& message) override {
        resetAnswer();
        m_wire.put(message.getData());
        if (!message.isWaitForAnswer())
            return true;
        return waitForAnswer(m_listener->getTimeout()) == eWaitAnswered;
    }

private:
    RecordingListener* m_listener;
    Wire& m_wire;
};

// Takes the command by value so tests can pass a braced list.
void send(WProtocol& link, Bytes command, uint32_t flags) {
    link.sendMessage(command.data(), static_cast<uint32_t>(command.size()), flags);
}

// Each flag test reads one bit: 0x01 sleep after, 0x02 wait for answer, 0x04 get feature, 0x10
// line action; 0x08 sets none of the four. A default-constructed message then takes data, command
// and flags by assignment.
TEST(WQXTransmitMessage, FlagTestsReadTheirOwnBit) {
    struct Case {
        uint32_t flags;
        bool sleep, wait, get, line;
    } cases[] = {
        {0x00, false, false, false, false}, {0x01, true, false, false, false},
        {0x02, false, true, false, false},  {0x04, false, false, true, false},
        {0x08, false, false, false, false}, {0x10, false, false, false, true},
        {0x1F, true, true, true, true},
    };
    for (const Case& c : cases) {
        WQXTransmitMessage m({1}, {2, 3}, c.flags);
        EXPECT_EQ(c.sleep, m.isSleepAfter()) << c.flags;
        EXPECT_EQ(c.wait, m.isWaitForAnswer()) << c.flags;
        EXPECT_EQ(c.get, m.isGetFeature()) << c.flags;
        EXPECT_EQ(c.line, m.isLineAction()) << c.flags;
        WQXTransmitMessage copy;
        copy = m;
        EXPECT_EQ(Bytes({1}), copy.getData());
        EXPECT_EQ(Bytes({2, 3}), copy.getCommand());
        EXPECT_EQ(c.flags, copy.getFlags());
    }
}

// A new link reports a report size of 256, no compression and no bulk support, and both setters
// read back what they were given.
TEST(WProtocol, FreshLinkHasDefaultImageSettings) {
    RecordingListener listener;
    Wire wire;
    FakeQueuedLink link(&listener, wire);
    EXPECT_EQ(256u, link.getReportSize());
    EXPECT_EQ(0, link.getImageCompression());
    EXPECT_FALSE(link.isBulkSupported());
    link.setReportSize(7087);
    link.setImageCompression(1);
    EXPECT_EQ(7087u, link.getReportSize());
    EXPECT_EQ(1, link.getImageCompression());
}

TEST(WQueuedProtocol, SendsInOrderAndConfirmsOnlyWhatAsksForAnAnswer) {
    RecordingListener listener;
    listener.m_timeout = 0;  // answers decide, not the clock
    Wire wire;
    FakeQueuedLink link(&listener, wire);
    link.start();
    ASSERT_TRUE(link.isOpen());

    // The first message needs no answer, so the second follows at once and holds the thread.
    // Answering it lets the third out, which holds again until refused; after that the fourth
    // goes.
    send(link, {0x20, 0x01}, 0);
    send(link, {0x21, 0x02, 0x03}, WQXTransmitMessage::WaitForAnswer);
    send(link, {0x22, 0x04}, WQXTransmitMessage::WaitForAnswer | WQXTransmitMessage::SleepAfter);
    send(link, {0x23, 0x05}, 0);

    // Waiting for the frame first makes sure the answer comes after transmitMessage has cleared
    // the previous one.
    ASSERT_TRUE(wire.waitSent(2));
    link.answer(WQueuedProtocol::eAnswerOk);
    ASSERT_TRUE(wire.waitSent(3));
    link.answer(WQueuedProtocol::eAnswerRefused);
    ASSERT_TRUE(wire.waitSent(4));

    EXPECT_EQ((std::vector<Bytes>{{0xEE, 0x20, 0x01}, {0xEE, 0x21, 0x02, 0x03}, {0xEE, 0x22, 0x04}, {0xEE, 0x23, 0x05}}),
              wire.sent());
    // Success gives the whole command back, failure its first byte alone.
    EXPECT_EQ((std::vector<Bytes>{{0x21, 0x02, 0x03}, {0x22}}), listener.confirmed());
}

// With a 20 ms timeout and no answer, the message is confirmed as failed, leaving only its first
// byte 0x26.
TEST(WQueuedProtocol, SilentPadConfirmsAsFailureAfterTheTimeout) {
    RecordingListener listener;
    listener.m_timeout = 20;
    Wire wire;
    FakeQueuedLink link(&listener, wire);
    link.start();
    send(link, {0x26, 0x00, 0x01}, WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(listener.waitConfirmed(1));
    EXPECT_EQ((std::vector<Bytes>{{0x26}}), listener.confirmed());
}

// Without start there is no transmit thread: messages stay queued, flush works on an empty queue,
// and it drops five queued messages without sending or confirming any.
TEST(WQueuedProtocol, WithoutTransmitThreadMessagesQueueUpAndFlushEmptiesTheQueue) {
    RecordingListener listener;
    Wire wire;
    FakeQueuedLink link(&listener, wire);  // never started
    EXPECT_FALSE(link.isOpen());
    link.flushQueue();
    EXPECT_EQ(0u, link.getQueueSize());
    for (int i = 0; i < 5; ++i)
        send(link, {0x20, static_cast<uint8_t>(i)}, WQXTransmitMessage::WaitForAnswer);
    EXPECT_EQ(5u, link.getQueueSize());
    link.flushQueue();
    EXPECT_EQ(0u, link.getQueueSize());
    EXPECT_TRUE(wire.sent().empty());
    EXPECT_TRUE(listener.confirmed().empty());
}

TEST(WQueuedProtocol, ShutdownReleasesAnUnlimitedAnswerWaitAndSendsNothingMore) {
    RecordingListener listener;
    listener.m_timeout = 0;  // the in-flight message would wait for ever
    Wire wire;
    // Held by pointer so the link can be destroyed mid-test while the wire and listener stay
    // readable.
    auto link = std::make_unique<FakeQueuedLink>(&listener, wire);
    link->start();
    send(*link, {0x21, 0x01}, WQXTransmitMessage::WaitForAnswer);
    ASSERT_TRUE(wire.waitSent(1));
    send(*link, {0x22, 0x02}, WQXTransmitMessage::WaitForAnswer);
    send(*link, {0x23, 0x03}, 0);
    // The message in flight is no longer counted, so only the two behind it are.
    EXPECT_EQ(2u, link->getQueueSize());

    link.reset();  // must return although the pad never answers

    EXPECT_EQ((std::vector<Bytes>{{0xEE, 0x21, 0x01}}), wire.sent());
    // The message in flight is given up as failed, so a waiting caller is
    // released; the queued ones are dropped unsent and unconfirmed.
    EXPECT_EQ((std::vector<Bytes>{{0x21}}), listener.confirmed());
}

// Destroying a link whose thread waits on an empty queue must return; the test passes by not
// hanging.
TEST(WQueuedProtocol, IdleTransmitThreadEndsOnShutdown) {
    RecordingListener listener;
    Wire wire;
    auto link = std::make_unique<FakeQueuedLink>(&listener, wire);
    link->start();
    EXPECT_EQ(WQueuedProtocol::eThreadRunning, link->getThreadState());
    link.reset();
    SUCCEED();
}

}  // namespace
