// Access to one locally attached pad over USB for the remote host: feature reports read
// and written, the pad's interrupt-IN reports, and image uploads that the host sends
// compressed (collected here, inflated and sent to the pad by bulk or in feature slices).
//
// Threads: ScribotReadThread does all the pad's transfers. It opens the pad, keeps one
// interrupt-IN transfer submitted and sleeps in the USB library's event handling, from
// which a caller (the channel thread) wakes it to perform the one request it hands over
// through the request slot; a request thus never waits for an idle interrupt read. The
// event slots are called on the read thread, except onGetFeatureResult and
// onSetFeatureResult, which run on the thread that called handleGetFeature or
// handleSetFeature.
//
// Ownership: the Scribot owns its read thread, the USB context and the device handle. A
// derived class must call shutdown() in its own destructor, so that the thread never calls
// an event slot of a half-destroyed object.
#pragma once

#include "quorb/CountingSemaphore.h"
#include "quorb/NonCopyable.h"
#include "quorb/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

enum ScribotRequest : int {
    eRequestIdle = 0,
    eRequestGetFeature = 1,
    eRequestSetFeature = 2,
    eRequestBulk = 3,
};

class Scribot;

class ScribotReadThread : public quorb::Thread {
public:
    explicit ScribotReadThread(Scribot* owner) : owner_(owner) {}
    ~ScribotReadThread() override;

protected:
    void run() override;

private:
    Scribot* owner_;
};

class Scribot : public quorb::NonCopyable {
public:
    static constexpr std::uint16_t kVendorId = 0x056a;
    static constexpr std::size_t kReportSize = 256;
    static constexpr std::size_t kInputSize = 64;
    static constexpr std::size_t kSliceData = 253;  // data bytes in one 256-byte image report
    static constexpr std::size_t kBulkChunk = 0x10000;
    static constexpr unsigned kTransferTimeoutMs = 500;
    static constexpr unsigned kReopenDelayMs = 5000;
    // How long a pending interrupt read may wait for input before it is submitted again:
    // the submission fails for a pad that has gone, even where the pending read is never
    // ended by the pad's loss.
    static constexpr unsigned kPadCheckMs = 500;
    // The largest image the pad takes (800 x 480 at two bytes a pixel).
    static constexpr std::size_t kMaxImage = 768000;
    // The most collected image data accepted: an incompressible image grows a little under
    // zlib, so this is zlib's bound for kMaxImage.
    static constexpr std::size_t kMaxCollected = kMaxImage + (kMaxImage >> 12) + (kMaxImage >> 14) +
                                                 (kMaxImage >> 25) + 13;

    enum CmdKind { eCmdGet = 0, eCmdSet = 1 };

    Scribot();
    virtual ~Scribot();

    // How much of an interrupt report goes on: pen data reports are cut to their length.
    static std::size_t inputReportLength(const std::uint8_t* data, std::size_t length);

    // Creates and starts the read thread unless it exists. std::bad_alloc propagates.
    // Virtual, like the request calls below, so that a stand-in pad can open without one.
    virtual void startReadThread();
    // Sets the stop flag and releases a waiting caller; any thread may call it.
    void stop();
    // What the destructor does: stop(), then join and delete the read thread, which ends
    // pad access and gives the pad back. Only the first call does anything.
    void shutdown();

    // One feature request through the read thread. For a get only buffer[0] (the report
    // id) is sent and `length` bytes are asked for; on success the reply is in buffer and
    // its size in length. Virtual so that the relay can run against a stand-in pad.
    virtual bool sendCmd(int kind, std::uint8_t* buffer, std::size_t& length);
    bool sendSetFeature(const std::uint8_t* data, std::size_t length);
    // One bulk-OUT transfer through the read thread; data must stay valid until it returns.
    virtual bool sendBulk(const std::uint8_t* data, std::size_t length);
    virtual bool isBulkSupported() const { return bulkSupported_.load(); }
    bool isOpened() const { return opened_.load(); }

    // The host's get-feature and set-feature packets (report id first). Each answers
    // through onGetFeatureResult / onSetFeatureResult; a failed get gets no answer.
    bool handleGetFeature(const std::uint8_t* data, std::size_t length);
    bool handleSetFeature(const std::uint8_t* data, std::size_t length);
    // data as a run of 256-byte IMAGE_DATA_CMD reports.
    bool sendImageSlices(const std::uint8_t* data, std::size_t length);

    // Image mode being collected, -1 when none.
    int imageType() const { return imageType_; }

    // The body of the read thread.
    void runReadThread();

protected:
    // One finished interrupt read (rc the library's result, report the read buffer of
    // kInputSize bytes): passes the report on, trimmed; false when the pad is to be given up.
    bool takeInterruptInput(int rc, const std::uint8_t* report, int transferred);

    virtual void onInputReport(const std::uint8_t* data, std::size_t length) = 0;
    virtual void onGetFeatureResult(const std::uint8_t* data, std::size_t length) = 0;
    virtual void onSetFeatureResult(std::uint8_t reportId, bool ok) = 0;
    virtual void onOpenState(bool opened) = 0;

private:
    bool openDevice();
    bool findEndpoint(libusb_device* device, int direction, int type, std::uint8_t& address);
    bool detachKernelDriver(int bus, int address, int interface);
    bool claimInterface(int bus, int address, int interface);
    // Serves the open pad until it is lost or the stop flag is set; true when at least
    // one interrupt read ended well.
    bool servePad();
    void servePendingRequest();
    // Makes the read thread leave the library's event handling; requestMutex_ held.
    void wakeReadThread();
    int performBulk();
    void failPendingRequest();
    void closeDevice();
    void releaseUsb();
    // Hands the prepared request to the read thread and waits for it; false when stopped.
    bool waitForRequest();
    bool finishImage();

    struct TransferFree {
        void operator()(libusb_transfer* transfer) const;
    };

    // context_ is written by the read thread under requestMutex_ and read by other threads
    // only under it.
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    // The interrupt read kept submitted while the pad is served, with its buffer; freed
    // after the handle is closed, in case the pad's loss left it pending.
    std::unique_ptr<libusb_transfer, TransferFree> interruptTransfer_;
    std::uint8_t inputReport_[kInputSize] = {};
    std::uint8_t interruptEndpoint_ = 0;
    std::uint8_t bulkEndpoint_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};

    // The request slot. requestMutex_ guards the hand-over: a caller sets a request only
    // while the pad is open, the read thread marks it taken before it touches the buffer,
    // and a stopped caller withdraws only a request that was not taken, so the buffer and
    // the bulk data are never used after the caller has returned.
    std::mutex requestMutex_;
    std::atomic<int> requestState_{eRequestIdle};
    bool requestTaken_ = false;  // guarded by requestMutex_
    std::uint8_t requestBuffer_[kReportSize] = {};
    const std::uint8_t* bulkData_ = nullptr;
    std::uint64_t requestLength_ = 0;
    std::int32_t result_ = 0;
    quorb::CountingSemaphore done_;
    // Posted by stop(): cuts the wait between two open attempts short.
    quorb::CountingSemaphore wake_;

    std::atomic<bool> bulkSupported_{false};
    bool padSeen_ = false;
    bool claimed_[2] = {false, false};
    std::unique_ptr<ScribotReadThread> readThread_;
    bool shutDown_ = false;

    // Image collection, on the channel thread only.
    std::vector<std::uint8_t> image_;
    int imageType_ = -1;
    bool imageOverflow_ = false;
    const bool capsPatch_ = true;
};
