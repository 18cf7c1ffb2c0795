// The USB face of a pad link.
//
// A CHid names the device it wants (vendor id, product id, device name) and
// owns at most one HidLxThread, which holds the opened device. Feature reports
// and bulk data are forwarded to that worker on the caller's thread; input
// reports come back on the worker thread through sendEvent, which dispatches
// them to the virtual slots below.
//
// A derived class overrides the slots and must call close() in its own
// destructor, so that the worker stops before the derived part goes.
// open and close must not run concurrently with transfers on the same front.
#pragma once

#include "transport/HidDeviceId.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HidLxThread;

class CHid {
public:
    // Codes of sendEvent.
    enum EventCode : uint32_t {
        RECEIVE_MSG = 1,
        TRANSMIT_MSG = 2,
        TRANSMIT_EMPTY_EVENT = 4,
        LINK_EVENT = 8,
    };
    // Trace flag bits of setTrace.
    enum TraceFlag : uint32_t {
        TRACE_RECEIVED = 1,     // hex-dump received reports
        TRACE_TRANSMITTED = 2,  // hex-dump transmitted data and outgoing feature reports
    };
    // Result of the feature calls without an open device.
    static constexpr int kNoDevice = -28;

    CHid();
    // productId 0 accepts any product of the vendor; a null or empty name takes
    // the first matching device and learns its name.
    CHid(uint32_t vendorId, uint32_t productId, const char* deviceName);
    virtual ~CHid();
    CHid(const CHid&) = delete;
    CHid& operator=(const CHid&) = delete;

    // One input report; empty here.
    virtual void received(const uint8_t* data, uint32_t length);
    // Data was transmitted; empty here.
    virtual void transmitted(const uint8_t* data, uint32_t length);
    // A link event; empty here.
    virtual void eventReceived(uint32_t value);
    // The device name.
    virtual const char* getName();
    // -1 without an open device, else the device name and 0.
    virtual int getDeviceName(std::string& out);

    // Closes, then opens the device through a new worker: 1 opened, 0 not.
    int open();
    // Deletes the worker (its thread is joined, the device closed).
    void close();
    void setTrace(uint32_t flags) { trace_.store(flags); }

    // buffer[0] is the report id. The length on success, -1 on failure,
    // kNoDevice without worker. getFeature's reply overwrites the buffer and
    // returns its count.
    int setFeature(const uint8_t* buffer, uint32_t length);
    int getFeature(uint8_t* buffer, uint32_t length);
    // Bulk OUT: the count sent, 0 without worker or on a time-out, -1 on failure.
    int transmit(const uint8_t* data, uint32_t length);
    // True while a worker with an open device and a bulk OUT endpoint exists.
    bool isBulkSupported() const;
    // True while a worker (an opened device) exists.
    bool hasWorker() const { return worker_ != nullptr; }
    // 0 suspend, 1 run, 2 exit the worker's polling; 0 without worker.
    int setMode(int mode);

    // Called by the worker thread; never lets an exception through.
    void sendEvent(uint32_t code, const uint8_t* data, uint32_t length);

    uint32_t getVendorId() const { return vendorId_; }
    uint32_t getProductId() const { return productId_; }

    // Empties every entry's names, then names the matching devices on the bus;
    // the total number of names. Opens no device.
    static int getNumberDevices(std::vector<HidDeviceId>& ids);
    // The names of one vendor and product in `out`; their number.
    static int getNumberDevices(uint32_t vendorId, uint32_t productId, std::vector<std::string>& out);

private:
    friend class HidLxThread;
    // The worker records the name of the device it chose.
    void setChosenName(const std::string& name) { name_ = name; }

    std::unique_ptr<HidLxThread> worker_;
    std::atomic<uint32_t> trace_{0};
    uint32_t vendorId_ = 0;
    uint32_t productId_ = 0;
    std::string name_;
};
