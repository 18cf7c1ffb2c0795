// What a device search is asked for (one vendor and product) and what it
// found (the device names), plus the naming rule for USB devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class HidDeviceId {
public:
    HidDeviceId(uint32_t vendorId, uint32_t productId) : vendorId_(vendorId), productId_(productId) {}

    uint32_t getVendorId() const { return vendorId_; }
    uint32_t getProductId() const { return productId_; }
    const std::vector<std::string>& getNames() const { return names_; }
    std::vector<std::string>& getNames() { return names_; }

    void clearNames() { names_.clear(); }
    // Appends a copy unless an equal name is already listed; null is ignored.
    void addName(const char* name);

private:
    uint32_t vendorId_;
    uint32_t productId_;
    std::vector<std::string> names_;
};

// "dev_bus_%03x_%03x" of the bus number and device address: bus 1, address 10
// is "dev_bus_001_00a".
std::string hidDeviceName(unsigned busNumber, unsigned deviceAddress);
