// The TCP face of a pad link.
//
// A CTcpIp owns one worker thread (CTcpIp::Impl) that connects to the pad's
// address, receives what the pad sends, sends what transmit queued, reconnects
// after a lost connection and reports all of it through the virtual slots
// below, on the worker thread. A failed first connect is final: the state
// stays Error and the worker ends.
//
// A class that overrides the slots must not let the worker run while it is
// only partly built or already partly destroyed: it constructs the front with
// DeferStart, calls startWorker() at the end of its own constructor and
// stopWorker() at the start of its own destructor.
#pragma once

#include <cstdint>
#include <memory>

#include "quorb/TCPConnection.h"
#include "transport/IpAdress.h"

// The socket of the TCP front: the base connection with its error texts
// dropped, since the worker logs the outcomes itself.
class CTcpConnection : public quorb::TCPConnection {
public:
    void onError(const char* text) override;
};

class CTcpIp {
public:
    enum ConnectionState : uint32_t {
        Undefined = 0,
        Waiting = 1,
        Connected = 2,
        Disconnected = 3,
        Alive = 4,  // only reported, never stored: the link has been idle
        Error = 5,
    };

    class Impl;

    // The log name of a state; "Unknown state" for any other value.
    static const char* stateName(uint32_t state);

    // A worker that is never started.
    CTcpIp();
    // Starts the worker for `address`; returns once its loop runs or has
    // already ended. connectTimeoutMs 0xFFFFFFFF connects without limit.
    CTcpIp(const IpAdress& address, uint32_t connectTimeoutMs);
    // Deletes the worker, which stops its loop first.
    virtual ~CTcpIp();

    CTcpIp(const CTcpIp&) = delete;
    CTcpIp& operator=(const CTcpIp&) = delete;

    // What the pad sent; logged at level 5 here.
    virtual void received(const uint8_t* data, uint32_t length);
    // What went out, called with the output buffer locked; logged at level 5.
    virtual void transmitted(const uint8_t* data, uint32_t length);
    // Every state change, and Alive after the alive interval without traffic.
    virtual void statusChanged(uint32_t state);

    // One of ConnectionState; never Alive.
    uint32_t getState() const;
    const IpAdress& getAddress() const;
    // Milliseconds without traffic before Alive is reported; 0 or less: never.
    void setAliveInterval(int32_t ms);
    // Queues bytes for the worker to send: 0, or -1 when the buffer cannot
    // grow (nothing queued before is lost). Never waits for the network.
    int transmit(const uint8_t* data, uint32_t length);

protected:
    struct DeferStart {};
    // Keeps address and time-out; the worker starts with startWorker().
    CTcpIp(const IpAdress& address, uint32_t connectTimeoutMs, DeferStart);
    // False when the thread could not be created (the state is then Error).
    bool startWorker();
    // Stops the worker's loop and waits for its end (an attempt to connect is
    // interrupted); no slot is called after it returns. Idempotent.
    void stopWorker();

private:
    std::unique_ptr<Impl> m_pImpl;
};
