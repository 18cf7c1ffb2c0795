/*
 * Runs one worker thread per CHid owner. The worker opens the first matching USB HID pad in a
 * private libusb context, polls its interrupt IN endpoint and forwards each report to the owner as
 * a RECEIVE_MSG event. Other threads change the worker's state by writing requested_ through
 * setThreadState and waiting until the loop copies it into current_; in this file only enterState,
 * on the worker, writes current_. Feature reports and bulk writes go straight from the caller's
 * thread to the HidDev, which serializes them against each other but not against the worker's
 * reads. The getNumberDevices forms search the bus in their own short-lived context and only list
 * names.
 */
#include "transport/HidLxThread.h"

#include "transport/CHid.h"
#include "transport/TransportHelpers.h"
#include "transport/qxusb/qxusb.h"

#include "QXJCShared/lprintf.h"

#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <functional>

namespace {

void yieldAfterDeviceAccess() {
    quorb::Thread::yield();
}

// A private context with the logger handed to the library; null on failure.
libusb_context* newContext(const char* caller) {
    libusb_set_lprintf(lprintf);
    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc != 0) {
        lprintf(2, "%s(): libusb_init() failed, error %d\n", caller, rc);
        return nullptr;
    }
    // Each new context gets the log level that is current when it is created.
    qxusb_set_log_level(context, GetDebugLevel());
    return context;
}

// Owns a device list, whatever its count.
class DeviceList {
public:
    // libusb_get_device_list returns the count or a negative error; a negative count makes every
    // loop over the list run zero times, and list_ stays null. The destructor frees the list with
    // unref set, so any device kept past the list must hold its own reference.
    explicit DeviceList(libusb_context* context) { count_ = libusb_get_device_list(context, &list_); }
    ~DeviceList() {
        if (list_ != nullptr) {
            libusb_free_device_list(list_, 1);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    ssize_t count() const { return count_; }
    libusb_device* at(ssize_t i) const { return list_[i]; }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_ = 0;
};

// The search of both getNumberDevices forms: `find` maps a vendor and product
// to an entry (-1 none), `add` files a device name under it.
void searchBus(const char* caller, int entryCount, const std::function<int(uint16_t, uint16_t)>& find,
               const std::function<void(int, const char*)>& add) {
    // Each search uses its own context, which is exited before returning, and opens no device; it
    // only reads descriptors and lists names.
    libusb_context* context = newContext(caller);
    if (context == nullptr) {
        return;
    }
    try {
        DeviceList list(context);
        lprintf(4, "%s(): libusb device list: %d\n", caller, static_cast<int>(list.count()));
        for (ssize_t i = 0; i < list.count(); ++i) {
            libusb_device* device = list.at(i);
            if (device == nullptr) {
                lprintf(3, "%s(): pDev[%d] is NULL\n", caller, static_cast<int>(i));
                continue;
            }
            libusb_device_descriptor descriptor{};
            int rc = libusb_get_device_descriptor(device, &descriptor);
            if (rc != 0) {
                lprintf(2, "%s(): cannot access the device descriptor, rc %d\n", caller, rc);
                continue;
            }
            const int entry = find(descriptor.idVendor, descriptor.idProduct);
            if (entry < 0) {
                lprintf(4, "%s(): found vid 0x%x, pid 0x%x, not searching for this pid, index %d\n", caller,
                        descriptor.idVendor, descriptor.idProduct, entryCount);
                continue;
            }
            libusb_config_descriptor* config = nullptr;
            rc = libusb_get_active_config_descriptor(device, &config);
            if (rc != 0) {
                lprintf(2, "%s(): cannot query the active config descriptor, rc %d\n", caller, rc);
                continue;
            }
            const int bus = libusb_get_bus_number(device);
            const int address = libusb_get_device_address(device);
            // The class check only chooses the log line; a matching device of another class is
            // still listed.
            if (isHidClass(descriptor.bDeviceClass, config)) {
                lprintf(3, "%s(): found device %x:%x on bus %d, dev %d\n", caller, descriptor.idVendor,
                        descriptor.idProduct, bus, address);
            } else {
                lprintf(2, "%s(): device %x:%x, unexpected class (%x:%x), expecting %d\n", caller,
                        descriptor.idVendor, descriptor.idProduct, descriptor.bDeviceClass,
                        descriptor.bDeviceSubClass, kUsbClassHid);
            }
            // The config is freed before add, which needs only the name built from bus and
            // address.
            libusb_free_config_descriptor(config);
            add(entry, hidDeviceName(static_cast<unsigned>(bus), static_cast<unsigned>(address)).c_str());
            lprintf(3, "%s(): successfully initialized HidDev(%x:%x)\n", caller, descriptor.idVendor,
                    descriptor.idProduct);
        }
    } catch (...) {
        lprintf(2, "%s(): cannot libusb_get_device_list(), caught exception\n", caller);
    }
    libusb_exit(context);
}

}  // namespace

const char* HidLxThread::stateName(uint32_t state) {
    switch (state) {
    case ts_start:
        return "ts_start";
    case ts_run:
        return "ts_run";
    case ts_suspend:
        return "ts_suspend";
    case ts_exit:
        return "ts_exit";
    default:
        return "ts_unknown";
    }
}

// With no context, the thread is never started and the object has no device. open runs before
// start, so its setThreadState calls return at once and leave requested_ at ts_run for the loop's
// first turn.
HidLxThread::HidLxThread(CHid* owner) : owner_(owner) {
    context_ = newContext("HidLxThread");
    if (context_ == nullptr) {
        return;
    }
    open();
    if (!start()) {
        return;
    }
    started_ = true;
    // The worker posts on each enterState. pollLoop enters ts_run when a device exists, and run
    // enters ts_exit otherwise, so this wait ends either way.
    while (current_.load() != ts_run && current_.load() != ts_exit) {
        stateSemaphore_.wait();
    }
}

HidLxThread::~HidLxThread() {
    // The thread may use the device until it is joined, and the device needs
    // the context until it is closed.
    if (started_) {
        setThreadState(ts_exit);
        join();
    }
    device_.reset();
    if (context_ != nullptr) {
        libusb_exit(context_);
        context_ = nullptr;
    }
    owner_ = nullptr;
}

// close comes first, so a reopen asks the worker to suspend and drops the old device before
// searching. ts_run is requested only when a device was found; otherwise -1 is returned and the
// worker's state is left as it was.
int HidLxThread::open() {
    close();
    openDevice();
    yieldAfterDeviceAccess();
    if (!device_) {
        return -1;
    }
    setThreadState(ts_run);
    return 0;
}

// The device is dropped only when the worker is suspended, exited or never ran. If the worker did
// not reach ts_suspend within the wait, the device is kept, since the loop may still be reading
// through it, and -1 is returned.
int HidLxThread::close() {
    setThreadState(ts_suspend);
    const uint32_t current = current_.load();
    if (current == ts_suspend || current == ts_exit || current == ts_start) {
        device_.reset();
        yieldAfterDeviceAccess();
        return 0;
    }
    lprintf(2, "%s(): Thread not responding, requested %d, state %d\n", "close", static_cast<int>(ts_suspend),
            static_cast<int>(current));
    return -1;
}

bool HidLxThread::isOpen() const {
    return device_ != nullptr && device_->isOpen();
}

bool HidLxThread::isBulkSupported() const {
    return isOpen() && device_->hasBulkOut();
}

// Goes directly to the HidDev from the caller's thread, not through the worker; kNoDevice is
// returned when no device was opened.
int HidLxThread::setFeature(const uint8_t* buffer, uint32_t length) {
    HidDev* device = device_.get();
    if (device == nullptr) {
        return kNoDevice;
    }
    // The time-out adds 100 ms per full 64 bytes to a 500 ms base: 63 bytes get 500 ms, and 256
    // bytes get 900 ms.
    const unsigned timeoutMs = (length / 64) * 100 + 500;
    const int rc = device->setFeature(buffer, length, timeoutMs);
    if (rc < 0) {
        lprintf(3, "%s(0x%p, %d) - cannot HidDev.setFeature, rc %d\n", "setFeature", static_cast<const void*>(buffer),
                static_cast<int>(length), rc);
    }
    yieldAfterDeviceAccess();
    return rc;
}

// Same path as setFeature but with the fixed kGetFeatureTimeoutMs; a short reply returns its
// smaller count.
int HidLxThread::getFeature(uint8_t* buffer, uint32_t length) {
    HidDev* device = device_.get();
    if (device == nullptr) {
        return kNoDevice;
    }
    const int rc = device->getFeature(buffer, length, kGetFeatureTimeoutMs);
    if (rc < 0) {
        lprintf(3, "%s(0x%p, %d) - cannot HidDev.getFeature, rc %d\n", "getFeature", static_cast<void*>(buffer),
                static_cast<int>(length), rc);
    }
    yieldAfterDeviceAccess();
    return rc;
}

// Sends the data over the bulk OUT endpoint found at open, in pieces of at most kBulkPiece bytes.
// Returns the total sent when every piece moved; otherwise returns the last piece's result, 0
// after a time-out or -1 after a failure, even when earlier pieces went out. Zero length sends
// nothing and returns 0.
int HidLxThread::trBuffered(const uint8_t* data, uint32_t length) {
    HidDev* device = device_.get();
    if (device == nullptr) {
        return -1;
    }
    const int bus = device->busNumber();
    const int address = device->deviceAddress();
    // Without a bulk OUT endpoint the data must not go anywhere else.
    if (!device->hasBulkOut()) {
        lprintf(2, "%s(USB %d:%d): no bulk OUT endpoint\n", "trBuffered", bus, address);
        return -1;
    }
    // The INT_MAX bound keeps the final count representable in the int result.
    if ((data == nullptr && length != 0) || length > static_cast<uint32_t>(INT_MAX)) {
        return -1;
    }
    const uint8_t endpoint = device->bulkOutEndpoint();
    const int interfaceNumber = device->bulkOutInterface();

    // Interface 0 stays claimed from the open; another one is claimed for this
    // transfer only, and released only when this claim succeeded.
    bool claimed = false;
    if (interfaceNumber != 0) {
        device->detachKernelDriver("trBuffered", interfaceNumber);
        const int rc = device->claimInterface(interfaceNumber);
        // A failed claim is only logged, and the transfer is tried anyway.
        if (rc != 0) {
            lprintf(2, "%s(USB %d:%d, if 0x%d): libusb_claim_interface error %d\n", "trBuffered", bus, address,
                    interfaceNumber, rc);
        } else {
            claimed = true;
        }
    }

    uint32_t sent = 0;
    int last = 0;
    // Each turn advances by the count the device accepted, so a piece taken only in part is resent
    // from where it stopped.
    while (sent < length) {
        const uint32_t piece = std::min(length - sent, kBulkPiece);
        try {
            last = device->putBulkTransfer(endpoint, data + sent, piece, kBulkTimeoutMs);
        } catch (...) {
            lprintf(1, "%s(): cannot getInterruptoutput, caught exception\n", "trBuffered");
            last = -1;
            break;
        }
        if (last <= 0) {
            break;
        }
        sent += static_cast<uint32_t>(last);
    }

    if (claimed) {
        const int rc = device->releaseInterface(interfaceNumber);
        if (rc != 0) {
            lprintf(2, "%s(USB %d:%d, if 0x%d): libusb_release_interface error %d\n", "trBuffered", bus, address,
                    interfaceNumber, rc);
        }
    }
    yieldAfterDeviceAccess();
    return last <= 0 ? last : static_cast<int>(sent);
}

// True only on the worker itself after start; setThreadState uses it to skip waiting.
bool HidLxThread::onWorkerThread() const {
    return started_ && pthread_equal(getId(), quorb::Thread::self()) != 0;
}

// Stores the request, then polls every 10 ms through activeWait, which also runs pending libusb
// events. Polling stops when the worker reports the state, reports ts_exit, or kStateWaitMs
// passes. The result is 0 only when current_ equals the requested state, so a suspend request
// answered by ts_exit returns -1.
int HidLxThread::setThreadState(uint32_t state) {
    lprintf(3, "%s(%d) - current state %s, waiting for state %s\n", "setThreadState", static_cast<int>(state),
            stateName(current_.load()), stateName(state));
    requested_.store(state);
    // The thread itself cannot wait for its own loop.
    if (!started_ || onWorkerThread()) {
        return 0;
    }
    const uint64_t start = currentTickMs();
    for (;;) {
        const uint32_t current = current_.load();
        if (current == state || current == ts_exit || elapsedMs(start) > kStateWaitMs) {
            break;
        }
        activeWait(10);
    }
    const int rc = current_.load() == state ? 0 : -1;
    lprintf(3, "%s(%d) - done after %lu mSecs, rc: %d\n", "setThreadState", static_cast<int>(state),
            static_cast<unsigned long>(elapsedMs(start)), rc);
    return rc;
}

// Waits about ms milliseconds while letting libusb handle events on this context. When no other
// thread handles them, this one takes the events lock and runs one handling pass bounded by ms;
// without a device or a context it simply sleeps.
void HidLxThread::activeWait(uint32_t ms) {
    const uint64_t start = currentTickMs();
    lprintf(3, "%s(): called ...\n", "activeWait");
    if (device_ == nullptr || context_ == nullptr) {
        quorb::Thread::sleep(ms);
        lprintf(3, "%s(): done after %lu msecs\n", "activeWait", static_cast<unsigned long>(elapsedMs(start)));
        return;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);

    // Another thread already handles events, so wait as an event waiter until ms has passed or
    // that handler stops. Then release the waiter lock, sleep 5 ms and try the events lock again.
    while (libusb_try_lock_events(context_) != 0) {
        libusb_lock_event_waiters(context_);
        for (;;) {
            if (elapsedMs(start) >= ms) {
                libusb_unlock_event_waiters(context_);
                lprintf(3, "%s(): done after %lu msecs\n", "activeWait", static_cast<unsigned long>(elapsedMs(start)));
                return;
            }
            if (!libusb_event_handler_active(context_)) {
                break;
            }
            libusb_wait_for_event(context_, &tv);
            lprintf(3, "%s(): waited for LibUsb events %lu msecs\n", "activeWait",
                    static_cast<unsigned long>(elapsedMs(start)));
        }
        libusb_unlock_event_waiters(context_);
        quorb::Thread::sleep(5);
    }
    lprintf(3, "%s(): got events try_lock, %lu msecs\n", "activeWait", static_cast<unsigned long>(elapsedMs(start)));
    // Returns after one handling pass, even if that pass took less than ms.
    libusb_handle_events_locked(context_, &tv);
    lprintf(3, "%s(): processed events, %lu msecs\n", "activeWait", static_cast<unsigned long>(elapsedMs(start)));
    libusb_unlock_events(context_);
    lprintf(3, "%s(): processed LibUsb events %lu msecs\n", "activeWait", static_cast<unsigned long>(elapsedMs(start)));
    lprintf(3, "%s(): done after %lu msecs\n", "activeWait", static_cast<unsigned long>(elapsedMs(start)));
}

// Reads one input report of up to kInputReportSize bytes and returns its count, 0 on time-out or a
// negative value on failure. Only a positive count while the state is ts_run reaches the owner.
int HidLxThread::waitForDevice(uint8_t endpoint) {
    HidDev* device = device_.get();
    // Endpoint 0 from a failed inputEndpoint lacks the IN bit and is refused here.
    if (device == nullptr || (endpoint & 0x80) == 0 || device->isGone()) {
        return -1;
    }
    uint8_t buffer[kInputReportSize];
    int rc;
    try {
        rc = device->getInterruptInput(endpoint, buffer, sizeof buffer, kInputTimeoutMs);
    } catch (...) {
        lprintf(1, "%s(): cannot getInterruptInput, caught exception\n", "waitForDevice");
        rc = kNoDevice;
    }
    if (rc > 0 && current_.load() == ts_run && owner_ != nullptr) {
        owner_->sendEvent(CHid::RECEIVE_MSG, buffer, static_cast<uint32_t>(rc));
    }
    yieldAfterDeviceAccess();
    return rc;
}

// Modes 0, 1 and 2 request suspend, run and exit and return setThreadState's result; any other
// mode changes nothing.
int HidLxThread::setMode(int mode) {
    switch (mode) {
    case 0:
        return setThreadState(ts_suspend);
    case 1:
        return setThreadState(ts_run);
    case 2:
        return setThreadState(ts_exit);
    default:
        return -1;
    }
}

const char* HidLxThread::ownerName() const {
    return owner_ != nullptr ? owner_->getName() : "NULL";
}

// Takes the first device in list order that matches the owner's vendor and product, also matches
// the wanted name if one is set, and opens it; a device that fails to open is skipped in favour of
// the next. Without an owner, vendor and product are 0, so only devices of vendor 0 match.
int HidLxThread::openDevice() {
    if (context_ == nullptr) {
        return kNoDevice;
    }
    const uint32_t vendor = owner_ != nullptr ? owner_->getVendorId() : 0;
    const uint32_t product = owner_ != nullptr ? owner_->getProductId() : 0;
    const std::string wanted = owner_ != nullptr ? std::string(owner_->getName()) : std::string();
    try {
        DeviceList list(context_);
        lprintf(3, "%s(): load device list, found %d devices \n", "openDevice", static_cast<int>(list.count()));
        for (ssize_t i = 0; i < list.count() && !device_; ++i) {
            libusb_device* candidate = list.at(i);
            if (candidate == nullptr) {
                lprintf(3, "%s(): pDev[%d] is NULL\n", "openDevice", static_cast<int>(i));
                continue;
            }
            libusb_device_descriptor descriptor{};
            const int rc = libusb_get_device_descriptor(candidate, &descriptor);
            if (rc != 0) {
                lprintf(2, "%s(): cannot access the device descriptor, rc %d\n", "openDevice", rc);
                continue;
            }
            if (!deviceMatches(vendor, product, descriptor.idVendor, descriptor.idProduct)) {
                lprintf(5, "%s(): Ignore device descriptor: Vendor %x != %x, Device %x != %x\n", "openDevice",
                        descriptor.idVendor, vendor, descriptor.idProduct, product);
                continue;
            }
            // A named link leaves every other pad alone: opening one would
            // detach its kernel driver for nothing.
            const std::string name = hidDeviceName(libusb_get_bus_number(candidate),
                                                   libusb_get_device_address(candidate));
            if (!wanted.empty() && name != wanted) {
                lprintf(5, "%s(): Ignore device %s, looking for %s\n", "openDevice", name.c_str(), wanted.c_str());
                continue;
            }
            lprintf(3, "%s(): Checking device descriptor: Vendor %x Device %x \n", "openDevice", descriptor.idVendor,
                    descriptor.idProduct);
            // The HidDev takes its own device reference, so the device stays valid after
            // DeviceList frees the list.
            auto device = std::make_unique<HidDev>(context_, candidate);
            if (!device->isOpen()) {
                continue;
            }
            // With no wanted name, the owner learns which pad was chosen.
            if (wanted.empty() && owner_ != nullptr) {
                owner_->setChosenName(name);
            }
            lprintf(3, "%s(): found HidDev(%x:%x): %s\n", "openDevice", vendor, product, name.c_str());
            device_ = std::move(device);
        }
    } catch (...) {
        lprintf(2, "%s(): cannot libusb_get_device_list(), caught exception\n", "openDevice");
    }
    return device_ ? 0 : kNoDevice;
}

// Returns the first IN endpoint in the descriptors, or 0 when there is none; the transfer type is
// discarded.
uint8_t HidLxThread::inputEndpoint() {
    HidDev* device = device_.get();
    uint8_t address = 0;
    uint8_t type = 0;
    if (device == nullptr || device->getEndpoint(LIBUSB_ENDPOINT_IN, address, type) != 0) {
        return 0;
    }
    return address;
}

// current_ is stored before the post, so a thread woken by the semaphore already reads the new
// state.
void HidLxThread::enterState(uint32_t state) {
    current_.store(state);
    stateSemaphore_.post();
}

// ts_exit is entered after any exit from the loop, exceptions included, so the constructor's wait
// and setThreadState callers see the worker end.
void HidLxThread::run() {
    try {
        pollLoop();
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "run");
    }
    enterState(ts_exit);
}

void HidLxThread::pollLoop() {
    // Without a device the loop never starts, and run reports ts_exit.
    if (!device_) {
        return;
    }
    enterState(ts_run);
    uint8_t endpoint = inputEndpoint();
    lprintf(3, "%s(%s): running, waiting for Vector data\n", "run", ownerName());
    for (;;) {
        const uint32_t requested = requested_.load();
        const uint32_t previous = current_.load();
        // An exit request ends the loop whatever the current state.
        if (requested == ts_exit) {
            break;
        }
        // Only run and suspend requests are copied into current_; other values, ts_start included,
        // leave the state as it is.
        if (requested != previous && (requested == ts_run || requested == ts_suspend)) {
            enterState(requested);
        }
        if (current_.load() == ts_run) {
            if (previous != ts_run) {
                // The endpoint is looked up again on each return to ts_run.
                endpoint = inputEndpoint();
            }
            // After a report, the next read starts at once; a time-out, a failure or a suspended
            // state costs a 10 ms sleep per turn.
            if (waitForDevice(endpoint) >= 1) {
                continue;
            }
        }
        quorb::Thread::sleep(10);
    }
    lprintf(3, "%s(%s): exiting, done processing Vector data\n", "run", ownerName());
}

// Clears every entry's names, then files each found device under the first entry whose vendor and
// product both equal its own. Here a product of 0 is matched literally, not as any product.
// addName drops duplicate names within an entry, and the result is the total count of names over
// all entries.
int HidLxThread::getNumberDevices(std::vector<HidDeviceId>& ids) {
    for (HidDeviceId& id : ids) {
        id.clearNames();
    }
    searchBus(
        "getNumberDevices", static_cast<int>(ids.size()),
        [&ids](uint16_t vendor, uint16_t product) {
            for (size_t i = 0; i < ids.size(); ++i) {
                if (ids[i].getVendorId() == vendor && ids[i].getProductId() == product) {
                    return static_cast<int>(i);
                }
            }
            return -1;
        },
        [&ids](int entry, const char* name) { ids[static_cast<size_t>(entry)].addName(name); });
    size_t total = 0;
    for (const HidDeviceId& id : ids) {
        total += id.getNames().size();
    }
    return static_cast<int>(total);
}

int HidLxThread::getNumberDevices2(const uint32_t (*pairs)[2], int pairCount, std::vector<std::string>& out) {
    out.clear();
    // A null array or a negative count searches with no pairs, so nothing is listed and 0 is
    // returned.
    if (pairs == nullptr || pairCount < 0) {
        pairCount = 0;
    }
    searchBus(
        "getNumberDevices2", pairCount,
        [pairs, pairCount](uint16_t vendor, uint16_t product) {
            for (int i = 0; i < pairCount; ++i) {
                if (pairs[i][0] == vendor && pairs[i][1] == product) {
                    return i;
                }
            }
            return -1;
        },
        [&out](int, const char* name) { out.emplace_back(name); });
    return static_cast<int>(out.size());
}

int HidLxThread::getNumberDevices2(uint32_t vendorId, uint32_t productId, std::vector<std::string>& out) {
    const uint32_t pair[1][2] = {{vendorId, productId}};
    return getNumberDevices2(pair, 1, out);
}
