// Scribot through the real libusb against simulated pads on an emulated bus.
#include "channelaccess/Scribot.h"
#include "channelaccess/Trace.h"

#include "HelperTestSupport.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using channel_test::Bytes;
using simpad::EventKind;

namespace {

constexpr auto kDeadline = 5000ms;

// A Scribot that records its callbacks. Open states and input reports come from the read thread,
// so they are kept under mutex_ and waited for through changed_. Get and set results come on the
// thread that made the request.
class TestScribot : public Scribot {
public:
    // Calling shutdown() in this destructor means it runs while mutex_, changed_ and the vectors
    // that the callbacks touch still exist.
    ~TestScribot() override { shutdown(); }

    // Waits for the index-th open notice and returns nullopt on time-out. Index 0 is the first
    // attempt's result, so a pad that is lost and found again gives true, false, ..., true.
    std::optional<bool> waitOpenState(std::size_t index, std::chrono::milliseconds timeout = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return openStates_.size() > index; })) {
            return std::nullopt;
        }
        return openStates_[index];
    }
    std::optional<Bytes> waitInput(std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline, [&] { return inputs_.size() > index; })) {
            return std::nullopt;
        }
        return inputs_[index];
    }
    std::vector<bool> openStates() {
        std::lock_guard<std::mutex> guard(mutex_);
        return openStates_;
    }

    // Written and read on the test's thread only.
    std::vector<Bytes> getResults;
    std::vector<std::pair<std::uint8_t, bool>> setResults;

protected:
    // Each report is copied exactly as delivered, so waitInput sees any trimming that Scribot has
    // done.
    void onInputReport(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> guard(mutex_);
        inputs_.emplace_back(data, data + length);
        changed_.notify_all();
    }
    void onGetFeatureResult(const std::uint8_t* data, std::size_t length) override {
        getResults.emplace_back(data, data + length);
    }
    void onSetFeatureResult(std::uint8_t reportId, bool ok) override { setResults.emplace_back(reportId, ok); }
    void onOpenState(bool opened) override {
        std::lock_guard<std::mutex> guard(mutex_);
        openStates_.push_back(opened);
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> openStates_;
    std::vector<Bytes> inputs_;
};

std::vector<simpad::Event> eventsOf(const simpad::SimPad& pad, EventKind kind) {
    std::vector<simpad::Event> out;
    for (const simpad::Event& e : pad.events()) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

// Thin wrappers that pass a Bytes report whole. Each returns the handler's result, which the tests
// expect to be false when the request is refused or no pad is open.
bool set(Scribot& s, const Bytes& report) { return s.handleSetFeature(report.data(), report.size()); }
bool get(Scribot& s, const Bytes& report) { return s.handleGetFeature(report.data(), report.size()); }

class ScribotUsb : public ::testing::Test {
protected:
    // Traces at level 5 into the fixture's file before any test opens a pad; the destructor turns
    // tracing off again.
    ScribotUsb() { setTraceFile(traceFile.c_str(), 5); }
    ~ScribotUsb() override { setTraceFile(nullptr, 0); }

    std::string trace() { return channel_test::readFile(traceFile); }

    channel_test::TempDir dir;
    std::string traceFile = dir.file("trace.log");
    simpad::SimUsbBus bus;
    std::shared_ptr<simpad::SimPad> pad = simpad::SimPad::create("STU-540");
};

}  // namespace

TEST_F(ScribotUsb, OpensThePadAndRelaysFeatureReportsWithExactBytes) {
    simpad::UsbPadOptions options;
    options.kernelDriver = "usbhid";
    // The pad starts bound to usbhid. Once it is opened, the bus must report no kernel driver on
    // 1:11, so Scribot has detached it.
    bus.addPad(pad, options);
    {
        TestScribot scribot;
        scribot.startReadThread();
        ASSERT_EQ(scribot.waitOpenState(0), true);
        EXPECT_TRUE(scribot.isOpened());
        EXPECT_TRUE(scribot.isBulkSupported());
        EXPECT_EQ(bus.kernelDriver(1, 11), "");
        // The status read that completes the open.
        const auto opened = eventsOf(*pad, EventKind::Get);
        ASSERT_EQ(opened.size(), 1u);
        // The open reads one feature report. The third byte of the setup packet is report id 3,
        // and the last two bytes are the little-endian length 0x0100 = 256.
        EXPECT_EQ(opened[0].wire, (Bytes{0xa1, 0x01, 0x03, 0x03, 0x00, 0x00, 0x00, 0x01}));

        ASSERT_TRUE(get(scribot, {0x09}));
        const auto gets = eventsOf(*pad, EventKind::Get);
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_EQ(gets[1].wire, (Bytes{0xa1, 0x01, 0x09, 0x03, 0x00, 0x00, 0x00, 0x01}));
        Bytes caps = gets[1].data;
        ASSERT_GE(caps.size(), 17u);
        // The caps handed to the caller are the pad's report with two bits set, here at bytes 15
        // and 16. The helper test sees the same bits one byte later, behind its reply tag.
        caps[15] |= 0x01;
        caps[16] |= 0x40;
        ASSERT_EQ(scribot.getResults.size(), 1u);
        EXPECT_EQ(scribot.getResults[0], caps);

        ASSERT_TRUE(set(scribot, {0x20, 0x01}));
        Bytes big(256, 0x5a);
        big[0] = 0x21;
        ASSERT_TRUE(set(scribot, big));
        const auto sets = eventsOf(*pad, EventKind::Set);
        ASSERT_EQ(sets.size(), 2u);
        // Each setup packet carries the report's exact length: 0x0002 for the two-byte report and
        // 0x0100 for the 256-byte one. The data passes through unchanged.
        EXPECT_EQ(sets[0].wire, (Bytes{0x21, 0x09, 0x20, 0x03, 0x00, 0x00, 0x02, 0x00}));
        EXPECT_EQ(sets[0].data, (Bytes{0x20, 0x01}));
        EXPECT_EQ(sets[1].wire, (Bytes{0x21, 0x09, 0x21, 0x03, 0x00, 0x00, 0x00, 0x01}));
        EXPECT_EQ(sets[1].data, big);
        EXPECT_EQ(scribot.setResults,
                  (std::vector<std::pair<std::uint8_t, bool>>{{0x20, true}, {0x21, true}}));
    }
    // Given back when access ends.
    EXPECT_TRUE(bus.waitUnused(1, 11, kDeadline));
    // The trace is read after the scope has ended, so the destructor's line is already written.
    const std::string text = trace();
    EXPECT_NE(text.find("Bulk transfer supported"), std::string::npos);
    EXPECT_NE(text.find("Scribot at 1:11 initialized"), std::string::npos);
    EXPECT_NE(text.find("~Scribot() done"), std::string::npos);
}

TEST_F(ScribotUsb, InputReportsAreTrimmedToTheirLength) {
    bus.addPad(pad);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);

    // The pad sends whole 64-byte packets; pen data is cut to its report's length, anything
    // else passes as read.
    const Bytes raw3 = simpad::penReport(0x34, {true, 1, 0x123, 100, 200, 7, 9});
    const Bytes raw = simpad::penReport(0x01, {true, 0, 0x10, 1, 2, 0, 0});
    const Bytes raw2 = simpad::penReport(0x30, {true, 2, 0x200, 3, 4, 5, 0});
    Bytes other{0x81, 0x00, 0x26};
    // All four reports are pushed before any is read, and waitInput indexes them in arrival order.
    // Pen reports come back at their own lengths, while the other report is expected padded with
    // zeros to the full 64 bytes.
    for (const Bytes& r : {raw3, raw, raw2, other}) pad->pushInput(r);
    other.resize(64, 0);
    EXPECT_EQ(scribot.waitInput(0), raw3);
    EXPECT_EQ(scribot.waitInput(1), raw);
    EXPECT_EQ(scribot.waitInput(2), raw2);
    EXPECT_EQ(scribot.waitInput(3), other);
}

TEST_F(ScribotUsb, CompressedImageGoesByBulkInChunks) {
    bus.addPad(pad);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);

    const Bytes image = channel_test::pattern(150000);
    const Bytes compressed = channel_test::deflate(image);
    ASSERT_TRUE(set(scribot, {0x25, 0x0f}));
    // Each 0x26 report carries at most 0xFFFF compressed bytes behind its little-endian length.
    for (std::size_t offset = 0; offset < compressed.size(); offset += 0xFFFF) {
        const std::size_t n = std::min<std::size_t>(0xFFFF, compressed.size() - offset);
        Bytes r{0x26, static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)};
        r.insert(r.end(), compressed.begin() + static_cast<long>(offset),
                 compressed.begin() + static_cast<long>(offset + n));
        ASSERT_TRUE(set(scribot, r));
    }
    ASSERT_TRUE(set(scribot, {0x27}));
    // The pad receives the inflated image over bulk. Only the 0x25 and 0x27 reports go as set
    // requests, and the 0x25 one goes on with 0x12 although the caller sent 0x0f.
    EXPECT_EQ(pad->bulkBytes(), image);
    const auto sets = eventsOf(*pad, EventKind::Set);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].data, (Bytes{0x25, 0x12}));
    EXPECT_EQ(sets[1].data, (Bytes{0x27, 0x00}));
    // In pieces of at most 64 KiB.
    const std::string text = trace();
    // 150000 bytes in pieces of at most 65536 bytes: 2 × 65536 = 131072, which leaves 18928 for
    // the third piece.
    EXPECT_EQ(channel_test::countOf(text, "bulk transfer: transferring bytes: 65536"), 2u);
    EXPECT_EQ(channel_test::countOf(text, "bulk transfer: transferring bytes: 18928"), 1u);
    EXPECT_NE(text.find("bulk transfer: bytes transferred: 150000"), std::string::npos);
}

TEST_F(ScribotUsb, WithoutBulkInterfaceTheImageGoesInSlices) {
    simpad::UsbPadOptions options;
    options.bulkInterface = false;
    bus.addPad(pad, options);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);
    EXPECT_FALSE(scribot.isBulkSupported());

    const Bytes image = channel_test::pattern(600);
    const Bytes compressed = channel_test::deflate(image);
    ASSERT_TRUE(set(scribot, {0x25, 0x0f}));
    Bytes r{0x26, static_cast<std::uint8_t>(compressed.size() & 0xff), static_cast<std::uint8_t>(compressed.size() >> 8)};
    r.insert(r.end(), compressed.begin(), compressed.end());
    ASSERT_TRUE(set(scribot, r));
    ASSERT_TRUE(set(scribot, {0x27}));

    const auto sets = eventsOf(*pad, EventKind::Set);
    // 600 bytes at 253 per slice need 3 slices (253 + 253 + 94). With the opening report, which
    // goes on as 0x25 0x02 here, and the closing report, that makes 5 set requests and no bulk.
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[0].data, (Bytes{0x25, 0x02}));
    Bytes received;
    for (std::size_t i = 1; i < 4; ++i) {
        ASSERT_EQ(sets[i].data.size(), 256u);
        EXPECT_EQ(sets[i].wire, (Bytes{0x21, 0x09, 0x26, 0x03, 0x00, 0x00, 0x00, 0x01}));
        // Bytes 1 and 2 of each slice give its data length, little-endian. Every slice has the
        // same setup packet, with length 0x0100.
        const std::size_t n = sets[i].data[1] | (sets[i].data[2] << 8);
        received.insert(received.end(), sets[i].data.begin() + 3, sets[i].data.begin() + 3 + static_cast<long>(n));
    }
    EXPECT_EQ(received, image);
    EXPECT_EQ(sets[4].data, (Bytes{0x27, 0x00}));
    EXPECT_TRUE(eventsOf(*pad, EventKind::Bulk).empty());
}

TEST_F(ScribotUsb, RefusedRequests) {
    bus.addPad(pad);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);

    // stall(id, 1) makes the pad refuse one request for that report. A refused get produces no
    // result callback, and a refused set reports false.
    pad->stall(0x09, 1);
    EXPECT_FALSE(get(scribot, {0x09}));
    EXPECT_TRUE(scribot.getResults.empty());
    pad->stall(0x20, 1);
    EXPECT_FALSE(set(scribot, {0x20, 0x01}));
    EXPECT_EQ(scribot.setResults.back(), std::make_pair(std::uint8_t{0x20}, false));
    // A silent pad: the transfer runs into its time-out and the caller is told.
    pad->silence(0x0a, 1);
    EXPECT_FALSE(get(scribot, {0x0a}));
    // The pad still serves afterwards.
    EXPECT_TRUE(get(scribot, {0x09}));
    // Failed transfers are traced under the name of the library call.
    EXPECT_NE(trace().find("libusb_control_transfer() failed, error"), std::string::npos);
}

TEST_F(ScribotUsb, StopReleasesACallerWhoseRequestIsInFlight) {
    bus.addPad(pad);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);
    pad->silence(0x0a, 1);
    // The get runs on another thread and blocks on the silent pad. The test waits until the pad
    // has seen it, so the request is truly in flight when shutdown() is called.
    auto caller = std::async(std::launch::async, [&] { return get(scribot, {0x0a}); });
    ASSERT_TRUE(pad->waitFor(EventKind::Get, 0x0a, 1, kDeadline));
    scribot.shutdown();
    // shutdown() must make the blocked caller return false within the deadline and give the device
    // back.
    ASSERT_EQ(caller.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(caller.get());
    EXPECT_TRUE(bus.waitUnused(1, 11, kDeadline));
    // Nothing is accepted after the stop.
    EXPECT_FALSE(get(scribot, {0x09}));
}

TEST_F(ScribotUsb, UnpluggedPadIsLookedForAgain) {
    bus.addPad(pad);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);
    // Removing the device at the bus level makes the read fail. The test then waits until nothing
    // holds it and checks that requests fail while there is no pad.
    bus.unplug(1, 11);
    // Either the replacement is found at once or on a later attempt.
    ASSERT_TRUE(bus.waitUnused(1, 11, kDeadline));
    EXPECT_FALSE(get(scribot, {0x09}));
    auto second = simpad::SimPad::create("STU-430");
    bus.addPad(second, 1, 12);
    std::optional<bool> state;
    std::size_t i = 1;
    // Skips each false notice from failed attempts until the first true one. Each wait allows up
    // to 12 s for the next attempt.
    for (; (state = scribot.waitOpenState(i, 12000ms)) && !*state; ++i) {
    }
    ASSERT_EQ(state, true);
    EXPECT_TRUE(get(scribot, {0x09}));
    // Two gets reach the new pad: the status read of the open and the 0x09 request above.
    EXPECT_EQ(eventsOf(*second, EventKind::Get).size(), 2u);
    const std::string text = trace();
    EXPECT_NE(text.find("libusb_interrupt_transfer() failed, error"), std::string::npos);
    EXPECT_NE(text.find("sendCmd(): no Scribot"), std::string::npos);
    // At most once: a loss is announced a single time, however many attempts find nothing.
    EXPECT_LE(channel_test::countOf(text, "No Scribot found"), 1u);
}

TEST_F(ScribotUsb, NoPadAnnouncedOnceAndStopIsPrompt) {
    {
        TestScribot scribot;
        scribot.startReadThread();
        // With no pad ever present, the first attempt reports false, and both kinds of request
        // fail.
        ASSERT_EQ(scribot.waitOpenState(0), false);
        EXPECT_FALSE(get(scribot, {0x09}));
        EXPECT_FALSE(set(scribot, {0x20, 0x01}));
        // The destructor interrupts the wait before the next attempt.
    }
    const std::string text = trace();
    // Since no pad was ever opened, no "No Scribot found" line is written at all.
    EXPECT_EQ(text.find("No Scribot found"), std::string::npos);
    EXPECT_NE(text.find("sendCmd(): no Scribot"), std::string::npos);

    // A pad that was there and left is announced once.
    bus.addPad(pad);
    TestScribot scribot;
    scribot.startReadThread();
    ASSERT_EQ(scribot.waitOpenState(0), true);
    pad->unplug();
    ASSERT_EQ(scribot.waitOpenState(1), false);
    // As with a real unplug, transfers fail before the device leaves the list, so the
    // first attempt after the loss may still find it and fail to open it; the next one
    // (a reopen delay later) no longer finds it.
    for (std::size_t attempt = 2; attempt < 5 && channel_test::countOf(trace(), "No Scribot found") == 0; ++attempt) {
        // Waits for up to three more failed attempts and stops as soon as the announcement
        // appears; the check below then requires exactly one.
        ASSERT_EQ(scribot.waitOpenState(attempt, 12000ms), false);
    }
    EXPECT_EQ(channel_test::countOf(trace(), "No Scribot found"), 1u);
}
TEST_F(ScribotUsb, UsbLibraryLinesAreTracedWhateverTheTraceLevel) {
    // Level 0 into the same file, replacing the fixture's level 5.
    setTraceFile(traceFile.c_str(), 0);
    bus.addPad(pad);
    // The pad is listed but its node has gone: the library says why it cannot open it.
    ASSERT_TRUE(std::filesystem::remove(bus.rootDir() + simpad::SimUsbBus::nodePath(1, 11)));
    {
        TestScribot scribot;
        scribot.startReadThread();
        // The open fails because the node is gone, so the first notice is false.
        ASSERT_EQ(scribot.waitOpenState(0), false);
    }
    const std::string text = trace();
    // The library's own message is expected in the trace even at level 0.
    EXPECT_NE(text.find("couldn't open USB device /dev/bus/usb/001/011"), std::string::npos);
    // Level 0: nothing of the program's own.
    EXPECT_EQ(text.find("libusb_open() failed"), std::string::npos);
}
