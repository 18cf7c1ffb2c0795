// The worker thread of the TCP front (see CTcpIp.h). Exposed so that tests
// can drive the output buffer on its own.
//
// End rule: stop() waits for the loop's end flag and never joins; the
// destructor leaves the finished thread to the base class, which detaches it.
// run() therefore touches nothing of the object after it has set that flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "quorb/CriticalSection.h"
#include "quorb/Thread.h"
#include "transport/CTcpIp.h"

class CTcpIp::Impl : public quorb::Thread {
public:
    enum ControlBit : uint32_t {
        LoopRunning = 0x1,
        StopRequested = 0x2,
        LoopEnded = 0x4,
    };
    static constexpr uint32_t DefaultConnectTimeoutMs = 200;
    // Added to every growth of the output buffer.
    static constexpr uint32_t GrowthSlack = 1000;

    // owner: whose slots are called; not owned, may be null.
    explicit Impl(CTcpIp* owner);
    // Stops the loop, then frees the buffer.
    ~Impl() override;

    // Copies the address, stops a running loop and starts the thread; returns
    // once the loop runs or has ended. False when the thread cannot be created.
    bool start(const IpAdress& address);
    // Ends the loop and waits for its end flag; does not join.
    void stop();

    // Appends to the output buffer: 0, or -1 when it cannot grow.
    int trBuffered(const uint8_t* data, uint32_t length);

    uint32_t getState() const { return m_state.load(); }
    uint32_t getControl() const { return m_control.load(); }
    const IpAdress& getAddress() const { return m_address; }
    void setAddress(const IpAdress& address) { m_address = address; }
    void setConnectTimeout(uint32_t ms) { m_connectTimeoutMs.store(ms); }
    void setAliveInterval(int32_t ms) { m_aliveIntervalMs.store(ms); }

    // Output buffer figures, read under its lock.
    uint32_t capacity();
    uint32_t queued();

protected:
    void run() override;

private:
    void loop();
    void finish();
    void setState(uint32_t state);
    int connect();
    void dropConnection();
    void interruptConnection();
    void notifyStatus(uint32_t state);
    void notifyReceived(const uint8_t* data, uint32_t length);
    void notifyTransmitted(const uint8_t* data, uint32_t length);

    std::atomic<uint32_t> m_state{Undefined};
    IpAdress m_address;  // written only while no loop runs
    std::atomic<uint32_t> m_control{0};
    std::atomic<uint32_t> m_connectTimeoutMs{DefaultConnectTimeoutMs};
    CTcpIp* m_owner;
    std::atomic<int32_t> m_aliveIntervalMs{0};

    quorb::CriticalSection m_bufferLock;
    uint8_t* m_buffer = nullptr;  // debug-heap block; guarded by m_bufferLock
    uint32_t m_fill = 0;          // guarded by m_bufferLock
    uint32_t m_capacity = 0;      // guarded by m_bufferLock
    uint32_t m_sendPosition = 0;  // guarded by m_bufferLock

    // The worker replaces and deletes the connection under this lock; stop()
    // takes it to interrupt a wait of the connection. The worker itself uses
    // the connection without it.
    std::mutex m_connectionLock;
    std::unique_ptr<CTcpConnection> m_connection;

    // Set by the worker for its log lines.
    std::string m_hostText;
    std::string m_portText;
};
