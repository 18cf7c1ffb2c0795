// One opened USB HID device: open, kernel-driver detach, claim of interface 0,
// HID descriptors, endpoints, and the three kinds of transfer. Control and
// bulk transfers run one at a time under one lock; the worker's interrupt
// reads run beside them, so a caller's feature report never waits for a poll.
//
// The object references its libusb_device for its whole life and closes the
// handle (releasing interface 0) in its destructor. It must outlive every
// thread that transfers through it; its libusb context (the device's, handed
// in for the transfers' event handling) must outlive it.
#pragma once

#include "transport/Mutex.h"

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// HID class code, in bDeviceClass or bInterfaceClass.
constexpr uint8_t kUsbClassHid = 3;

// A HID device: class 3 on the device, or class 0 with a first interface
// whose first alternate setting has class 3.
bool isHidClass(uint8_t deviceClass, const libusb_config_descriptor* config);

// The open step's filter: the vendor must match; the product too unless the
// wanted product is 0 (any product of the vendor).
bool deviceMatches(uint32_t wantedVendor, uint32_t wantedProduct, uint16_t vendor, uint16_t product);

class HidDev {
public:
    static constexpr int kMaxReportDescriptor = 6144;
    static constexpr unsigned kDescriptorTimeoutMs = 1000;

    // Opens the device, detaches a kernel driver from interface 0, claims it
    // and reads the HID descriptors; isOpen tells whether that worked.
    HidDev(libusb_context* context, libusb_device* device);
    // Takes over an open handle and prepares it the same way.
    HidDev(libusb_context* context, libusb_device_handle* handle);
    ~HidDev();
    HidDev(const HidDev&) = delete;
    HidDev& operator=(const HidDev&) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    // -1 when not open, else the "dev_bus_..." name and 0.
    int getName(std::string& out) const;

    // First endpoint of the direction (0x80 IN, 0 OUT) over all interfaces and
    // alternate settings: its address and transfer type; 0, or -1 when none.
    int getEndpoint(uint8_t direction, uint8_t& address, uint8_t& type);
    int claimInterface(int interfaceNumber);
    int releaseInterface(int interfaceNumber);
    // Detaches a bound kernel driver from the interface; failures are logged.
    void detachKernelDriver(const char* caller, int interfaceNumber);

    // SET_REPORT / GET_REPORT of the feature report named by buffer[0]: the
    // length on success (a short GET_REPORT reply returns its count), -1 on
    // failure or time-out.
    int setFeature(const uint8_t* buffer, uint32_t length, unsigned timeoutMs);
    int getFeature(uint8_t* buffer, uint32_t length, unsigned timeoutMs);
    // The count moved, 0 on time-out, -1 on failure.
    int putBulkTransfer(uint8_t endpoint, const uint8_t* data, uint32_t length, unsigned timeoutMs);
    int getInterruptInput(uint8_t endpoint, uint8_t* buffer, uint32_t length, unsigned timeoutMs);

    // The bulk OUT endpoint found at open, and the interface that holds it.
    bool hasBulkOut() const { return bulkOutEndpoint_ != 0; }
    uint8_t bulkOutEndpoint() const { return bulkOutEndpoint_; }
    int bulkOutInterface() const { return bulkOutInterface_; }

    // Set once a transfer reported the device gone; later transfers fail at
    // once instead of asking the kernel again.
    bool isGone() const { return gone_.load(std::memory_order_relaxed); }

    int busNumber() const { return bus_; }
    int deviceAddress() const { return address_; }
    // The report descriptor as read at open; length 0 when it was not read.
    const uint8_t* reportDescriptor() const { return reportDescriptor_.data(); }
    int reportDescriptorLength() const { return reportLength_; }

private:
    void prepare(libusb_device* device, libusb_device_handle* handle);
    int init(libusb_device* device, libusb_device_handle* handle);
    int readHidDescriptor(int interfaceNumber);
    int readUsbDescriptor(int interfaceNumber);
    int getDescriptor(uint8_t type, uint8_t index, uint8_t* buffer, uint16_t length);
    void findBulkOut();
    void closeHandle();
    void noteResult(int rc);
    int featureTransfer(const char* caller, uint8_t requestType, uint8_t request, uint8_t* buffer, uint16_t length,
                        unsigned timeoutMs, int timeoutLevel);
    int dataTransfer(const char* caller, uint8_t type, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                     unsigned timeoutMs);

    libusb_context* const context_;
    libusb_device* device_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    int bus_ = 0;
    int address_ = 0;
    std::vector<uint8_t> reportDescriptor_;
    int reportLength_ = 0;
    uint8_t bulkOutEndpoint_ = 0;
    int bulkOutInterface_ = -1;
    std::atomic<bool> gone_{false};
    // Held for the duration of every control and bulk transfer on the handle.
    Mutex transferLock_;
};
