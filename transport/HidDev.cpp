/*
 * Wraps one libusb device for a HID pad. Construction takes a device reference, opens the device
 * or adopts a handle, detaches any kernel driver from interface 0, claims that interface, reads
 * the HID and report descriptors, and then records the first bulk OUT endpoint. Descriptor reads,
 * SET_REPORT, GET_REPORT and bulk writes are serialized on transferLock_, while interrupt reads go
 * straight to the library. Every feature and data transfer passes its libusb result through
 * noteResult, so one NO_DEVICE answer latches gone_ and makes later transfers fail before they
 * touch the handle.
 */
#include "transport/HidDev.h"

#include "transport/HidDeviceId.h"
#include "transport/UsbTransfer.h"

#include "QXJCShared/lprintf.h"

#include <climits>

namespace {

// Standard device-to-host request type and the GET_DESCRIPTOR request code; getDescriptor uses
// both for every descriptor it fetches.
constexpr uint8_t kRequestTypeStandardIn = 0x80;
constexpr uint8_t kRequestGetDescriptor = 6;
// HID class requests to the interface: host-to-device for SET_REPORT, device-to-host for
// GET_REPORT.
constexpr uint8_t kRequestTypeClassOut = 0x21;
constexpr uint8_t kRequestTypeClassIn = 0xA1;
constexpr uint8_t kHidSetReport = 9;
constexpr uint8_t kHidGetReport = 1;
// HID report type Feature (3) goes in the high byte of wValue. featureTransfer ORs the report ID
// from buffer[0] into the low byte, so report ID 5 gives 0x0305.
constexpr uint16_t kFeatureReport = 0x0300;
constexpr uint8_t kDescriptorDevice = 0x01;
// Same value as kRequestTypeClassOut, but this is a descriptor type and is only used in the high
// byte of wValue.
constexpr uint8_t kDescriptorHid = 0x21;
constexpr uint8_t kDescriptorReport = 0x22;
// Nine bytes hold the whole HID descriptor with one class descriptor, with wDescriptorLength at
// bytes 7 and 8. readUsbDescriptor reads the same count of the device descriptor only to prove
// that the device answers.
constexpr int kShortDescriptor = 9;
// Stock libusb on Linux carries at most this many data bytes in one control
// transfer; a longer report descriptor is kept in part rather than costing
// the pad.
constexpr int kMaxControlRead = 4096;

// Frees the active configuration descriptor on every path.
class ActiveConfig {
public:
    // A null device or a failed lookup leaves get() null, and every caller checks for that before
    // walking interfaces.
    explicit ActiveConfig(libusb_device* device) {
        if (device == nullptr || libusb_get_active_config_descriptor(device, &config_) != 0) {
            config_ = nullptr;
        }
    }
    ~ActiveConfig() {
        if (config_ != nullptr) {
            libusb_free_config_descriptor(config_);
        }
    }
    ActiveConfig(const ActiveConfig&) = delete;
    ActiveConfig& operator=(const ActiveConfig&) = delete;

    const libusb_config_descriptor* get() const { return config_; }

private:
    libusb_config_descriptor* config_ = nullptr;
};

}  // namespace

// Device class 0 defers the class to the interfaces, and only interface 0's first alternate
// setting is consulted; any other nonzero device class fails. A class-0 composite device whose HID
// interface is interface 1 is therefore not counted as HID.
bool isHidClass(uint8_t deviceClass, const libusb_config_descriptor* config) {
    if (deviceClass == kUsbClassHid) {
        return true;
    }
    if (deviceClass != 0 || config == nullptr || config->bNumInterfaces < 1 || config->interface == nullptr) {
        return false;
    }
    const libusb_interface& first = config->interface[0];
    return first.num_altsetting >= 1 && first.altsetting != nullptr &&
           first.altsetting[0].bInterfaceClass == kUsbClassHid;
}

// The wanted IDs are 32-bit and are compared with 16-bit descriptor values, so a wanted vendor
// above 0xFFFF never matches. With vendor 0x1234 and product 0, both 0x1234:0001 and 0x1234:0002
// match.
bool deviceMatches(uint32_t wantedVendor, uint32_t wantedProduct, uint16_t vendor, uint16_t product) {
    return vendor == wantedVendor && (wantedProduct == 0 || product == wantedProduct);
}

HidDev::HidDev(libusb_context* context, libusb_device* device) : context_(context) {
    prepare(device, nullptr);
}

// A null handle gives no device, so prepare returns at once and the object stays closed.
HidDev::HidDev(libusb_context* context, libusb_device_handle* handle) : context_(context) {
    prepare(handle != nullptr ? libusb_get_device(handle) : nullptr, handle);
}

// bus_ and address_ are set before init so that its log lines and getName carry them. Without a
// device, an adopted handle is closed here because no member takes it over, and the object reports
// not open. findBulkOut runs only after a successful init, so hasBulkOut stays false otherwise.
void HidDev::prepare(libusb_device* device, libusb_device_handle* handle) {
    if (device == nullptr) {
        if (handle != nullptr) {
            libusb_close(handle);
        }
        return;
    }
    bus_ = libusb_get_bus_number(device);
    address_ = libusb_get_device_address(device);
    if (init(device, handle) == 0) {
        findBulkOut();
    }
}

// handle_ is non-null only after init claimed interface 0, so this release pairs with that claim.
// The device reference taken in init is dropped here even when init failed.
HidDev::~HidDev() {
    if (handle_ != nullptr) {
        const int rc = libusb_release_interface(handle_, 0);
        if (rc != 0) {
            lprintf(2, "%s(): usb_release_interface error %d\n", "~HidDev", rc);
        }
        libusb_close(handle_);
        handle_ = nullptr;
    }
    if (device_ != nullptr) {
        libusb_unref_device(device_);
        device_ = nullptr;
    }
}

// The device reference is taken before anything can fail, so the destructor balances it on every
// path. Every failure after the handle exists closes it, an adopted handle included, so a -1
// leaves isOpen false. reportDescriptor_ is sized to the full maximum and zeroed up front because
// readHidDescriptor writes into it directly.
int HidDev::init(libusb_device* device, libusb_device_handle* handle) {
    lprintf(5, "%s(USB %d:%d): initializing interface ...\n", "init", bus_, address_);
    reportDescriptor_.assign(kMaxReportDescriptor, 0);
    reportLength_ = 0;
    device_ = libusb_ref_device(device);

    if (handle != nullptr) {
        handle_ = handle;
    } else {
        const int rc = libusb_open(device_, &handle_);
        if (rc != 0) {
            handle_ = nullptr;
            lprintf(2, "%s(USB %d:%d): cannot open device, rc %d\n", "init", bus_, address_, rc);
            return -1;
        }
    }

    // The claim below fails while a kernel driver holds the interface. Detach failures are only
    // logged, and the claim reports the outcome.
    detachKernelDriver("init", 0);

    int rc = libusb_claim_interface(handle_, 0);
    if (rc != 0) {
        lprintf(2, "%s(USB %d:%d): libusb_claim_interface error %d\n", "init", bus_, address_, rc);
        closeHandle();
        return -1;
    }
    lprintf(5, "%s(USB %d:%d): claimed interface\n", "init", bus_, address_);

    // A negative result here, even after the device-descriptor fallback, makes the whole open
    // fail.
    rc = readHidDescriptor(0);
    if (rc < 0) {
        lprintf(2, "%s(USB %d:%d): prepareHidDescriptor error %d\n", "init", bus_, address_, rc);
        closeHandle();
        return -1;
    }
    lprintf(5, "%s(USB %d:%d): initialized interface, return 0\n", "init", bus_, address_);
    return 0;
}

void HidDev::closeHandle() {
    if (handle_ != nullptr) {
        libusb_close(handle_);
        handle_ = nullptr;
    }
}

void HidDev::detachKernelDriver(const char* caller, int interfaceNumber) {
    if (handle_ == nullptr) {
        return;
    }
    // libusb answers 1 for a bound driver, 0 for none and a negative code otherwise, for example
    // where the platform cannot tell. Only the first case detaches.
    const int active = libusb_kernel_driver_active(handle_, interfaceNumber);
    if (active == 1) {
        const int rc = libusb_detach_kernel_driver(handle_, interfaceNumber);
        if (rc != 0) {
            lprintf(2, "%s(USB %d:%d): libusb_detach_kernel_driver error %d\n", caller, bus_, address_, rc);
        }
    } else if (active != 0) {
        lprintf(2, "%s(USB %d:%d): libusb_kernel_driver_active error %d\n", caller, bus_, address_, active);
    }
}

// wValue carries the descriptor type in the high byte and the index in the low byte, so the report
// descriptor at index 0 is 0x2200. The lock keeps this control transfer apart from feature and
// bulk transfers on the same handle. Callers treat a negative result as failure and read any other
// result as the byte count.
int HidDev::getDescriptor(uint8_t type, uint8_t index, uint8_t* buffer, uint16_t length) {
    Mutex::Guard guard(transferLock_);
    return usbControlTransfer(context_, handle_, kRequestTypeStandardIn, kRequestGetDescriptor,
                              static_cast<uint16_t>((type << 8) | index), 0, buffer, length, kDescriptorTimeoutMs);
}

int HidDev::readHidDescriptor(int interfaceNumber) {
    lprintf(5, "%s(USB %d:%d): retrieving HID descriptor...\n", "readHidDescriptor", bus_, address_);
    uint8_t hid[kShortDescriptor] = {};
    const int n = getDescriptor(kDescriptorHid, 0, hid, sizeof hid);
    if (n < 0) {
        lprintf(2, "%s(USB %d:%d): failed to get HID descriptor, try to read Device Descriptor\n",
                "readHidDescriptor", bus_, address_);
        return readUsbDescriptor(interfaceNumber);
    }
    if (n < kShortDescriptor) {
        lprintf(2, "%s(USB %d:%d): HID descriptor is too short, expected: %d bytes; got: %d bytes\n",
                "readHidDescriptor", bus_, address_, kShortDescriptor, n);
        return -1;
    }
    // wDescriptorLength is little-endian: bytes 0x2A and 0x01 give 0x012A, which is 298 bytes.
    const int length = hid[7] | (hid[8] << 8);
    if (length > kMaxReportDescriptor) {
        lprintf(2, "%s(USB %d:%d): unsupported report descriptor size, %d > %d\n", "readHidDescriptor", bus_,
                address_, length, kMaxReportDescriptor);
        return -1;
    }
    // The read is capped at kMaxControlRead: a declared 5000 bytes asks for 4096, and a declared
    // 300 asks for 300.
    const int wanted = length < kMaxControlRead ? length : kMaxControlRead;
    const int got = getDescriptor(kDescriptorReport, 0, reportDescriptor_.data(), static_cast<uint16_t>(wanted));
    if (got < 0) {
        lprintf(2, "%s(USB %d:%d): failed to get Report descriptor\n", "readHidDescriptor", bus_, address_);
        return -1;
    }
    // A reply of 8 bytes or fewer is refused and leaves reportLength_ at 0.
    if (got <= 8) {
        lprintf(2, "%s(USB %d:%d): Report descriptor is too short, expected: %d bytes; got: %d bytes\n",
                "readHidDescriptor", bus_, address_, length, got);
        return -1;
    }
    // This is the count actually received, which can be below the declared length when the cap
    // applied or the device answered short.
    reportLength_ = got;
    lprintf(5, "%s(USB %d:%d): successfully read Report descriptor (%d bytes)\n", "readHidDescriptor", bus_,
            address_, got);
    return 0;
}

// A pad that refuses the HID descriptor request is still a pad: once its
// device descriptor reads, it is kept, with no report descriptor.
int HidDev::readUsbDescriptor(int) {
    // Only checks that the device descriptor answers with at least 9 bytes; its contents are not
    // used.
    lprintf(5, "%s(USB %d:%d): retrieving USB descriptor...\n", "readUsbDescriptor", bus_, address_);
    uint8_t device[kShortDescriptor] = {};
    const int n = getDescriptor(kDescriptorDevice, 0, device, sizeof device);
    if (n < 0) {
        lprintf(2, "%s(USB %d:%d): failed to get USB Device descriptor, rc %d\n", "readUsbDescriptor", bus_,
                address_, n);
        return -1;
    }
    if (n < kShortDescriptor) {
        lprintf(2, "%s(USB %d:%d): Device descriptor is too short, expected: %d bytes; got: %d bytes\n",
                "readUsbDescriptor", bus_, address_, kShortDescriptor, n);
        return -1;
    }
    reportLength_ = 0;
    return 0;
}

// The name comes from the bus and address captured at construction, not from a fresh query of the
// device.
int HidDev::getName(std::string& out) const {
    if (!isOpen()) {
        return -1;
    }
    out = hidDeviceName(static_cast<unsigned>(bus_), static_cast<unsigned>(address_));
    return 0;
}

int HidDev::getEndpoint(uint8_t direction, uint8_t& address, uint8_t& type) {
    if (!isOpen()) {
        return -1;
    }
    ActiveConfig config(device_);
    if (config.get() == nullptr) {
        lprintf(2, "%s(USB %d:%d): can't get active config descriptor\n", "getEndpoint", bus_, address_);
        return -1;
    }
    const libusb_config_descriptor* c = config.get();
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        const libusb_interface& intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // Only bit 7 is compared, so direction 0x81 behaves like 0x80. The first match in
                // descriptor order wins, whatever interface it belongs to and whether or not that
                // interface is claimed.
                if ((ep.bEndpointAddress & 0x80) == (direction & 0x80)) {
                    // The low two bits of bmAttributes are the transfer type: 0 control, 1
                    // isochronous, 2 bulk, 3 interrupt.
                    type = ep.bmAttributes & 3;
                    address = ep.bEndpointAddress;
                    return 0;
                }
            }
        }
    }
    lprintf(2, "%s(USB %d:%d): can't find endpoint address for dir Endpoint%s\n", "getEndpoint", bus_, address_,
            (direction & 0x80) ? "In" : "Out");
    return -1;
}

// Takes the first OUT endpoint of bulk type over all interfaces and alternate settings, together
// with the interface number of the setting that holds it. Endpoint descriptors never describe
// endpoint 0, so 0 in bulkOutEndpoint_ can stand for none, which hasBulkOut relies on. With no
// config or no match, both fields keep their defaults.
void HidDev::findBulkOut() {
    ActiveConfig config(device_);
    const libusb_config_descriptor* c = config.get();
    if (c == nullptr) {
        return;
    }
    for (int i = 0; i < c->bNumInterfaces; ++i) {
        const libusb_interface& intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bEndpointAddress & 0x80) == 0 &&
                    (ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK) {
                    bulkOutEndpoint_ = ep.bEndpointAddress;
                    bulkOutInterface_ = alt.bInterfaceNumber;
                    return;
                }
            }
        }
    }
}

// No kernel driver is detached here; trBuffered calls detachKernelDriver before claiming.
int HidDev::claimInterface(int interfaceNumber) {
    if (!isOpen()) {
        return -1;
    }
    return libusb_claim_interface(handle_, interfaceNumber);
}

int HidDev::releaseInterface(int interfaceNumber) {
    if (!isOpen()) {
        return -1;
    }
    return libusb_release_interface(handle_, interfaceNumber);
}

// Only LIBUSB_ERROR_NO_DEVICE sets the flag, and nothing clears it for the life of the object.
// Relaxed order is enough because the flag guards no other data.
void HidDev::noteResult(int rc) {
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
        gone_.store(true, std::memory_order_relaxed);
    }
}

int HidDev::setFeature(const uint8_t* buffer, uint32_t length, unsigned timeoutMs) {
    if (!isOpen() || isGone()) {
        return -1;
    }
    // wLength is 16 bits: a longer report would go out cut short.
    if (buffer == nullptr || length == 0 || length > 0xFFFF) {
        lprintf(2, "%s(USB %d:%d): invalid report length %u\n", "setFeature", bus_, address_, length);
        return -1;
    }
    const int rc = featureTransfer("setFeature", kRequestTypeClassOut, kHidSetReport, const_cast<uint8_t*>(buffer),
                                   static_cast<uint16_t>(length), timeoutMs, 3);
    if (rc < 0) {
        return -1;
    }
    // A short write counts as failure, so the result is either exactly length or -1.
    if (static_cast<uint32_t>(rc) != length) {
        lprintf(2, "%s(USB %d:%d): can't transfer all control data\n", "setFeature", bus_, address_);
        return -1;
    }
    return rc;
}

int HidDev::getFeature(uint8_t* buffer, uint32_t length, unsigned timeoutMs) {
    if (!isOpen() || isGone()) {
        return -1;
    }
    if (buffer == nullptr || length == 0) {
        lprintf(2, "%s(USB %d:%d): invalid report length %u\n", "getFeature", bus_, address_, length);
        return -1;
    }
    // wLength is 16 bits: ask for no more than it can say.
    const uint16_t wanted = length > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(length);
    return featureTransfer("getFeature", kRequestTypeClassIn, kHidGetReport, buffer, wanted, timeoutMs, 2);
}

// SET_REPORT and GET_REPORT share their result rules: the count moved, or -1 on
// failure or time-out, both logged (a time-out at timeoutLevel).
int HidDev::featureTransfer(const char* caller, uint8_t requestType, uint8_t request, uint8_t* buffer,
                            uint16_t length, unsigned timeoutMs, int timeoutLevel) {
    int rc;
    {
        // The lock covers only the transfer itself; noteResult and the logging run after it is
        // released.
        Mutex::Guard guard(transferLock_);
        // buffer[0] is read as the report ID for GET_REPORT too, so the caller must set it before
        // the call; with ID 2, wValue is 0x0302.
        rc = usbControlTransfer(context_, handle_, requestType, request,
                                static_cast<uint16_t>(kFeatureReport | buffer[0]), 0, buffer, length, timeoutMs);
    }
    noteResult(rc);
    if (rc < 0) {
        if (rc == LIBUSB_ERROR_TIMEOUT) {
            lprintf(timeoutLevel, "%s(USB %d:%d): can't transfer control data, timeout (%d ms)\n", caller, bus_,
                    address_, static_cast<int>(timeoutMs));
        } else {
            lprintf(2, "%s(USB %d:%d): can't transfer control data\n", caller, bus_, address_);
        }
        return -1;
    }
    return rc;
}

// A null pointer is accepted only with length 0. The lock is held for the whole bulk transfer, so
// a feature report issued meanwhile waits for it, up to that transfer's time-out.
int HidDev::putBulkTransfer(uint8_t endpoint, const uint8_t* data, uint32_t length, unsigned timeoutMs) {
    if (data == nullptr && length != 0) {
        return -1;
    }
    Mutex::Guard guard(transferLock_);
    return dataTransfer("putBulkTransfer", LIBUSB_TRANSFER_TYPE_BULK, endpoint, const_cast<uint8_t*>(data), length,
                        timeoutMs);
}

// The interrupt read takes no lock: transfers on one handle may run from
// several threads, and a feature report must not wait for an idle poll to
// time out.
int HidDev::getInterruptInput(uint8_t endpoint, uint8_t* buffer, uint32_t length, unsigned timeoutMs) {
    // A null buffer is refused even with length 0, unlike putBulkTransfer.
    if (buffer == nullptr) {
        return -1;
    }
    return dataTransfer("getInterruptInput", LIBUSB_TRANSFER_TYPE_INTERRUPT, endpoint, buffer, length, timeoutMs);
}

// Bulk and interrupt transfers share their result rules: the count moved, 0 on a
// time-out, -1 otherwise (an I/O error is the unplugged pad and is not logged).
int HidDev::dataTransfer(const char* caller, uint8_t type, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                         unsigned timeoutMs) {
    // Lengths above INT_MAX are refused because the library takes the length as an int.
    if (!isOpen() || isGone() || length > static_cast<uint32_t>(INT_MAX)) {
        return -1;
    }
    int transferred = 0;
    const int rc =
        usbDataTransfer(context_, handle_, type, endpoint, buffer, static_cast<int>(length), &transferred, timeoutMs);
    noteResult(rc);
    // A successful transfer of zero bytes also returns 0, which looks the same as a time-out.
    if (rc == 0) {
        return transferred;
    }
    // Bytes moved before a time-out are not reported; the caller sees 0.
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        return 0;
    }
    if (rc != LIBUSB_ERROR_IO) {
        lprintf(2, "%s(USB %d:%d): can't transfer data, ep 0x%x, rc %d, 0x%x\n", caller, bus_, address_, endpoint, rc,
                static_cast<unsigned>(rc));
    }
    return -1;
}
