// The link for pads reached over TCP, through a network adapter that speaks
// USB HID on the pad's side (packet format in WTcpPacket.h).
//
// Commands go through the shared command queue one at a time: each is sent,
// then the transmit thread waits up to twice the listener's reply time-out
// for the pad's ACK, NAK or reply, and sends it again after a NAK or a
// time-out, at most three times in all. Replies and pen data arrive on the
// TCP worker thread and are cut into whole messages by their own bytes there
// (WTcpReceiver): only a whole ACK, NAK or reply to the read in flight
// answers a command. After 10 s without traffic the link asks the listener
// for a status request, which keeps the connection alive.
#pragma once

#include <cstdint>
#include <string>

#include "device/WQueuedProtocol.h"
#include "device/WTcpReceiver.h"
#include "transport/CTcpIp.h"

class WTcpProtocol : public WQueuedProtocol, public CTcpIp, private WTcpReceiver::Answers {
public:
    static constexpr int32_t AliveIntervalMs = 10000;
    static constexpr uint32_t MaxAttempts = 3;
    // Reply time-out without a listener to ask.
    static constexpr uint32_t DefaultTimeoutMs = 200;

    // Parses the address text (throws std::runtime_error for a malformed
    // one) and starts connecting. The listener is not owned and must outlive
    // the link.
    WTcpProtocol(const std::string& address, uint32_t connectTimeoutMs, WProtocolListener* listener);
    // Stops the transmit thread and the TCP worker before anything else goes;
    // messages still queued are discarded.
    ~WTcpProtocol() override;

    void start() override;
    // Waits while the connection is being made; true when it is up.
    bool isOpen() override;
    void signalLink() override {}
    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override;
    void sendBulk(uint8_t, const uint8_t*, uint32_t, uint32_t) override {}
    int getProtocolType() override { return eProtocolTcp; }
    // The address's display text; always 0.
    int getDeviceName(std::string& out) override;
    bool isBulkSupported() override { return false; }
    void beginSequence() override {}
    void endSequence() override {}

    // Worker-thread slots of the front.
    void received(const uint8_t* data, uint32_t length) override;
    void transmitted(const uint8_t*, uint32_t) override {}
    // A lost connection drops what is held of a partial message.
    void statusChanged(uint32_t state) override;

protected:
    bool transmitMessage(const WQXTransmitMessage& message) override;

private:
    void answer(State state) override;

    // Cuts the stream into whole messages and matches them against the
    // command in flight (see WTcpReceiver.h).
    WTcpReceiver m_receiver{m_pListener, *this};
};
