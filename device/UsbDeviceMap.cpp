/*
 * Builds the ordered list of USB pad names and numbers them from -1 downward. The names come
 * either from a bus scan for the known models or from a configuration file, and the result is
 * logged. create parses the "USBMap" setting into a MapType and a file name. The typed constructor
 * tries that source and scans the bus when it fails. usbNumberForName then turns a name into its
 * negative position in the list.
 */
#include "device/UsbDeviceMap.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "QXJCShared/QXConfig.h"
#include "QXJCShared/lprintf.h"
#include "device/PadConfig.h"
#include "transport/CHid.h"

namespace {

const char* const Name = "UsbDeviceMap";

// Values longer than this end the list read from a file.
constexpr int ValueBufferSize = 256;

// Strips white space from both ends; an all-space string gives an empty one. The unsigned char
// cast keeps std::isspace defined for bytes above 127.
std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// Splits at each ';', trims each piece and drops empty ones. For example, " cfgfile ; pads.cfg ;"
// gives ["cfgfile", "pads.cfg"], so a trailing ';' does not change the item count that create
// checks.
std::vector<std::string> splitItems(const std::string& value) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(';', start);
        std::string item = trim(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!item.empty())
            items.push_back(item);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return items;
}

}  // namespace

std::vector<HidDeviceId> UsbDeviceMap::knownModels() {
    // The order of this array sets the order, and so the negative numbers, of scanned pads.
    static const uint32_t products[] = {0xA1, 0xA3, 0xA5, 0xA8, 0xA4, 0xA2};
    std::vector<HidDeviceId> models;
    for (uint32_t product : products)
        models.emplace_back(VendorId, product);
    return models;
}

UsbDeviceMap::UsbDeviceMap() {
    scan();
    logList(true);
}

UsbDeviceMap::UsbDeviceMap(uint32_t type, const std::string& name) {
    switch (type) {
    case eTypeUsb:
        scan();
        break;
    case eMapCfgFile:
        if (name.empty()) {
            lprintf2("%s(eMapCfgFile): missing config file name, using default eTypeUsb\n", Name);
            scan();
        } else if (!loadConfigFile(name)) {
            lprintf2("%s(eMapCfgFile): cannot access config file %s, using default eTypeUsb\n", Name, name.c_str());
            scan();
        }
        break;
    default:
        lprintf2("%s(): undefined mapping table %d, using default eTypeUsb\n", Name, static_cast<int>(type));
        scan();
        break;
    }
    logList(false);
}

void UsbDeviceMap::scan() {
    std::vector<HidDeviceId> models = knownModels();
    // m_names is then built from the names each model holds after this call.
    CHid::getNumberDevices(models);
    m_names.clear();
    // Model order first, bus order within a model.
    for (const HidDeviceId& model : models)
        for (const std::string& name : model.getNames())
            m_names.push_back(name);
}

bool UsbDeviceMap::loadConfigFile(const std::string& fileName) {
    ConfigData* cfg = nullptr;
    // When the file cannot be opened, m_names is left as it was; the constructor then scans the
    // bus instead.
    if (cfg_init(&cfg, fileName.c_str()) != 0) {
        cfg_free(&cfg);
        return false;
    }
    m_names.clear();
    // Reads the keys "0", "1", ... in order and stops at the first one that is missing or cannot
    // be read. A gap such as keys 0, 1, 3 therefore ends the list after two names.
    for (unsigned position = 0;; ++position) {
        char key[16];
        std::snprintf(key, sizeof key, "%u", position);
        char value[ValueBufferSize] = {0};
        if (cfg_getstr(cfg, key, value, sizeof value) != 0)
            break;
        m_names.push_back(value);
    }
    cfg_free(&cfg);
    return true;
}

// found only selects the wording. It is true from the default constructor and false from the typed
// one, even when that one fell back to a scan.
void UsbDeviceMap::logList(bool found) const {
    if (found)
        lprintf3("%s(): found %d known STU USB devices\n", Name, static_cast<int>(m_names.size()));
    else
        lprintf3("%s(): loaded %d USB devices\n", Name, static_cast<int>(m_names.size()));
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (found)
            lprintf4("%s(): found USB device [%d]: %s\n", Name, static_cast<int>(i), m_names[i].c_str());
        else
            lprintf4("%s(): USB device [%d]: %s\n", Name, static_cast<int>(i), m_names[i].c_str());
    }
}

std::unique_ptr<UsbDeviceMap> UsbDeviceMap::create(PadConfig& config) {
    std::string value;
    // A nonzero result means the setting is absent, which gives a plain bus scan.
    if (config.getValue("USBMap", value) != 0)
        return std::unique_ptr<UsbDeviceMap>(new UsbDeviceMap());
    std::vector<std::string> items = splitItems(value);
    if (items.size() == 2 && strcasecmp(items[0].c_str(), "registry") == 0)
        return std::unique_ptr<UsbDeviceMap>(new UsbDeviceMap(eTypeRegistry, items[1]));
    if (items.size() == 2 && strcasecmp(items[0].c_str(), "cfgfile") == 0)
        return std::unique_ptr<UsbDeviceMap>(new UsbDeviceMap(eMapCfgFile, items[1]));
    // Any other value, such as a lone keyword or three items, scans the bus.
    return std::unique_ptr<UsbDeviceMap>(new UsbDeviceMap(eTypeUsb, std::string()));
}

// With the names [A, B], the name B gives -2. 0 means no match, because no position maps to it.
int UsbDeviceMap::usbNumberForName(const std::string& name) const {
    for (size_t i = 0; i < m_names.size(); ++i)
        if (m_names[i] == name)
            return -static_cast<int>(i + 1);
    return 0;
}
