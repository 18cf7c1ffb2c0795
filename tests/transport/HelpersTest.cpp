/*
 * Exercises small transport helpers one by one with fixed inputs: a device name built from a USB
 * bus and address, a vendor and product record that keeps distinct names, a millisecond
 * elapsed-time helper that must cope with a start above the current tick, a hex-dump logger with a
 * level threshold and a length cap, and two device filters over hand-built libusb descriptors. The
 * logging tests read their output through LogCapture at level 4.
 */
#include "transport/HidDev.h"
#include "transport/HidDeviceId.h"
#include "transport/TransportHelpers.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using transport_test::LogCapture;

// Each number is three lowercase hex digits, zero-padded: bus 1, address 10 gives
// "dev_bus_001_00a".
TEST(DeviceName, IsHexadecimalBusAndAddress) {
    struct Case {
        unsigned bus, address;
        const char* name;
    } const cases[] = {
        {1, 10, "dev_bus_001_00a"},
        {0x12, 0x7, "dev_bus_012_007"},
        {255, 127, "dev_bus_0ff_07f"},
        {0, 0, "dev_bus_000_000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hidDeviceName(c.bus, c.address), c.name) << c.bus << ":" << c.address;
    }
}

// Names count as equal only byte for byte: the exact duplicate is dropped, the upper-case one
// kept, nullptr ignored, and first-insertion order kept.
TEST(HidDeviceIdTest, KeepsEachNameOnceByExactBytes) {
    HidDeviceId id(0x56a, 0xa1);
    id.addName("dev_bus_001_002");
    id.addName("dev_bus_001_002");
    id.addName("DEV_BUS_001_002");
    id.addName(nullptr);
    EXPECT_EQ(id.getNames(), (std::vector<std::string>{"dev_bus_001_002", "DEV_BUS_001_002"}));
    id.clearNames();
    EXPECT_TRUE(id.getNames().empty());
    EXPECT_EQ(id.getVendorId(), 0x56au);
    EXPECT_EQ(id.getProductId(), 0xa1u);
}

TEST(ElapsedMs, CountsForwardAndAcrossAWrappedStart) {
    const uint64_t before = currentTickMs();
    EXPECT_LT(elapsedMs(before), 10000u);

    // A start 5 below the maximum counts as wrapped, so the result must lie near the current tick
    // plus 5, between bounds read just before and after the call.
    const uint64_t start = std::numeric_limits<uint64_t>::max() - 5;
    const uint64_t low = currentTickMs() + 5;
    const uint64_t got = elapsedMs(start);
    const uint64_t high = currentTickMs() + 5;
    EXPECT_GE(got, low);
    EXPECT_LE(got, high);
}

TEST(LogHexDump, WritesOneLineOfLabelCountAndBytes) {
    LogCapture log(4);
    const uint8_t data[] = {0x01, 0xab, 0xff};
    logHexDump(4, "label", data, sizeof data);
    // Level 5 is above the capture's level 4, so this dump never appears.
    logHexDump(5, "hidden", data, sizeof data);
    const std::string text = log.text();
    EXPECT_NE(text.find(" label - 3 bytes:  01 ab ff\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(LogHexDump, BoundsTheLineForLargeData) {
    LogCapture log(4);
    std::vector<uint8_t> data(kHexDumpMaxBytes * 3, 0x5a);
    logHexDump(4, "big", data.data(), static_cast<uint32_t>(data.size()));
    const std::string text = log.text();
    const std::string head = "big - " + std::to_string(data.size()) + " bytes: ";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 200);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    // The head shows the full count, but only kHexDumpMaxBytes bytes follow at three characters
    // each (" 5a"), then " ...".
    EXPECT_EQ(line.size(), head.size() + kHexDumpMaxBytes * 3 + 4);
    EXPECT_EQ(line.substr(line.size() - 4), " ...");
}

// A wanted product of 0 matches any product of the wanted vendor; a vendor mismatch never matches.
TEST(DeviceFilter, ProductZeroAcceptsAnyProductOfTheVendor) {
    struct Case {
        uint32_t wantedVendor, wantedProduct;
        uint16_t vendor, product;
        bool match;
    } const cases[] = {
        {0x56a, 0, 0x56a, 0xa1, true},   {0x56a, 0, 0x56a, 0xa8, true},    {0x56a, 0xa1, 0x56a, 0xa1, true},
        {0x56a, 0xa1, 0x56a, 0xa2, false}, {0x56a, 0, 0x56b, 0xa1, false}, {0x56a, 0xa1, 0x56b, 0xa1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deviceMatches(c.wantedVendor, c.wantedProduct, c.vendor, c.product), c.match)
            << std::hex << c.wantedVendor << ":" << c.wantedProduct << " vs " << c.vendor << ":" << c.product;
    }
}

TEST(DeviceFilter, HidClassOnDeviceOrFirstInterface) {
    libusb_interface_descriptor hidAlt{};
    hidAlt.bInterfaceClass = 3;
    libusb_interface_descriptor vendorAlt{};
    vendorAlt.bInterfaceClass = 0xff;
    const libusb_interface hid{&hidAlt, 1};
    const libusb_interface vendor{&vendorAlt, 1};
    const libusb_interface empty{nullptr, 0};

    libusb_config_descriptor withHid{};
    withHid.bNumInterfaces = 1;
    withHid.interface = &hid;
    libusb_config_descriptor withVendor = withHid;
    withVendor.interface = &vendor;
    libusb_config_descriptor withoutAlt = withHid;
    withoutAlt.interface = &empty;
    libusb_config_descriptor noInterfaces{};

    // Device class 3 is accepted without a config; with device class 0 the first alternate setting
    // of the first interface decides, and no alternate or no interface means false; device class
    // 0xff is refused even with an HID interface.
    EXPECT_TRUE(isHidClass(3, nullptr));
    EXPECT_TRUE(isHidClass(0, &withHid));
    EXPECT_FALSE(isHidClass(0, &withVendor));
    EXPECT_FALSE(isHidClass(0, &withoutAlt));
    EXPECT_FALSE(isHidClass(0, &noInterfaces));
    EXPECT_FALSE(isHidClass(0xff, &withHid));
}
