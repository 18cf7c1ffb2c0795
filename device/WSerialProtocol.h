// The link for pads on a serial port (frame format in WSerialFrame.h).
//
// Every command is framed and goes through the shared command queue; the
// transmit thread writes it through the serial front one at a time. A command
// that waits for an answer is finished by the pad's Command Notification
// (report 0x81, result code in its second byte) or by the reply time-out; the
// result code 3 makes the link send the command again, up to three attempts
// in all. Reports and pen data arrive in pieces on the front's worker thread
// and are reassembled into frames here.
//
// Ownership and shutdown: the destructor first lets the queue drain (at most
// the reply time-out, or the silent-wait limit when the time-out sets none),
// then stops the transmit thread, then closes the front (its worker thread
// ends) before anything else goes.
#pragma once

#include <cstdint>
#include <string>

#include "device/WQueuedProtocol.h"
#include "device/WSerialFrame.h"
#include "transport/CSerial.h"

class WSerialProtocol : public WQueuedProtocol, public CSerial {
public:
    // Line settings of the front.
    static constexpr uint32_t LineBaudRate = 115200;
    static constexpr uint32_t LineDataBits = 8;
    static constexpr char LineFlowControl = 'n';
    static constexpr char LineParity = 'n';
    static constexpr uint32_t LineStopBits = 20;  // tenths: two stop bits

    static constexpr uint32_t MaxAttempts = 3;
    static constexpr uint8_t CommandNotification = 0x81;
    // The result code that asks for the command again.
    static constexpr uint8_t ResultResend = 0x03;
    // Reply time-out without a listener to ask.
    static constexpr uint32_t DefaultTimeoutMs = 200;

    // port: the number in the port's device path ("/dev/cua<port>" or
    // "/dev/ttyS<port>"). The listener is not owned and must outlive the link.
    WSerialProtocol(uint32_t port, WProtocolListener* listener);
    ~WSerialProtocol() override;

    // Opens the port and starts the transmit thread; nothing when open.
    void start() override;
    bool isOpen() override { return hasWorker(); }
    // Queues a line action and performs one at once; neither has an effect on
    // the wire.
    void signalLink() override;
    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override;
    void sendBulk(uint8_t, const uint8_t*, uint32_t, uint32_t) override {}
    int getProtocolType() override { return eProtocolSerial; }
    // The port's path; -1 when it is not open.
    int getDeviceName(std::string& out) override;
    bool isBulkSupported() override { return false; }
    void beginSequence() override { CSerial::beginSequence(); }
    void endSequence() override { CSerial::endSequence(); }

    // Worker-thread slots of the front: the bytes of the port in any pieces.
    void received(const uint8_t* data, uint32_t length) override;
    void transmitted(const uint8_t*, uint32_t) override {}

    uint32_t getPortNumber() const { return m_port; }

protected:
    bool transmitMessage(const WQXTransmitMessage& message) override;

private:
    void deliverFrame(const WSerialFrame::Bytes& frame);

    const uint32_t m_port;
    // The incoming frame; touched only by received.
    WSerialFrame::Reader m_reader;
};
