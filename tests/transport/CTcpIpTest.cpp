// The TCP front and its worker against the simulated pad on loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "support/ClosedPort.h"
#include "support/SimTcpPad.h"
#include "transport/CTcpIp.h"
#include "transport/CTcpIpImpl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::SimPad;
using simpad::SimTcpPad;
using testsupport::ClosedPort;
using transport_test::LogCapture;
using std::chrono::milliseconds;

// Upper bound for the waits in RecordingFront; waitFor can be given a shorter one.
const milliseconds kDeadline(10000);

// Request packets for the simulated pad; the tests send them as they stand and compare them byte
// for byte with what the pad saw.
const Bytes kGetStatus{0xA1, 0x01, 0x03, 0x03, 0x00, 0x00, 0x12, 0x00};
const Bytes kClearScreen{0x21, 0x09, 0x20, 0x03, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00};
// The exact reply expected to kClearScreen.
const Bytes kAck{0x06, 0x00, 0x00, 0x00};

// A front that records what its worker reports and lets a test wait for it.
class RecordingFront : public CTcpIp {
public:
    // DeferStart keeps the base from starting the worker, so it starts only here, after the
    // recording members exist; the destructor stops it before they are destroyed.
    RecordingFront(const IpAdress& address, uint32_t connectTimeoutMs)
        : CTcpIp(address, connectTimeoutMs, DeferStart{}) {
        startWorker();
    }
    ~RecordingFront() override { stopWorker(); }
    // Lets a test stop the worker and then read the states and log in full.
    void stopWorkerForTest() { stopWorker(); }

    // The call is counted and notified before any throw, so a test can wait for a failing
    // delivery; when it throws, that data is not recorded.
    void received(const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++receiveCalls;
        m_changed.notify_all();
        if (throwOnReceive)
            throw std::runtime_error("slot failure");
        m_received.insert(m_received.end(), data, data + length);
        m_changed.notify_all();
    }
    void transmitted(const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transmitted.insert(m_transmitted.end(), data, data + length);
        m_changed.notify_all();
    }
    // Records every reported state in order, including Alive, which getState does not keep.
    void statusChanged(uint32_t state) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        m_changed.notify_all();
    }

    bool waitFor(const std::function<bool()>& done, milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, done);
    }
    // Counts occurrences: times 2 for Connected waits for the second connect, after a reconnect.
    bool waitState(uint32_t state, size_t times = 1) {
        return waitFor([&] { return static_cast<size_t>(std::count(m_states.begin(), m_states.end(), state)) >= times; });
    }
    bool waitReceived(size_t bytes) {
        return waitFor([&] { return m_received.size() >= bytes; });
    }
    std::vector<uint32_t> states() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    // Empties the record, so the next waitReceived(n) counts only new reply bytes; this is why the
    // waits below use 5 and then 4.
    Bytes takeReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Bytes out;
        out.swap(m_received);
        return out;
    }
    Bytes transmittedBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_transmitted;
    }

    // Set by the test and read by the worker inside received without the lock.
    std::atomic<bool> throwOnReceive{false};
    std::atomic<int> receiveCalls{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint32_t> m_states;
    Bytes m_received;
    Bytes m_transmitted;
};

// Each test gets a fresh simulated pad and a server for it on loopback in the parameter's address
// family; m_pad is declared first so it exists when m_server is built from it.
class CTcpIpPad : public ::testing::TestWithParam<SimTcpPad::Family> {
protected:
    std::shared_ptr<SimPad> m_pad = SimPad::create("STU-540");
    SimTcpPad m_server{m_pad, GetParam()};
};

TEST_P(CTcpIpPad, ConnectsAndCarriesRequestsAndReplies) {
    RecordingFront front(IpAdress(m_server.address()), 2000);
    // States begin with Waiting and reach Connected; transmit returns 0 when it takes the bytes.
    ASSERT_TRUE(front.waitState(CTcpIp::Connected));
    EXPECT_EQ(front.getState(), static_cast<uint32_t>(CTcpIp::Connected));
    EXPECT_EQ(front.states().front(), static_cast<uint32_t>(CTcpIp::Waiting));
    EXPECT_EQ(front.getAddress().isIPv6(), GetParam() == SimTcpPad::Family::IPv6);

    ASSERT_EQ(front.transmit(kGetStatus.data(), static_cast<uint32_t>(kGetStatus.size())), 0);
    ASSERT_TRUE(front.waitReceived(5));
    EXPECT_EQ(front.takeReceived(), (Bytes{0x03, 0x00, 0x00, 0x00, 0x00}));

    ASSERT_EQ(front.transmit(kClearScreen.data(), static_cast<uint32_t>(kClearScreen.size())), 0);
    ASSERT_TRUE(front.waitReceived(4));
    EXPECT_EQ(front.takeReceived(), kAck);

    Bytes both = kGetStatus;
    both.insert(both.end(), kClearScreen.begin(), kClearScreen.end());
    // The front reports both requests as one run of bytes, while the server saw them as two
    // packets; the pad's clears count shows kClearScreen was acted on once.
    EXPECT_EQ(front.transmittedBytes(), both);
    EXPECT_EQ(m_server.packets(), (std::vector<Bytes>{kGetStatus, kClearScreen}));
    EXPECT_EQ(m_pad->settings().clears, 1u);
}

TEST_P(CTcpIpPad, PeerCloseReconnectsAndSendsWhatWasQueued) {
    LogCapture log(2);
    // A 200 ms connect time-out, so reconnect attempts come quickly once accepting resumes.
    RecordingFront front(IpAdress(m_server.address()), 200);
    ASSERT_TRUE(front.waitState(CTcpIp::Connected));
    // The kernel completes a connect before the pad has accepted it.
    ASSERT_TRUE(m_server.waitConnections(1, kDeadline));

    // While the pad accepts nothing, the front can only queue.
    m_server.pauseAccept(true);
    // Closing the pad's side makes the worker's receive fail: it logs a hard error, reports
    // Disconnected and keeps trying to connect.
    m_server.closeConnection();
    ASSERT_TRUE(front.waitState(CTcpIp::Disconnected));
    // Returns 0 and queues the request while there is no connection.
    ASSERT_EQ(front.transmit(kGetStatus.data(), static_cast<uint32_t>(kGetStatus.size())), 0);
    EXPECT_TRUE(log.contains("run(" + front.getAddress().toString() +
                             "): cannot receive data, Hard error detected\n"));

    m_server.pauseAccept(false);
    // The second Connected is the reconnect; the queued request goes out on it, so the server sees
    // two connections and exactly one packet.
    ASSERT_TRUE(front.waitState(CTcpIp::Connected, 2));
    ASSERT_TRUE(front.waitReceived(5));
    EXPECT_EQ(front.takeReceived(), (Bytes{0x03, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(m_server.connectionCount(), 2u);
    EXPECT_EQ(m_server.packets(), std::vector<Bytes>{kGetStatus});
}

TEST_P(CTcpIpPad, ReportsAliveWhenIdleWithoutStoringIt) {
    RecordingFront front(IpAdress(m_server.address()), 2000);
    ASSERT_TRUE(front.waitState(CTcpIp::Connected));
    // With an alive interval set, the idle connection reports Alive through statusChanged more
    // than once, yet getState stays Connected.
    front.setAliveInterval(20);
    ASSERT_TRUE(front.waitState(CTcpIp::Alive, 2));
    EXPECT_EQ(front.getState(), static_cast<uint32_t>(CTcpIp::Connected));
    front.setAliveInterval(0);
}

// The first reply's delivery throws; the worker logs it, delivers the second reply and stays
// Connected.
TEST_P(CTcpIpPad, SlotExceptionIsLoggedAndTheWorkerGoesOn) {
    LogCapture log(1);
    RecordingFront front(IpAdress(m_server.address()), 2000);
    ASSERT_TRUE(front.waitState(CTcpIp::Connected));
    front.throwOnReceive = true;
    ASSERT_EQ(front.transmit(kGetStatus.data(), static_cast<uint32_t>(kGetStatus.size())), 0);
    ASSERT_TRUE(front.waitFor([&] { return front.receiveCalls.load() >= 1; }));
    front.throwOnReceive = false;
    ASSERT_EQ(front.transmit(kGetStatus.data(), static_cast<uint32_t>(kGetStatus.size())), 0);
    ASSERT_TRUE(front.waitReceived(5));
    EXPECT_EQ(front.getState(), static_cast<uint32_t>(CTcpIp::Connected));
    // Logged on the worker before it went on to the second reply.
    EXPECT_TRUE(log.contains("caught exception"));
}

// While the pad accepts nothing, the 300 ms connect time-out ends in Error with no retry: the
// states are Waiting then Error only, and the log names the server's port and the worker's exit.
TEST_P(CTcpIpPad, ConnectTimeOutIsFinal) {
    LogCapture log(5);
    m_server.pauseAccept(true);
    auto front = std::make_unique<RecordingFront>(IpAdress(m_server.address()), 300);
    ASSERT_TRUE(front->waitState(CTcpIp::Error));
    EXPECT_EQ(front->getState(), static_cast<uint32_t>(CTcpIp::Error));
    const std::string host = front->getAddress().toString();
    const std::string port = std::to_string(m_server.port());
    // The stop waits for the loop's end, so every line of it is written.
    front->stopWorkerForTest();
    EXPECT_EQ(front->states(), (std::vector<uint32_t>{CTcpIp::Waiting, CTcpIp::Error}));
    EXPECT_TRUE(log.contains("run(" + host + "): TcpServer on Port " + port + " timed out\n"));
    EXPECT_TRUE(log.contains("run(" + host + "): Thread is exiting\n"));
}

// The 120000 ms connect time-out would far outlast the 60 s bound, so destroying the front must
// end the connect wait itself.
TEST_P(CTcpIpPad, StopDuringConnectDoesNotWaitForTheTimeOut) {
    m_server.pauseAccept(true);
    auto front = std::make_unique<RecordingFront>(IpAdress(m_server.address()), 120000);
    ASSERT_TRUE(front->waitState(CTcpIp::Waiting));
    const auto begin = std::chrono::steady_clock::now();
    front.reset();
    // Bounded by the stop, not by the two-minute connect time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

// Each test of the suite runs once per family; the name generator gives the IPv4 and IPv6
// suffixes.
INSTANTIATE_TEST_SUITE_P(Loopback, CTcpIpPad, ::testing::Values(SimTcpPad::Family::IPv4, SimTcpPad::Family::IPv6),
                         [](const ::testing::TestParamInfo<SimTcpPad::Family>& info) {
                             return info.param == SimTcpPad::Family::IPv6 ? "IPv6" : "IPv4";
                         });

// A refused first connect is final: Waiting then Error only, with the system error code in the
// log, and transmit still queues with 0.
TEST(CTcpIp, RefusedFirstConnectIsFinal) {
    LogCapture log(3);
    ClosedPort closed;
    RecordingFront front{IpAdress(closed.address()), 2000};
    ASSERT_TRUE(front.waitState(CTcpIp::Error));
    front.stopWorkerForTest();
    EXPECT_EQ(front.states(), (std::vector<uint32_t>{CTcpIp::Waiting, CTcpIp::Error}));
    EXPECT_TRUE(log.contains("run(127.0.0.1): OpSysError 111\n"));
    // Queueing still works; nothing will send it.
    EXPECT_EQ(front.transmit(kGetStatus.data(), static_cast<uint32_t>(kGetStatus.size())), 0);
}

// A default-built front reports Undefined; stateName maps known states to their names and anything
// else, such as 6, to "Unknown state".
TEST(CTcpIp, UnstartedFrontAndStateNames) {
    CTcpIp front;
    EXPECT_EQ(front.getState(), static_cast<uint32_t>(CTcpIp::Undefined));
    EXPECT_STREQ(CTcpIp::stateName(CTcpIp::Waiting), "Waiting");
    EXPECT_STREQ(CTcpIp::stateName(CTcpIp::Alive), "Alive");
    EXPECT_STREQ(CTcpIp::stateName(CTcpIp::Error), "Error");
    EXPECT_STREQ(CTcpIp::stateName(6), "Unknown state");
}

// Growth is old capacity plus the bytes asked for plus 1000: 0 + 1000 + 1000 = 2000, then with
// 4000 queued it grows to 2000 + 3000 + 1000 = 6000; adding 2000 fills 6000 exactly, so no growth;
// an empty add allocates nothing.
TEST(CTcpIpBuffer, GrowsByWhatIsNeededPlusSlackAndFailsCleanly) {
    LogCapture log(2);
    CTcpIp::Impl impl(nullptr);
    const Bytes block(3000, 0x5A);
    EXPECT_EQ(impl.trBuffered(block.data(), 0), 0);
    EXPECT_EQ(impl.capacity(), 0u);
    ASSERT_EQ(impl.trBuffered(block.data(), 1000), 0);
    EXPECT_EQ(impl.capacity(), 2000u);
    ASSERT_EQ(impl.trBuffered(block.data(), 3000), 0);
    EXPECT_EQ(impl.capacity(), 2000u + 3000u + 1000u);
    EXPECT_EQ(impl.queued(), 4000u);
    ASSERT_EQ(impl.trBuffered(block.data(), 2000), 0);  // fits
    EXPECT_EQ(impl.capacity(), 6000u);

    // Too big for the heap's int sizes: refused before a byte is read.
    EXPECT_EQ(impl.trBuffered(block.data(), 0x80000000u), -1);
    EXPECT_EQ(impl.queued(), 6000u);
    EXPECT_EQ(impl.capacity(), 6000u);
    EXPECT_TRUE(log.contains("trBuffered(): cannot allocate 2147489648 bytes\n"));
}

}  // namespace
