// The pads attached by USB as an ordered list of device names, so that a pad
// can be chosen by a number as well as by its name: the first name is USB
// device number -1, the second -2, and so on. The list comes from a bus scan
// for the known pad models (in model order, not bus order) or from a
// configuration file listing names under the keys "0", "1", "2", ...; the
// "USBMap" setting decides (see create).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/HidDeviceId.h"

class PadConfig;

class UsbDeviceMap {
public:
    enum MapType : uint32_t {
        eTypeUsb = 0,       // scan the bus
        eTypeRegistry = 1,  // "registry": no source here, handled like an undefined type
        eMapCfgFile = 2,    // read the names from a configuration file
    };

    // Scans the bus.
    UsbDeviceMap();
    // Builds the list by type; every failure falls back to the bus scan,
    // except a file that opens but lists nothing, which gives an empty list.
    UsbDeviceMap(uint32_t type, const std::string& name);

    // A new map chosen by the "USBMap" setting of the configuration:
    // none -> bus scan; "cfgfile; FILE" -> the names in FILE; "registry; X"
    // -> type 1; anything else -> bus scan. Items are separated by ';',
    // trimmed, empty ones dropped; keywords are matched in any case.
    static std::unique_ptr<UsbDeviceMap> create(PadConfig& config);

    // -(i + 1) for the first position i whose name equals `name`; 0 for none.
    int usbNumberForName(const std::string& name) const;

    const std::vector<std::string>& getNames() const { return m_names; }
    size_t size() const { return m_names.size(); }

    // The known pad models, in the order in which their pads are listed.
    static std::vector<HidDeviceId> knownModels();

    static constexpr uint32_t VendorId = 0x056A;

private:
    void scan();
    bool loadConfigFile(const std::string& fileName);
    void logList(bool found) const;

    std::vector<std::string> m_names;
};
