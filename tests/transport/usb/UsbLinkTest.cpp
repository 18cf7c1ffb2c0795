// The USB link driven through the real libusb against simulated pads on an
// emulated bus.
#include "transport/CHid.h"
#include "transport/HidLxThread.h"

#include "LogCapture.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using simpad::Bytes;
using simpad::EventKind;
using transport_test::LogCapture;

namespace {

// Vendor ID of the simulated pads; each PadLink searches for it.
constexpr uint32_t kVendor = simpad::kPadVendorId;
// Limit for waits that should succeed, so a failure shows a hang rather than slowness.
constexpr auto kDeadline = 3000ms;

// A link front that records the input reports it is handed.
class PadLink : public CHid {
public:
    explicit PadLink(const char* name = nullptr, uint32_t product = 0) : CHid(kVendor, product, name) {}
    // Closing here stops the worker while reports_ and the mutex still exist. CHid's destructor
    // runs only after they are gone.
    ~PadLink() override { close(); }

    // Called from the worker through CHid::sendEvent. The report is stored and waiters are woken
    // before the optional throw, so a throwing listener still delivers it.
    void received(const uint8_t* data, uint32_t length) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            reports_.emplace_back(data, data + length);
        }
        changed_.notify_all();
        if (throwOnce.exchange(false)) {
            throw std::runtime_error("listener failed");
        }
    }

    // The index-th report (from 0) once it has arrived.
    std::optional<Bytes> waitReport(size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups and reports that arrived before the wait.
        if (!changed_.wait_for(lock, timeout, [&] { return reports_.size() > index; })) {
            return std::nullopt;
        }
        return reports_[index];
    }

    std::string deviceName() {
        std::string name;
        return getDeviceName(name) == 0 ? name : "<none>";
    }

    // exchange clears the flag atomically, so only the next report's handler throws.
    std::atomic<bool> throwOnce{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> reports_;
};

// Input reports arrive at the full 64-byte size, so expected bytes are zero-padded before
// comparing.
Bytes padded(Bytes report, size_t size) {
    report.resize(size, 0);
    return report;
}

std::vector<simpad::Event> eventsOf(const simpad::SimPad& pad, EventKind kind) {
    std::vector<simpad::Event> out;
    for (const simpad::Event& e : pad.events()) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

class UsbLink : public ::testing::Test {
protected:
    // The log is set up before the bus starts its threads (it changes the
    // environment); the bus outlives every libusb context of the test.
    LogCapture log{3};
    simpad::SimUsbBus bus;
    // Each test gets a fresh pad, which is absent from the bus until addPad.
    std::shared_ptr<simpad::SimPad> pad = simpad::SimPad::create("STU-540");
};

}  // namespace

TEST_F(UsbLink, FeatureReportsCarryExactSetupBytes) {
    bus.addPad(pad);
    PadLink link;
    ASSERT_EQ(link.open(), 1);
    // The name comes from bus 1 and default address 11 in hex (0x0b), the device the log calls USB
    // 1:11.
    EXPECT_EQ(link.deviceName(), "dev_bus_001_00b");
    EXPECT_STREQ(link.getName(), "dev_bus_001_00b");

    const Bytes set = {0x20, 0x01};
    EXPECT_EQ(link.setFeature(set.data(), static_cast<uint32_t>(set.size())), 2);
    Bytes big(300, 0x5a);
    big[0] = 0x26;
    EXPECT_EQ(link.setFeature(big.data(), static_cast<uint32_t>(big.size())), 300);

    uint8_t reply[256] = {0x09};
    const int got = link.getFeature(reply, sizeof reply);

    const std::vector<simpad::Event> sets = eventsOf(*pad, EventKind::Set);
    ASSERT_EQ(sets.size(), 2u);
    // These follow the USB HID SET_REPORT setup: 0x21 is a class request to an interface and 0x09
    // is SET_REPORT. wValue holds report ID 0x20 plus 3 for a feature report, wIndex is 0, and
    // wLength is 2, little-endian.
    EXPECT_EQ(sets[0].wire, (Bytes{0x21, 0x09, 0x20, 0x03, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(sets[0].data, set);
    // 300 is 0x012c, so wLength goes out as 0x2c 0x01, and the whole buffer goes in one transfer.
    EXPECT_EQ(sets[1].wire, (Bytes{0x21, 0x09, 0x26, 0x03, 0x00, 0x00, 0x2c, 0x01}));
    EXPECT_EQ(sets[1].data, big);

    const std::vector<simpad::Event> gets = eventsOf(*pad, EventKind::Get);
    ASSERT_EQ(gets.size(), 1u);
    // GET_REPORT (0xa1, 0x01) for report 0x09, the first byte of reply, asks for wLength 0x0100,
    // the 256-byte buffer size.
    EXPECT_EQ(gets[0].wire, (Bytes{0xa1, 0x01, 0x09, 0x03, 0x00, 0x00, 0x00, 0x01}));
    ASSERT_GT(got, 0);
    EXPECT_EQ(Bytes(reply, reply + got), gets[0].data);
}

TEST_F(UsbLink, ShortRepliesAndStallsAreReportedAsSuch) {
    bus.addPad(pad);
    PadLink link;
    ASSERT_EQ(link.open(), 1);

    // A short reply returns the 5 bytes that came instead of failing, and the report ID stays in
    // place.
    pad->shortReply(0x09, 5, 1);
    uint8_t reply[256] = {0x09};
    EXPECT_EQ(link.getFeature(reply, sizeof reply), 5);
    EXPECT_EQ(reply[0], 0x09);

    pad->stall(0x09, 1);
    reply[0] = 0x09;
    // A stall gives -1 in both directions and is logged against USB 1:11.
    EXPECT_EQ(link.getFeature(reply, sizeof reply), -1);
    pad->stall(0x20, 1);
    const uint8_t clear[] = {0x20, 0x01};
    EXPECT_EQ(link.setFeature(clear, sizeof clear), -1);
    EXPECT_TRUE(log.contains("setFeature(USB 1:11): can't transfer control data\n"));

    // The link goes on after a refusal.
    EXPECT_EQ(link.setFeature(clear, sizeof clear), 2);
}

TEST_F(UsbLink, SilentPadTimesOutAfterTheLengthDependentWait) {
    bus.addPad(pad);
    PadLink link;
    ASSERT_EQ(link.open(), 1);
    pad->silence(simpad::SimPad::kAllReports);

    Bytes report(64, 0);
    report[0] = 0x40;
    // With every report silenced each call waits out its timeout. The log shows 600 ms for 64
    // bytes but 500 ms for 63 bytes or a get, so the wait depends on length.
    EXPECT_EQ(link.setFeature(report.data(), 64), -1);
    EXPECT_EQ(link.setFeature(report.data(), 63), -1);
    uint8_t reply[256] = {0x09};
    EXPECT_EQ(link.getFeature(reply, sizeof reply), -1);

    const std::string text = log.text();
    EXPECT_NE(text.find("setFeature(USB 1:11): can't transfer control data, timeout (600 ms)"), std::string::npos);
    EXPECT_NE(text.find("setFeature(USB 1:11): can't transfer control data, timeout (500 ms)"), std::string::npos);
    EXPECT_NE(text.find("getFeature(USB 1:11): can't transfer control data, timeout (500 ms)"), std::string::npos);
}

TEST_F(UsbLink, InputReportsArriveWhileRunningAndWaitWhileSuspended) {
    bus.addPad(pad);
    PadLink link;
    ASSERT_EQ(link.open(), 1);

    // A listener that throws does not stop the polling.
    link.throwOnce = true;
    const Bytes first = simpad::penReport(0x01, {true, 1, 100, 200, 300});
    pad->pushInput(first);
    const std::optional<Bytes> got = link.waitReport(0, kDeadline);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, padded(first, 64));

    // Mode 0 suspends polling, and the pushed report stays queued in the pad until mode 1 resumes
    // it.
    ASSERT_EQ(link.setMode(0), 0);
    const Bytes second = simpad::penReport(0x30, {true, 2, 50, 60, 70, 80});
    pad->pushInput(second);
    EXPECT_FALSE(link.waitReport(1, 200ms));
    EXPECT_TRUE(pad->hasInput());

    ASSERT_EQ(link.setMode(1), 0);
    const std::optional<Bytes> later = link.waitReport(1, kDeadline);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, padded(second, 64));
    // The first report's throw was caught and logged, and the worker kept polling.
    EXPECT_TRUE(log.contains("caught exception"));
}

TEST_F(UsbLink, ExitIsHonouredWhileRunningAndSuspendedLinksClose) {
    bus.addPad(pad);
    {
        PadLink link;
        ASSERT_EQ(link.open(), 1);
        // Mode 2 ends the polling while the link stays open.
        EXPECT_EQ(link.setMode(2), 0);
        // The device stays usable for feature reports after the polling ended.
        const uint8_t clear[] = {0x20, 0x01};
        EXPECT_EQ(link.setFeature(clear, sizeof clear), 2);
    }
    PadLink link;
    ASSERT_EQ(link.open(), 1);
    ASSERT_EQ(link.setMode(0), 0);
    // close drops the worker even while polling is suspended.
    link.close();
    EXPECT_FALSE(link.hasWorker());
    // The same front opens the same pad again.
    ASSERT_EQ(link.open(), 1);
    EXPECT_EQ(link.deviceName(), "dev_bus_001_00b");
}

TEST_F(UsbLink, BulkDataGoesOutInPiecesOnTheBulkEndpoint) {
    bus.addPad(pad);
    PadLink link;
    // The library's own lines show how each bulk call was split into URBs.
    SetDebugLevel(5);
    ASSERT_EQ(link.open(), 1);
    ASSERT_TRUE(link.isBulkSupported());

    Bytes image(150000);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7);
    }
    // 150000 bytes go out as two 65536-byte transfers and one of 18928 (150000 - 2 × 65536), as
    // the counts below check.
    EXPECT_EQ(link.transmit(image.data(), static_cast<uint32_t>(image.size())), 150000);
    SetDebugLevel(3);
    EXPECT_EQ(pad->bulkBytes(), image);
    const std::string text = log.text();
    auto count = [&text](const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("new transfer with length 65536\n"), 2u);
    EXPECT_EQ(count("new transfer with length 18928\n"), 1u);
    EXPECT_EQ(count("new transfer with length 150000\n"), 0u);
    // The bulk path must log no failure to claim or release the interface.
    EXPECT_FALSE(log.contains("libusb_claim_interface error"));
    EXPECT_FALSE(log.contains("libusb_release_interface error"));

    // A stalled bulk endpoint makes transmit return -1.
    pad->stall(simpad::SimPad::kBulk, 1);
    EXPECT_EQ(link.transmit(image.data(), 10), -1);
}

TEST_F(UsbLink, WithoutBulkEndpointBulkIsRefused) {
    simpad::UsbPadOptions options;
    options.bulkInterface = false;
    bus.addPad(pad, options);
    PadLink link;
    ASSERT_EQ(link.open(), 1);
    EXPECT_FALSE(link.isBulkSupported());

    const size_t before = pad->events().size();
    const uint8_t data[] = {1, 2, 3, 4};
    // The refusal happens before any traffic, so the pad records no new event.
    EXPECT_EQ(link.transmit(data, sizeof data), -1);
    EXPECT_EQ(pad->events().size(), before);
}

TEST_F(UsbLink, TwoPadsAreNamedOnceAndChosenByName) {
    auto other = simpad::SimPad::create("STU-540");
    simpad::UsbPadOptions a;
    a.address = 11;
    a.kernelDriver = "usbhid";
    simpad::UsbPadOptions b;
    b.address = 12;
    b.kernelDriver = "usbhid";
    bus.addPad(pad, a);
    bus.addPad(other, b);

    // Only product 0xA2 matches the pads, so the first entry gets no names and both names go to
    // the second.
    std::vector<HidDeviceId> ids{HidDeviceId(kVendor, 0xA1), HidDeviceId(kVendor, 0xA2)};
    EXPECT_EQ(CHid::getNumberDevices(ids), 2);
    EXPECT_TRUE(ids[0].getNames().empty());
    std::vector<std::string> names = ids[1].getNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dev_bus_001_00b", "dev_bus_001_00c"}));
    // A second count must not duplicate names, because CHid::getNumberDevices clears each entry
    // first.
    EXPECT_EQ(CHid::getNumberDevices(ids), 2);
    EXPECT_EQ(ids[1].getNames().size(), 2u);
    const uint32_t pairs[][2] = {{kVendor, 0xA1}, {kVendor, 0xA2}};
    // The stale entry checks that getNumberDevices2 replaces the list rather than appending.
    std::vector<std::string> all{"stale"};
    EXPECT_EQ(HidLxThread::getNumberDevices2(pairs, 2, all), 2);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, names);

    // A named link opens its pad and leaves the other one alone.
    PadLink named("dev_bus_001_00c");
    ASSERT_EQ(named.open(), 1);
    EXPECT_EQ(named.deviceName(), "dev_bus_001_00c");
    // Opening detaches the kernel driver only from the pad it opened: address 12 loses usbhid, and
    // 11 keeps it.
    EXPECT_EQ(bus.kernelDriver(1, 12), "");
    EXPECT_EQ(bus.kernelDriver(1, 11), "usbhid");
    const uint8_t clear[] = {0x20, 0x01};
    EXPECT_EQ(named.setFeature(clear, sizeof clear), 2);
    EXPECT_EQ(eventsOf(*other, EventKind::Set).size(), 1u);
    EXPECT_TRUE(eventsOf(*pad, EventKind::Set).empty());

    // An unnamed link takes the first pad that opens (the other one is held)
    // and learns its name.
    PadLink first;
    ASSERT_EQ(first.open(), 1);
    EXPECT_EQ(first.deviceName(), "dev_bus_001_00b");
    EXPECT_STREQ(first.getName(), "dev_bus_001_00b");
    // Address 11 loses its driver only now, when the unnamed link opens it.
    EXPECT_EQ(bus.kernelDriver(1, 11), "");
}

TEST_F(UsbLink, UnexpectedClassIsStillNamedAndOtherVendorsAreNot) {
    simpad::UsbPadOptions options;
    options.deviceClass = 0xff;
    options.interfaceClass = 0xff;
    bus.addPad(pad, options);
    bus.addOtherDevice(0x046d, 0xc31c, 1, 5);

    std::vector<std::string> names;
    // A pad with class 0xff is still counted and named, with a log line saying class 3 was
    // expected.
    EXPECT_EQ(CHid::getNumberDevices(kVendor, 0xA2, names), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"dev_bus_001_00b"}));
    EXPECT_TRUE(log.contains("getNumberDevices(): device 56a:a2, unexpected class (ff:0), expecting 3\n"));
    // A query that matches nothing returns 0 and empties the list it was given.
    EXPECT_EQ(CHid::getNumberDevices(0x046d, 0xc31d, names), 0);
    EXPECT_TRUE(names.empty());
}

TEST_F(UsbLink, OpenDetachesTheKernelDriverAndToleratesAStalledHidDescriptor) {
    simpad::UsbPadOptions options;
    options.kernelDriver = "usbhid";
    options.hidDescriptor = false;
    bus.addPad(pad, options);
    PadLink link;
    ASSERT_EQ(link.open(), 1);
    // usbhid is detached on open, and a pad without a HID descriptor still opens and serves
    // feature reports.
    EXPECT_EQ(bus.kernelDriver(1, 11), "");
    const uint8_t clear[] = {0x20, 0x01};
    EXPECT_EQ(link.setFeature(clear, sizeof clear), 2);
}

TEST_F(UsbLink, ReportDescriptorSizeLimit) {
    struct Case {
        uint8_t address;
        size_t size;
        int opened;
    } const cases[] = {{11, 6144, 1}, {12, 6145, 0}};
    // A 6144-byte report descriptor opens and 6145 bytes is refused. Each case uses its own
    // address and a link named for it.
    for (const Case& c : cases) {
        simpad::UsbPadOptions options;
        options.address = c.address;
        options.reportDescriptor = Bytes(c.size, 0x09);
        bus.addPad(simpad::SimPad::create("STU-540"), options);
        PadLink link(simpad::SimUsbBus::deviceName(1, c.address).c_str());
        EXPECT_EQ(link.open(), c.opened) << c.size;
    }
    EXPECT_TRUE(log.contains("unsupported report descriptor size, 6145 > 6144"));
}

TEST_F(UsbLink, UnplugDuringAReadFailsItAndTheLinkStillCloses) {
    bus.addPad(pad);
    PadLink link;
    ASSERT_EQ(link.open(), 1);
    pad->silence(0x09);

    // Runs on its own thread because the silenced report keeps getFeature blocked until the
    // unplug.
    std::future<int> read = std::async(std::launch::async, [&link] {
        uint8_t reply[256] = {0x09};
        return link.getFeature(reply, sizeof reply);
    });
    // Waiting for the Get event makes sure the request is in flight before the unplug.
    ASSERT_TRUE(pad->waitFor(EventKind::Get, 0x09, 1, kDeadline));
    bus.unplug(1, 11);
    EXPECT_EQ(read.get(), -1);

    const uint8_t clear[] = {0x20, 0x01};
    EXPECT_EQ(link.setFeature(clear, sizeof clear), -1);
    EXPECT_EQ(link.transmit(clear, sizeof clear), -1);
    link.close();
    EXPECT_FALSE(link.hasWorker());
    // With the pad gone, a fresh open finds nothing and returns 0.
    EXPECT_EQ(link.open(), 0);
}
