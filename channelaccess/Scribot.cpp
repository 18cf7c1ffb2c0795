/*
 * Runs a USB pad through libusb on one read thread, which opens and claims the pad, keeps an
 * interrupt read pending and passes each input report to onInputReport. Channel threads hand it
 * one get-feature, set-feature or bulk request at a time: the request is stored under
 * requestMutex_ in requestState_, the read thread's event loop is woken, the read thread performs
 * it between interrupt reads, and done_ releases the waiting caller. Set-feature reports that
 * start, carry and end an image are collected and sent on as slices or one bulk transfer, inflated
 * with zlib first for some modes. stop() sets stop_ and wakes every wait, and shutdown() joins the
 * thread.
 */
#include "channelaccess/Scribot.h"

#include "channelaccess/Trace.h"
#include "transport/UsbTransferResult.h"
#include "transport/qxusb/qxusb.h"

#include <libusb.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace {

constexpr std::uint8_t kPadStatusReport = 0x03;
constexpr std::uint8_t kCapsReport = 0x09;
constexpr std::uint8_t kStartImage = 0x25;
constexpr std::uint8_t kImageData = 0x26;
constexpr std::uint8_t kEndImage = 0x27;
// finishImage always inflates kModeCompressed and inflates kModeZlib only with bulk, then sends
// both on as kModeColourRaw. It ORs kModeBulk into the mode when the image goes out in bulk.
constexpr int kModeCompressed = 0x0f;  // zlib stream that this program inflates
constexpr int kModeZlib = 0x03;        // zlib stream the pad would inflate itself
constexpr int kModeColourRaw = 0x02;
constexpr int kModeBulk = 0x10;

constexpr std::uint16_t kProductIds[] = {0x00a1, 0x00a2, 0x00a3, 0x00a4, 0x00a5, 0x00a8};

bool isPad(const libusb_device_descriptor& d) {
    return d.idVendor == Scribot::kVendorId &&
           std::find(std::begin(kProductIds), std::end(kProductIds), d.idProduct) != std::end(kProductIds);
}

// The report length for pen data: the pad pads its reports to the packet size.
std::size_t trimmedLength(const std::uint8_t* data, std::size_t length) {
    if (length == 0) {
        return 0;
    }
    // The report ID selects a fixed length, and longer reads are cut to it: a 64-byte read
    // starting with 0x10 gives 17, while a 5-byte one keeps 5. Unknown IDs keep the whole read.
    switch (data[0]) {
    case 0x01:
        return length > 6 ? 7 : length;
    case 0x10:
        return length > 16 ? 17 : length;
    case 0x30:
        return length > 8 ? 9 : length;
    case 0x31:
        return length > 20 ? 21 : length;
    case 0x33:
        return length > 16 ? 17 : length;
    case 0x34:
        return length >= 11 ? 11 : length;
    default:
        return length;
    }
}

// Sets the int that user_data points at, which is the completion flag that
// libusb_handle_events_completed watches.
void LIBUSB_CALL onTransferFinished(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// Cancels a pending transfer and waits, within a transfer time-out, until the library is
// done with it. One that never ends is dropped from the library when its handle closes.
void cancelTransfer(libusb_context* context, libusb_transfer* transfer, int& finished) {
    libusb_cancel_transfer(transfer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scribot::kTransferTimeoutMs);
    // Handles events in 50 ms steps until the callback sets finished or the deadline passes.
    while (finished == 0 && std::chrono::steady_clock::now() < deadline) {
        timeval step{0, 50000};
        libusb_handle_events_timeout_completed(context, &step, &finished);
    }
}

std::size_t littleEndian16(const std::uint8_t* p) { return p[0] | (std::size_t{p[1]} << 8); }

void traceLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceWrite(format, args);
    va_end(args);
}

// The library's own messages, whatever the trace level. The library ends its lines with a
// newline and the trace facility adds one, so it is cut here. Nothing may escape into the
// library.
void usbLogHook(int /*level*/, const char* format, ...) {
    try {
        char text[512];
        va_list args;
        va_start(args, format);
        // Longer text is cut to 511 characters. A negative result is an encoding error, and the
        // line is dropped.
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (n < 0) {
            return;
        }
        // Uses strlen rather than n, since n counts the untruncated text and can exceed the
        // buffer.
        std::size_t end = std::strlen(text);
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
            text[--end] = '\0';
        }
        // Passed as an argument so that a percent sign in the library's text is not read as a
        // format.
        traceLine("%s", text);
    } catch (...) {
    }
}

// The library's lines reach usbLogHook up to its info level, whatever the trace level: its
// debug stream (several lines per transfer, a hundred transfers a second while pen data
// streams) would bury the trace.
constexpr int kUsbLogLevel = 3;

}  // namespace

std::size_t Scribot::inputReportLength(const std::uint8_t* data, std::size_t length) {
    return trimmedLength(data, length);
}

ScribotReadThread::~ScribotReadThread() { join(); }

void ScribotReadThread::run() {
    try {
        owner_->runReadThread();
    } catch (const std::exception& e) {
        traceError("ScribotReadThread: caught exception: %s", e.what());
    } catch (...) {
        traceError("ScribotReadThread: caught exception");
    }
}

Scribot::Scribot() = default;

Scribot::~Scribot() { shutdown(); }

void Scribot::startReadThread() {
    if (readThread_) {
        return;
    }
    readThread_ = std::make_unique<ScribotReadThread>(this);
    if (!readThread_->start()) {
        traceError("cannot start thread");
        readThread_.reset();
    }
}

void Scribot::stop() {
    traceEvent("Scribot::stop() called");
    // The flag is set before any wake-up, so each woken wait sees it.
    stop_.store(true);
    {
        // Held under requestMutex_ because context_ is set and cleared under it, so the context
        // cannot be exited during the interrupt call.
        std::lock_guard<std::mutex> guard(requestMutex_);
        wakeReadThread();
    }
    // done_ releases a channel thread in waitForRequest, and wake_ cuts short a reopen delay.
    done_.post();
    wake_.post();
}

void Scribot::wakeReadThread() {
    if (context_ != nullptr) {
        // Makes a running libusb_handle_events_completed in servePad return early. Every caller
        // shown holds requestMutex_.
        libusb_interrupt_event_handler(context_);
    }
}

void Scribot::TransferFree::operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }

void Scribot::shutdown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    traceEvent("~Scribot() called");
    stop();
    if (readThread_) {
        traceEvent("waiting for ScribotReadThread");
        readThread_->join();
        traceEvent("ScribotReadThread died");
        readThread_.reset();
    }
    traceEvent("~Scribot() done");
}

// ---- The read thread ---------------------------------------------------------------------

void Scribot::runReadThread() {
    libusb_context* context = nullptr;
    // Without a context the thread ends at once, and no pad is ever opened.
    if (const int rc = libusb_init(&context); rc != 0) {
        traceError("libusb_init() failed, error %d", rc);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        context_ = context;
    }
    libusb_set_lprintf(usbLogHook);
    qxusb_set_log_level(context_, kUsbLogLevel);
    try {
        // A pad that fails its first read twice in a row, though it opens, waits a reopen
        // delay rather than being reopened in a tight loop.
        bool failedAtOnce = false;
        while (!stop_.load()) {
            // Retries the open every kReopenDelayMs until it succeeds or stop is set.
            while (!stop_.load()) {
                const bool opened = openDevice();
                {
                    std::lock_guard<std::mutex> guard(requestMutex_);
                    // Stored under the same lock that sendCmd and sendBulk check it under, so a
                    // request is accepted only while a pad is open.
                    opened_.store(opened);
                }
                onOpenState(opened);
                if (opened) {
                    break;
                }
                wake_.timedWait(kReopenDelayMs);
            }
            if (stop_.load()) {
                break;
            }
            // True when at least one interrupt read ended with data or a time-out before the pad
            // was lost.
            const bool served = servePad();
            // A request handed over for the lost pad would otherwise wait for a pad that
            // may never come back, holding the channel.
            failPendingRequest();
            // A lost pad is let go at once, not only at the next open attempt.
            closeDevice();
            if (stop_.load()) {
                break;
            }
            // The pad is gone now, not only once the next open attempt fails.
            onOpenState(false);
            // After the first failed serve the pad is reopened at once. A second failure in a row
            // waits kReopenDelayMs, and any served pad resets this.
            if (!served && failedAtOnce) {
                wake_.timedWait(kReopenDelayMs);
            }
            failedAtOnce = !served;
        }
    } catch (...) {
        // A waiting caller is released and the library shut down before the exception goes on to
        // run(), which traces it.
        failPendingRequest();
        releaseUsb();
        throw;
    }
    failPendingRequest();
    releaseUsb();
}

void Scribot::failPendingRequest() {
    // opened_ is cleared too, so new requests are refused until the next open. done_ is posted
    // only when a request was pending, and its caller sees LIBUSB_ERROR_NO_DEVICE.
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        opened_.store(false);
        if (requestState_.load() != eRequestIdle) {
            result_ = LIBUSB_ERROR_NO_DEVICE;
            requestTaken_ = false;
            requestState_.store(eRequestIdle);
            failed = true;
        }
    }
    if (failed) {
        done_.post();
    }
}

bool Scribot::openDevice() {
    closeDevice();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) {
        traceError("libusb_get_device_list() failed, error %d", static_cast<int>(count));
        return false;
    }
    traceDetail("Number of USB devices: %d", static_cast<int>(count));
    struct ListGuard {
        libusb_device** list;
        ~ListGuard() { libusb_free_device_list(list, 1); }
    } listGuard{list};

    libusb_device* found = nullptr;
    // The list ends at count or at a null entry, and the first pad found wins.
    for (ssize_t i = 0; i < count && list[i] != nullptr; ++i) {
        libusb_device_descriptor descriptor{};
        if (const int rc = libusb_get_device_descriptor(list[i], &descriptor); rc != 0) {
            traceError("libusb_get_device_descriptor() failed, error %d", rc);
            continue;
        }
        if (isPad(descriptor)) {
            found = list[i];
            break;
        }
    }
    // A stop set during enumeration ends the attempt before the pad is opened.
    if (stop_.load()) {
        return false;
    }
    if (found == nullptr) {
        // padSeen_ limits the trace to one line per loss of the pad instead of one per retry.
        if (padSeen_) {
            traceError("No Scribot found");
            padSeen_ = false;
        }
        return false;
    }
    if (const int rc = libusb_open(found, &handle_); rc != 0) {
        traceError("libusb_open() failed, error %d", rc);
        handle_ = nullptr;
        return false;
    }
    const int bus = libusb_get_bus_number(found);
    const int address = libusb_get_device_address(found);
    // The interrupt IN endpoint is required. The bulk OUT endpoint is optional and only decides
    // bulkSupported_.
    if (!findEndpoint(found, LIBUSB_ENDPOINT_IN, LIBUSB_TRANSFER_TYPE_INTERRUPT, interruptEndpoint_)) {
        closeDevice();
        return false;
    }
    bulkSupported_.store(findEndpoint(found, LIBUSB_ENDPOINT_OUT, LIBUSB_TRANSFER_TYPE_BULK, bulkEndpoint_));
    traceDetail("Scribot found at %d:%d", bus, address);
    padSeen_ = true;

    // Interface 0 must be freed from any kernel driver and claimed; on failure, closeDevice gives
    // back whatever was claimed.
    if (stop_.load() || !detachKernelDriver(bus, address, 0) || !claimInterface(bus, address, 0)) {
        closeDevice();
        return false;
    }
    // A failure on interface 1 only turns bulk off, and the pad still opens.
    if (bulkSupported_.load() && (!detachKernelDriver(bus, address, 1) || !claimInterface(bus, address, 1))) {
        bulkSupported_.store(false);
    }
    traceEvent("%s", bulkSupported_.load() ? "Bulk transfer supported" : "Bulk transfer not supported");
    traceEvent("Scribot at %d:%d initialized", bus, address);

    std::uint8_t status[kReportSize] = {};
    // A class, interface, device-to-host GET_REPORT (request 1) of feature report
    // kPadStatusReport. A failure here fails the whole open.
    const int rc = libusb_control_transfer(handle_, 0xa1, 1, 0x0300 | kPadStatusReport, 0, status, sizeof status,
                                           kTransferTimeoutMs);
    if (rc < 0) {
        traceError("libusb_control_transfer() failed, error %d", rc);
        closeDevice();
        return false;
    }
    traceHexDump(status, static_cast<std::size_t>(rc), "Scribot status: ");
    return true;
}

bool Scribot::findEndpoint(libusb_device* device, int direction, int type, std::uint8_t& address) {
    libusb_config_descriptor* config = nullptr;
    if (const int rc = libusb_get_active_config_descriptor(device, &config); rc != 0) {
        traceError("libusb_get_active_config_descriptor() failed, error %d", rc);
        return false;
    }
    bool found = false;
    // Walks every interface and alternate setting of the active configuration and takes the first
    // endpoint whose direction bit 0x80 and low two type bits match. The break ends only the
    // endpoint loop, and found ends the outer two. address is left untouched when nothing matches.
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bEndpointAddress & 0x80) == direction && (endpoint.bmAttributes & 0x03) == type) {
                    address = endpoint.bEndpointAddress;
                    found = true;
                    break;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    if (!found) {
        traceError("Cannot find endpoint address for %d/%d", direction, type);
    }
    return found;
}

bool Scribot::detachKernelDriver(int bus, int address, int interface) {
    const int active = libusb_kernel_driver_active(handle_, interface);
    // 0 means no kernel driver is bound and 1 means one is bound and must be detached. Any other
    // value is an error.
    if (active == 0) {
        return true;
    }
    if (active != 1) {
        traceError("libusb_kernel_driver_active() failed, error %d", active);
        return false;
    }
    traceDetail("Kernel driver active for interface %d of Scribot at %d:%d", interface, bus, address);
    if (stop_.load()) {
        return false;
    }
    if (const int rc = libusb_detach_kernel_driver(handle_, interface); rc != 0) {
        traceError("Cannot detach kernel driver from interface %d of %d:%d, error %d", interface, bus, address, rc);
        return false;
    }
    return true;
}

bool Scribot::claimInterface(int bus, int address, int interface) {
    if (const int rc = libusb_claim_interface(handle_, interface); rc != 0) {
        traceError("Cannot claim interface %d of %d:%d, error %d", interface, bus, address, rc);
        return false;
    }
    claimed_[interface] = true;
    return true;
}

bool Scribot::servePad() {
    // A new transfer is made for each serve, replacing the last, and closeDevice frees it. An
    // allocation failure goes to runReadThread's catch.
    interruptTransfer_.reset(libusb_alloc_transfer(0));
    if (!interruptTransfer_) {
        throw std::bad_alloc();
    }
    libusb_transfer* const transfer = interruptTransfer_.get();
    int finished = 0;
    // The kPadCheckMs time-out makes each read end regularly even without pen input.
    // takeInterruptInput treats the time-out as a normal end, and the loop resubmits.
    libusb_fill_interrupt_transfer(transfer, handle_, interruptEndpoint_, inputReport_, sizeof inputReport_,
                                   onTransferFinished, &finished, kPadCheckMs);
    bool served = false;
    for (;;) {
        finished = 0;
        int rc = libusb_submit_transfer(transfer);
        if (rc == 0) {
            while (finished == 0 && !stop_.load()) {
                // Returns when the read finishes, and early when a request or stop wakes it.
                libusb_handle_events_completed(context_, &finished);
                // Requests run here, on this thread, between the waits for the pending read.
                servePendingRequest();
            }
            // When stopping, the pending read is cancelled and waited for before its transfer and
            // buffer can go away.
            if (finished == 0) {
                cancelTransfer(context_, transfer, finished);
                return served;
            }
            rc = usbTransferResult(transfer->status);
        }
        // The rc from a failed submit or from the finished read decides here whether reading goes
        // on.
        if (!takeInterruptInput(rc, inputReport_, transfer->actual_length)) {
            return served;
        }
        served = true;
    }
}

bool Scribot::takeInterruptInput(int rc, const std::uint8_t* report, int transferred) {
    // A read that timed out is not an error, and serving goes on.
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        return true;
    }
    if (rc != 0) {
        traceError("libusb_interrupt_transfer() failed, error %d", rc);
        return false;
    }
    // A negative count becomes 0, and one over kInputSize becomes kInputSize.
    const std::size_t length = static_cast<std::size_t>(std::clamp(transferred, 0, static_cast<int>(kInputSize)));
    traceHexDump(report, length, "from Scribot: ");
    if (stop_.load()) {
        traceEvent("pollInterruptInput(): stop flag is set");
        return false;
    }
    onInputReport(report, trimmedLength(report, length));
    return true;
}

void Scribot::servePendingRequest() {
    int state = eRequestIdle;
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        // The state is read and requestTaken_ set under the lock, so a stopping waitForRequest
        // leaves the buffer alone. The transfer itself runs unlocked, so callers are not blocked
        // for its time-out.
        state = requestState_.load();
        if (state == eRequestIdle) {
            return;
        }
        requestTaken_ = true;
    }
    std::int32_t result = 0;
    if (state == eRequestBulk) {
        result = performBulk();
    } else {
        const bool get = state == eRequestGetFeature;
        // A get is a class GET_REPORT (0xa1, request 1) and a set is a SET_REPORT (0x21, request
        // 9), both of the feature report whose ID is the first buffer byte. rc is the byte count
        // or a negative error.
        const int rc = libusb_control_transfer(handle_, get ? 0xa1 : 0x21, get ? 1 : 9,
                                               static_cast<std::uint16_t>(0x0300 | requestBuffer_[0]), 0,
                                               requestBuffer_, static_cast<std::uint16_t>(requestLength_),
                                               kTransferTimeoutMs);
        if (rc < 0) {
            traceError("libusb_control_transfer() failed, error %d", rc);
        } else {
            traceDetail("get/set feature: bytes transferred: %d", rc);
        }
        result = rc;
    }
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        // The result and the idle state are published together, and done_ is posted after the lock
        // is dropped.
        result_ = result;
        requestTaken_ = false;
        requestState_.store(eRequestIdle);
    }
    done_.post();
}

int Scribot::performBulk() {
    if (!bulkSupported_.load()) {
        // Returns -1 when the pad has no bulk endpoint. A length of 0 sends nothing and gives 0.
        return -1;
    }
    traceDetail("bulk transfer: bytes to be transferred: %u", static_cast<unsigned>(requestLength_));
    std::uint64_t done = 0;
    int rc = 0;
    while (done < requestLength_) {
        // Checked before each chunk, so a stop ends a long upload within one transfer time-out.
        if (stop_.load()) {
            rc = LIBUSB_ERROR_INTERRUPTED;
            break;
        }
        const int chunk = static_cast<int>(std::min<std::uint64_t>(requestLength_ - done, kBulkChunk));
        traceDetail("bulk transfer: transferring bytes: %d", chunk);
        int transferred = 0;
        rc = libusb_bulk_transfer(handle_, bulkEndpoint_, const_cast<std::uint8_t*>(bulkData_ + done), chunk,
                                  &transferred, kTransferTimeoutMs);
        if (rc != 0) {
            break;
        }
        if (transferred <= 0) {
            // The library reported success without progress; do not spin on it.
            rc = LIBUSB_ERROR_IO;
            break;
        }
        // Only what went out is counted, so after a short write the next chunk starts at the first
        // unsent byte.
        done += static_cast<std::uint64_t>(std::min(transferred, chunk));
    }
    if (rc != 0) {
        traceError("libusb_bulk_transfer() failed, error %d", rc);
    } else {
        traceDetail("bulk transfer: bytes transferred: %u", static_cast<unsigned>(requestLength_));
    }
    return rc;
}

void Scribot::closeDevice() {
    if (handle_ == nullptr) {
        return;
    }
    // Given back explicitly: the pad must not stay claimed by a handle that is going away.
    for (int i = 1; i >= 0; --i) {
        if (claimed_[i]) {
            libusb_release_interface(handle_, i);
            claimed_[i] = false;
        }
    }
    libusb_close(handle_);
    handle_ = nullptr;
    interruptTransfer_.reset();
}

void Scribot::releaseUsb() {
    closeDevice();
    libusb_context* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        // context_ is cleared under the lock before libusb_exit, so wakeReadThread never uses an
        // exited context.
        std::swap(context, context_);
    }
    if (context != nullptr) {
        libusb_exit(context);
    }
}

// ---- Requests from the channel thread -----------------------------------------------------

bool Scribot::waitForRequest() {
    for (;;) {
        // Idle again means the read thread or failPendingRequest finished the request, and it
        // counts only when not stopping.
        if (requestState_.load() == eRequestIdle) {
            return !stop_.load();
        }
        if (stop_.load()) {
            std::lock_guard<std::mutex> guard(requestMutex_);
            if (requestState_.load() == eRequestIdle) {
                return false;
            }
            // If the request is not yet taken, the caller withdraws it itself, and nothing uses
            // its buffer afterwards.
            if (!requestTaken_) {
                requestState_.store(eRequestIdle);
                return false;
            }
            // Taken: the read thread is using the buffer; its transfer ends within its
            // time-out and posts.
        }
        done_.timedWait(quorb::CountingSemaphore::kForever);
    }
}

bool Scribot::sendCmd(int kind, std::uint8_t* buffer, std::size_t& length) {
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        // The checks and the hand-over share one lock, so at most one request is ever pending.
        if (requestState_.load() != eRequestIdle) {
            traceError("sendCmd(): not idle");
            return false;
        }
        if (length > kReportSize) {
            traceError("sendCmd(): too big (%lu)", static_cast<unsigned long>(length));
            return false;
        }
        if (!opened_.load()) {
            traceError("sendCmd(): no Scribot");
            return false;
        }
        if (kind == eCmdGet) {
            // A get sends only the report ID, taken from the caller's first byte. A set copies the
            // whole report, and an empty request sends ID 0.
            requestBuffer_[0] = length > 0 ? buffer[0] : 0;
        } else if (length > 0) {
            std::memcpy(requestBuffer_, buffer, length);
        } else {
            requestBuffer_[0] = 0;
        }
        requestLength_ = length;
        requestTaken_ = false;
        requestState_.store(kind == eCmdGet ? eRequestGetFeature : eRequestSetFeature);
        wakeReadThread();
    }
    if (!waitForRequest()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(requestMutex_);
    if (result_ < 0) {
        return false;
    }
    // result_ is the byte count: a get of 64 bytes that the pad answers with 17 copies 17 bytes
    // back and sets length to 17.
    const std::size_t n = std::min(static_cast<std::size_t>(result_), length);
    if (kind == eCmdGet) {
        std::memcpy(buffer, requestBuffer_, n);
    }
    length = n;
    return true;
}

bool Scribot::sendSetFeature(const std::uint8_t* data, std::size_t length) {
    if (length > kReportSize) {
        traceError("sendCmd(): too big (%lu)", static_cast<unsigned long>(length));
        return false;
    }
    // A local copy, because sendCmd takes a mutable buffer and rewrites the length.
    std::uint8_t buffer[kReportSize];
    if (length > 0) {
        std::memcpy(buffer, data, length);
    }
    return sendCmd(eCmdSet, buffer, length);
}

bool Scribot::sendBulk(const std::uint8_t* data, std::size_t length) {
    {
        std::lock_guard<std::mutex> guard(requestMutex_);
        if (requestState_.load() != eRequestIdle) {
            traceError("sendBulk(): not idle");
            return false;
        }
        // Also refused without a pad: nobody would serve the request until one comes back.
        if (!opened_.load()) {
            traceError("sendBulk(): no Scribot");
            return false;
        }
        // The data is not copied. waitForRequest returns only once the read thread is done with it
        // or the request was withdrawn untaken, so the caller's buffer must live until then.
        bulkData_ = data;
        requestLength_ = length;
        requestTaken_ = false;
        requestState_.store(eRequestBulk);
        wakeReadThread();
    }
    if (!waitForRequest()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(requestMutex_);
    // Only 0, meaning all bytes were sent, counts as success.
    return result_ == 0;
}

bool Scribot::handleGetFeature(const std::uint8_t* data, std::size_t length) {
    traceHexDump(data, length, "get feature: ");
    // The request is copied, cut to kReportSize, into a zeroed buffer, and the reply may fill all
    // kReportSize bytes.
    std::uint8_t buffer[kReportSize] = {};
    if (length > 0) {
        std::memcpy(buffer, data, std::min(length, kReportSize));
    }
    const std::uint8_t reportId = buffer[0];
    std::size_t n = kReportSize;
    if (!sendCmd(eCmdGet, buffer, n)) {
        return false;
    }
    traceHexDump(buffer, n, "result: ");
    bool patched = false;
    if (n > 0 && reportId == kCapsReport) {
        // With capsPatch_, a reply of 16 bytes or fewer is zero-extended to 17 bytes so that bytes
        // 15 and 16 are reported.
        if (capsPatch_ && n <= 16) {
            std::fill(buffer + n, buffer + 17, 0);
            n = 17;
        }
        if (isBulkSupported()) {
            buffer[16] |= 0x40;
        }
        if (capsPatch_) {
            buffer[15] |= 0x01;
        }
        patched = true;
    } else if (n > 0 && reportId == kPadStatusReport && imageType_ >= 0) {
        // While an image is being collected, byte 1 of the status report reads 1.
        buffer[1] = 1;
        patched = true;
    }
    if (patched) {
        traceHexDump(buffer, n, "patched result: ");
    }
    onGetFeatureResult(buffer, n);
    return true;
}

bool Scribot::finishImage() {
    // An image that overflowed during collection is never sent.
    if (imageOverflow_) {
        traceError("Image too big, not sent");
        return false;
    }
    bool ok = true;
    int type = imageType_;
    // kModeZlib without bulk is passed to the pad still compressed.
    if (type == kModeCompressed || (type == kModeZlib && isBulkSupported())) {
        type = kModeColourRaw;
        std::vector<std::uint8_t> output(kMaxImage);
        uLongf outputLength = static_cast<uLongf>(output.size());
        const int rc = uncompress(output.data(), &outputLength, image_.data(), static_cast<uLong>(image_.size()));
        if (rc != Z_OK) {
            traceError("uncompress() failed, return value %d", rc);
            ok = false;
        }
        output.resize(rc == Z_OK ? outputLength : 0);
        image_.swap(output);
    }
    if (!ok) {
        return false;
    }
    const bool bulk = isBulkSupported();
    if (bulk) {
        type |= kModeBulk;
    }
    const std::uint8_t start[2] = {kStartImage, static_cast<std::uint8_t>(type)};
    if (sendSetFeature(start, sizeof start)) {
        ok = bulk ? sendBulk(image_.data(), image_.size()) : sendImageSlices(image_.data(), image_.size());
    } else {
        ok = false;
    }
    // The end report is sent even when the start or the data failed.
    const std::uint8_t end[2] = {kEndImage, 0};
    if (!sendSetFeature(end, sizeof end)) {
        ok = false;
    }
    return ok;
}

bool Scribot::handleSetFeature(const std::uint8_t* data, std::size_t length) {
    const std::uint8_t reportId = length > 0 ? data[0] : 0;
    bool ok = true;
    // Only compressed mode, or with bulk any mode above 1, starts a collection. Any other start
    // report falls to the last branch and goes to the pad as it is.
    if (length > 1 && data[0] == kStartImage &&
        (data[1] == kModeCompressed || (isBulkSupported() && data[1] > 1))) {
        imageType_ = data[1];
        image_.clear();
        imageOverflow_ = false;
        traceEvent("Collecting image of type 0x%.2x", static_cast<unsigned>(imageType_));
    } else if (length >= 3 && data[0] == kImageData && imageType_ >= 0) {
        // Bytes 1 and 2 give the payload size: 0x26, 0x10, 0x00 followed by 16 bytes gives n = 16
        // and needs a length of at least 19.
        const std::size_t n = littleEndian16(data + 1);
        if (length < n + 3) {
            traceDetail("Image packet truncated: %u vs. %u", static_cast<unsigned>(n), static_cast<unsigned>(length));
            ok = false;
        } else if (imageOverflow_ || image_.size() + n > kMaxCollected) {
            // Nothing this large can be a pad image: the image is dropped at its end.
            if (!imageOverflow_) {
                traceError("Image too big: more than %lu bytes", static_cast<unsigned long>(kMaxCollected));
            }
            // Once this is set, every later data packet is refused until the end report.
            imageOverflow_ = true;
            image_.clear();
            image_.shrink_to_fit();
            ok = false;
        } else {
            image_.insert(image_.end(), data + 3, data + 3 + n);
        }
    } else if (length > 0 && data[0] == kEndImage && imageType_ >= 0) {
        // The collection state is reset whether or not the image went out.
        ok = finishImage();
        imageType_ = -1;
        imageOverflow_ = false;
        image_.clear();
        image_.shrink_to_fit();
    } else if (length > kReportSize && data[0] == kImageData) {
        const std::size_t n = littleEndian16(data + 1);
        if (length < n + 3) {
            traceDetail("Image packet truncated: %u vs. %u", static_cast<unsigned>(n), static_cast<unsigned>(length));
            ok = false;
        } else {
            ok = sendImageSlices(data + 3, n);
        }
    } else {
        ok = sendSetFeature(data, length);
    }
    // Reported with the first byte of the request, or 0 for an empty request.
    onSetFeatureResult(reportId, ok);
    return ok;
}

bool Scribot::sendImageSlices(const std::uint8_t* data, std::size_t length) {
    std::size_t offset = 0;
    while (offset < length) {
        // Each slice goes in its own full kReportSize report, zero-padded, holding the ID, the
        // 16-bit little-endian size and the data. The first failure stops the rest.
        const std::size_t slice = std::min(length - offset, kSliceData);
        std::uint8_t report[kReportSize] = {};
        report[0] = kImageData;
        report[1] = static_cast<std::uint8_t>(slice & 0xff);
        report[2] = static_cast<std::uint8_t>(slice >> 8);
        std::memcpy(report + 3, data + offset, slice);
        if (!sendSetFeature(report, kReportSize)) {
            return false;
        }
        offset += slice;
    }
    return true;
}
