/*
 * CHid is a front over one HidLxThread worker, held in worker_. open builds a fresh worker and
 * keeps it only if the device opened; close or destruction drops it. Feature, bulk and mode calls
 * go to the worker. With no worker, feature calls return kNoDevice and transmit and setMode return
 * 0. The worker reports back through sendEvent, which routes each code to an overridable hook and
 * swallows any exception. trace_ bits choose which buffers are hex-dumped at level 4.
 */
#include "transport/CHid.h"

#include "transport/HidLxThread.h"
#include "transport/TransportHelpers.h"

#include "QXJCShared/lprintf.h"

#include <exception>

CHid::CHid() = default;

CHid::CHid(uint32_t vendorId, uint32_t productId, const char* deviceName)
    : vendorId_(vendorId), productId_(productId), name_(deviceName != nullptr ? deviceName : "") {}

CHid::~CHid() {
    close();
}

void CHid::received(const uint8_t*, uint32_t) {}

void CHid::transmitted(const uint8_t*, uint32_t) {}

void CHid::eventReceived(uint32_t) {}

const char* CHid::getName() {
    return name_.c_str();
}

int CHid::getDeviceName(std::string& out) {
    if (!worker_ || !worker_->isOpen()) {
        return -1;
    }
    out = name_;
    return 0;
}

int CHid::open() {
    // The earlier worker goes first, so reopening never leaves two workers on one front.
    close();
    try {
        auto worker = std::make_unique<HidLxThread>(this);
        // A worker that failed to open is discarded, and worker_ stays empty.
        if (!worker->isOpen()) {
            return 0;
        }
        worker_ = std::move(worker);
        return 1;
    } catch (const std::exception& e) {
        lprintf(1, "%s(): caught exception: %s\n", "open", e.what());
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "open");
    }
    return 0;
}

void CHid::close() {
    worker_.reset();
}

int CHid::setFeature(const uint8_t* buffer, uint32_t length) {
    if (trace_.load() & TRACE_TRANSMITTED) {
        logHexDump(4, "setFeature", buffer, length);
    }
    return worker_ ? worker_->setFeature(buffer, length) : kNoDevice;
}

int CHid::getFeature(uint8_t* buffer, uint32_t length) {
    const uint32_t trace = trace_.load();
    if (trace & TRACE_TRANSMITTED) {
        // The first dump shows the request bytes, such as the report ID. The later one shows only
        // the rc bytes returned, and none on failure.
        logHexDump(4, "getFeature", buffer, length);
    }
    const int rc = worker_ ? worker_->getFeature(buffer, length) : kNoDevice;
    if ((trace & TRACE_RECEIVED) && rc > 0) {
        logHexDump(4, "getFeature", buffer, static_cast<uint32_t>(rc));
    }
    return rc;
}

int CHid::transmit(const uint8_t* data, uint32_t length) {
    if (trace_.load() & TRACE_TRANSMITTED) {
        logHexDump(4, "transmit", data, length);
    }
    return worker_ ? worker_->trBuffered(data, length) : 0;
}

bool CHid::isBulkSupported() const {
    return worker_ && worker_->isBulkSupported();
}

int CHid::setMode(int mode) {
    return worker_ ? worker_->setMode(mode) : 0;
}

// Called from the worker. Catching everything keeps a throwing override from ending the worker;
// the code is logged instead.
void CHid::sendEvent(uint32_t code, const uint8_t* data, uint32_t length) {
    try {
        switch (code) {
        case RECEIVE_MSG:
            if (trace_.load() & TRACE_RECEIVED) {
                logHexDump(4, "CHid::sendEvent(RECEIVE_MSG)", data, length);
            }
            received(data, length);
            break;
        case TRANSMIT_MSG:
            if (trace_.load() & TRACE_TRANSMITTED) {
                logHexDump(4, "CHid::sendEvent(TRANSMIT_MSG)", data, length);
            }
            transmitted(data, length);
            break;
        case TRANSMIT_EMPTY_EVENT:
            lprintf(1, "%s(0x%x, 0x%p, %d): TRANSMIT_EMPTY_EVENT not yet supported\n", "sendEvent", code,
                    static_cast<const void*>(data), static_cast<int>(length));
            break;
        // For a link event the length argument carries the event value, and data is unused.
        case LINK_EVENT:
            eventReceived(length);
            break;
        default:
            break;
        }
    } catch (...) {
        lprintf(1, "%s(0x%x, 0x%p, %d): caught exception\n", "sendEvent", code, static_cast<const void*>(data),
                static_cast<int>(length));
    }
}

int CHid::getNumberDevices(std::vector<HidDeviceId>& ids) {
    // Names are cleared first, so repeated counts replace earlier names instead of adding to them.
    for (HidDeviceId& id : ids) {
        id.clearNames();
    }
    try {
        return HidLxThread::getNumberDevices(ids);
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "getNumberDevices");
        return 0;
    }
}

int CHid::getNumberDevices(uint32_t vendorId, uint32_t productId, std::vector<std::string>& out) {
    out.clear();
    try {
        std::vector<HidDeviceId> ids{HidDeviceId(vendorId, productId)};
        const int found = getNumberDevices(ids);
        // out stays empty when nothing is found.
        if (found > 0) {
            out = ids.front().getNames();
        }
        return found;
    } catch (...) {
        lprintf(1, "%s(): caught exception\n", "getNumberDevices");
        return 0;
    }
}
