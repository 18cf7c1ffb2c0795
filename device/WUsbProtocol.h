// The link for pads attached by USB. Every command is one HID feature report,
// sent synchronously on the caller's thread: reads go out as GET_REPORT and
// their reply goes to the listener before sendMessage returns; writes go out
// as SET_REPORT and are confirmed as soon as the control transfer is done.
// Input reports (pen data) arrive on the USB worker thread and go straight to
// the listener. There is no queue and no transmit thread.
#pragma once

#include <cstdint>
#include <string>

#include "device/WProtocol.h"
#include "transport/CHid.h"

class WUsbProtocol : public WProtocol, public CHid {
public:
    static constexpr uint32_t VendorId = 0x056A;
    // Size of the buffer of every GET_REPORT; longer read requests are refused.
    static constexpr uint32_t FeatureBufferSize = 256;
    // start waits this long after an open before the pad is spoken to.
    static constexpr uint32_t SettleMs = 50;

    // productId 0 accepts any pad of the vendor; an empty name takes the first
    // matching pad. The listener is not owned and must outlive the link.
    WUsbProtocol(uint32_t productId, const std::string& deviceName, WProtocolListener* listener);
    // Closes the front (its worker thread ends) before anything else goes.
    ~WUsbProtocol() override;

    void start() override;
    bool isOpen() override;
    void flushQueue() override {}
    void signalLink() override {}
    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override;
    void sendBulk(uint8_t commandId, const uint8_t* data, uint32_t length, uint32_t extra) override;
    int getProtocolType() override { return eProtocolUsb; }
    // The front's "dev_bus_..." name; -1 when no device is open.
    int getDeviceName(std::string& out) override;
    uint32_t getQueueSize() override { return 0; }
    bool isBulkSupported() override;
    void beginSequence() override {}
    void endSequence() override {}

    // Worker-thread slots of the front.
    void received(const uint8_t* data, uint32_t length) override;
    void eventReceived(uint32_t code) override;

    // How much of an input report of this id the listener gets: the front
    // delivers whole 64-byte interrupt reports.
    static uint32_t inputReportLength(uint8_t reportId, uint32_t length);

private:
    void processFeature(const WQXTransmitMessage& message);

    WProtocolListener* const m_pListener;
};
