/*
 * Keeps the names a device search found for one vendor and product, without duplicates, and builds
 * the bus-and-address name of a USB device.
 */
#include "transport/HidDeviceId.h"

#include <algorithm>
#include <cstdio>

void HidDeviceId::addName(const char* name) {
    if (name == nullptr) {
        return;
    }
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
        names_.emplace_back(name);
    }
}

std::string hidDeviceName(unsigned busNumber, unsigned deviceAddress) {
    char name[20];
    // Each field is at least three hex digits; the 20-byte buffer holds the usual 15 characters
    // plus the terminator, and snprintf truncates anything longer.
    std::snprintf(name, sizeof name, "dev_bus_%03x_%03x", busNumber, deviceAddress);
    return name;
}
