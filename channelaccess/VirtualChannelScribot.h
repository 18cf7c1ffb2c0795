// qxvchelper's server for the host's channel packets: reassembles chunked packets, starts
// and stops access to the local pad, answers status requests, relays feature reports to
// the pad and sends the pad's input reports to the host.
//
// Threads: received() runs on the channel thread (the pipe reader), one chunk at a time
// under the channel lock, which also covers the pad request a packet causes. The pad's
// read thread sends input reports and open notices; both paths end in send().
//
// Lifetime: a class that implements send() must call close() in its own destructor, so
// that the pad's read thread, which sends through it, is joined while send() still exists.
#pragma once

#include "channelaccess/Scribot.h"
#include "quorb/NonCopyable.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class VirtualChannelClient {
public:
    virtual ~VirtualChannelClient() = default;
    // One chunk from the host.
    virtual void received(const std::uint8_t* data, std::size_t length) = 0;
    // One packet to the host.
    virtual bool send(const std::uint8_t* data, std::size_t length) = 0;
};

class ClientScribot;

class VirtualChannelScribot : public VirtualChannelClient, public quorb::NonCopyable {
public:
    class Impl;
    // Makes the pad object when the host starts access. The default one talks to the USB
    // pad; a test or fuzz target hands in a pad of its own.
    using PadFactory = std::function<std::unique_ptr<ClientScribot>(Impl& owner)>;

    VirtualChannelScribot();
    explicit VirtualChannelScribot(PadFactory factory);
    ~VirtualChannelScribot() override;

    void received(const std::uint8_t* data, std::size_t length) override;

    // Ends pad access (a request waiting for the pad is released, the read thread joined
    // and the pad given back) and drops every later chunk. Safe to call more than once and
    // from any thread; it waits for the packet in hand.
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// The pad object of the channel: passes the pad's answers and reports to the host.
class ClientScribot : public Scribot {
public:
    explicit ClientScribot(VirtualChannelScribot::Impl& owner);
    ~ClientScribot() override;

    // The pad was open at the last notice of the read thread.
    bool opened() const { return opened_.load(); }

protected:
    void onInputReport(const std::uint8_t* data, std::size_t length) override;
    void onGetFeatureResult(const std::uint8_t* data, std::size_t length) override;
    void onSetFeatureResult(std::uint8_t reportId, bool ok) override;
    void onOpenState(bool opened) override;

private:
    VirtualChannelScribot::Impl& owner_;
    std::atomic<bool> opened_{false};
};
