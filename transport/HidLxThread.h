// One USB link to a pad: owns a private libusb context and the opened device,
// and runs the thread that polls the pad's interrupt IN endpoint and hands
// each input report to the owning CHid. Feature reports and bulk data go
// through the same device on the caller's thread.
//
// Lifetime: CHid::open creates it (the constructor finds and opens the device
// and starts the thread) and CHid::close deletes it. The destructor asks the
// thread to exit, joins it, then closes the device and ends the context, in
// that order.
#pragma once

#include "transport/HidDev.h"
#include "transport/HidDeviceId.h"

#include "quorb/CountingSemaphore.h"
#include "quorb/Thread.h"

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CHid;

class HidLxThread : public quorb::Thread {
public:
    enum ThreadState : uint32_t { ts_start = 0, ts_run = 1, ts_suspend = 2, ts_exit = 3 };

    // Result of the feature calls when no device is open.
    static constexpr int kNoDevice = -28;
    static constexpr uint32_t kInputReportSize = 64;
    static constexpr unsigned kInputTimeoutMs = 10;
    static constexpr uint32_t kBulkPiece = 0x10000;
    static constexpr unsigned kBulkTimeoutMs = 2000;
    static constexpr unsigned kGetFeatureTimeoutMs = 500;
    // How long setThreadState waits for the thread to follow.
    static constexpr uint64_t kStateWaitMs = 999;

    explicit HidLxThread(CHid* owner);
    ~HidLxThread() override;

    // Chooses and opens the device for the owner: 0, or -1 when none opened.
    int open();
    // Suspends the thread and closes the device: 0, or -1 when the thread did
    // not confirm within kStateWaitMs (the device then stays until the
    // thread has been joined).
    int close();
    bool isOpen() const;
    // True when the device has a bulk OUT endpoint.
    bool isBulkSupported() const;

    // The length or count on success, -1 on failure, kNoDevice without device.
    int setFeature(const uint8_t* buffer, uint32_t length);
    int getFeature(uint8_t* buffer, uint32_t length);
    // Bulk OUT in pieces: the total sent, 0 on a time-out, -1 on failure.
    int trBuffered(const uint8_t* data, uint32_t length);

    // Requests a state and waits (up to kStateWaitMs) for the thread to take
    // it: 0 when it did, -1 otherwise. ts_exit is honoured in every state.
    int setThreadState(uint32_t state);
    // Waits about `ms` while taking part in libusb's event handling.
    void activeWait(uint32_t ms);
    // One interrupt read; a report read while running goes to the owner.
    int waitForDevice(uint8_t endpoint);
    // 0 suspend, 1 run, 2 exit; other values -1.
    int setMode(int mode);

    uint32_t currentState() const { return current_.load(); }
    static const char* stateName(uint32_t state);

    // The device search over a private context (see CHid::getNumberDevices).
    static int getNumberDevices(std::vector<HidDeviceId>& ids);
    // Every name of every listed vendor/product pair, without duplicate check.
    static int getNumberDevices2(const uint32_t (*pairs)[2], int pairCount, std::vector<std::string>& out);
    static int getNumberDevices2(uint32_t vendorId, uint32_t productId, std::vector<std::string>& out);

protected:
    void run() override;

private:
    int openDevice();
    void pollLoop();
    uint8_t inputEndpoint();
    void enterState(uint32_t state);
    bool onWorkerThread() const;
    const char* ownerName() const;

    CHid* owner_;
    std::atomic<uint32_t> current_{ts_start};
    std::atomic<uint32_t> requested_{ts_suspend};
    bool started_ = false;
    // Posted by the thread at each change of current_.
    quorb::CountingSemaphore stateSemaphore_;
    // Read by the thread only while running, and replaced only while it is
    // suspended, ended or joined.
    std::unique_ptr<HidDev> device_;
    libusb_context* context_ = nullptr;
};
