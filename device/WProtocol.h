// The pad device's one view of its link (USB HID, serial line or TCP).
//
// A concrete link derives from WProtocol first and from its transport front
// second, overriding the front's notification slots to receive data. The
// device calls, when it opens a pad: construct, start, beginSequence, isOpen;
// afterwards sendMessage for every report, signalLink before it waits for a
// reply, sendBulk for a whole image when isBulkSupported, the image settings,
// getProtocolType / getDeviceName, getQueueSize, flushQueue, and finally
// deletes the link through the virtual destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device/WProtocolListener.h"
#include "device/WQXTransmitMessage.h"
#include "quorb/CountingSemaphore.h"
#include "quorb/CriticalSection.h"

class WProtocol {
public:
    enum ProtocolType { eProtocolUsb = 0, eProtocolSerial = 1, eProtocolTcp = 2 };

    // Report size unless the pad announces big image chunks.
    static constexpr uint32_t DefaultReportSize = 256;

    WProtocol();
    WProtocol(const WProtocol&) = delete;
    WProtocol& operator=(const WProtocol&) = delete;
    virtual ~WProtocol();

    virtual void start() = 0;
    virtual bool isOpen() = 0;
    virtual void flushQueue() = 0;
    // Prompts the link before a reply is awaited.
    virtual void signalLink() {}
    // flags: the WQXTransmitMessage flag word.
    virtual void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) = 0;
    // A whole image in one transfer; `extra` is not used by any link.
    virtual void sendBulk(uint8_t commandId, const uint8_t* data, uint32_t length, uint32_t extra);
    virtual void setImageCompression(uint8_t flag) { m_compressImages.store(flag); }
    virtual uint8_t getImageCompression() { return m_compressImages.load(); }
    virtual void setReportSize(uint32_t size) { m_reportSize.store(size); }
    virtual uint32_t getReportSize() { return m_reportSize.load(); }
    // One of ProtocolType.
    virtual int getProtocolType() = 0;
    // 0 and the link's device name in out, or -1.
    virtual int getDeviceName(std::string& out) = 0;
    virtual uint32_t getQueueSize() = 0;
    virtual bool isBulkSupported() { return false; }
    virtual void beginSequence() {}
    virtual void endSequence() {}

protected:
    // Guards the command queue of a queued link.
    quorb::CriticalSection m_lock;
    // Posted once per queued message and once at shutdown.
    quorb::CountingSemaphore m_queueSemaphore;

private:
    // Both are set and read by the device only; the link never reads them.
    std::atomic<uint8_t> m_compressImages{0};
    std::atomic<uint32_t> m_reportSize{DefaultReportSize};
};
