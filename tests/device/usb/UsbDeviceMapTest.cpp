// The USB device map over a simulated bus: model order of the scan, the
// "USBMap" forms, and the list read from a configuration file. Every scan is
// a libusb context over the emulated bus, so the cases keep them few.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigSandbox.h"
#include "device/PadConfig.h"
#include "device/UsbDeviceMap.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

namespace {

using Names = std::vector<std::string>;
using simpad::SimPad;
using simpad::SimUsbBus;
using simpad::UsbPadOptions;

class UsbDeviceMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Bus order differs from model order on purpose.
        addPad("STU-540", 0xA2, 3);
        addPad("STU-430", 0xA8, 5);
        addPad("STU-300", 0xA1, 9);
        bus.addOtherDevice(0x056A, 0x00FF, 1, 4);  // the vendor, but no known model
        bus.addOtherDevice(0x046D, 0xC31C, 1, 6);  // another vendor
    }

    void addPad(const char* model, uint16_t productId, uint8_t address) {
        UsbPadOptions options;
        options.address = address;
        options.productId = productId;
        bus.addPad(SimPad::create(model), options);
    }

    // The scan's list: 0xA1 first, then 0xA8, then 0xA2 (the model table's order).
    const Names scanned = {SimUsbBus::deviceName(1, 9), SimUsbBus::deviceName(1, 5), SimUsbBus::deviceName(1, 3)};

    ConfigSandbox sandbox;
    SimUsbBus bus;
};

TEST_F(UsbDeviceMapTest, ScanListsKnownModelsInModelOrderNotBusOrder) {
    UsbDeviceMap map;
    EXPECT_EQ(scanned, map.getNames());
    EXPECT_EQ(-1, map.usbNumberForName(scanned[0]));
    EXPECT_EQ(-3, map.usbNumberForName(scanned[2]));
    EXPECT_EQ(0, map.usbNumberForName(SimUsbBus::deviceName(1, 4)));
    EXPECT_EQ(0, map.usbNumberForName(""));
}

TEST_F(UsbDeviceMapTest, UsbMapSettingChoosesTheSource) {
    sandbox.writeInWorkDir("map.ini", "0 = dev_bus_001_00a\n1 = second pad\n3 = after a gap\n");
    sandbox.writeOnPath("onpath.ini", "0 = from path\n");
    sandbox.writeInWorkDir("empty.ini", "1 = no key zero\n");
    const Names fromFile = {"dev_bus_001_00a", "second pad"};

    struct Case {
        const char* memoryText;
        Names expected;
    } cases[] = {
        {"", scanned},                                        // no setting
        {"USBMap = cfgfile; map.ini\n", fromFile},            // keys 0 and 1, not 3
        {"USBMap =   CFGFILE ;map.ini ; ;\n", fromFile},      // case, blanks, empty items
        {"USBMap = cfgfile; onpath.ini\n", {"from path"}},    // the reader's search path
        {"USBMap = cfgfile; empty.ini\n", {}},                // opens, lists nothing
        {"USBMap = cfgfile; missing.ini\n", scanned},         // falls back to the scan
        {"USBMap = cfgfile; map.ini; extra\n", scanned},      // three items
        {"USBMap = Registry; Software\\Pads\n", scanned},     // no registry here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memoryText);
        PadConfig config(c.memoryText, nullptr, nullptr);
        std::unique_ptr<UsbDeviceMap> map = UsbDeviceMap::create(config);
        ASSERT_TRUE(map);
        EXPECT_EQ(c.expected, map->getNames());
    }
}

TEST_F(UsbDeviceMapTest, ConstructorTypesAndFallBacks) {
    sandbox.writeInWorkDir("map.ini", "0 = only\n");
    EXPECT_EQ(scanned, UsbDeviceMap(UsbDeviceMap::eTypeUsb, "map.ini").getNames());
    EXPECT_EQ(Names{"only"}, UsbDeviceMap(UsbDeviceMap::eMapCfgFile, "map.ini").getNames());
    EXPECT_EQ(scanned, UsbDeviceMap(UsbDeviceMap::eMapCfgFile, "").getNames());
    EXPECT_EQ(scanned, UsbDeviceMap(7, "map.ini").getNames());
}

TEST_F(UsbDeviceMapTest, OverlongValueEndsTheFileList) {
    sandbox.writeInWorkDir("map.ini", "0 = first\n1 = " + std::string(256, 'x') + "\n2 = third\n");
    sandbox.writeInWorkDir("fits.ini", "0 = " + std::string(255, 'y') + "\n");
    EXPECT_EQ(Names{"first"}, UsbDeviceMap(UsbDeviceMap::eMapCfgFile, "map.ini").getNames());
    EXPECT_EQ(Names{std::string(255, 'y')}, UsbDeviceMap(UsbDeviceMap::eMapCfgFile, "fits.ini").getNames());
}

}  // namespace
