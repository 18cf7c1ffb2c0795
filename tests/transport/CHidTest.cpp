/*
 * Unit tests of CHid that need no pad. RecordingHid overrides the three callback slots so that
 * each call is stored as text, which lets the tests check which slot sendEvent sends each event
 * code to, that an exception thrown by a slot is logged and not passed on, and that the trace bits
 * choose which events are dumped. The remaining tests use a CHid that was never opened, or whose
 * open found no pad. They check the fixed codes its operations then return (-28, 0 or -1) and that
 * it keeps no worker.
 */
#include "transport/CHid.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using transport_test::LogCapture;

namespace {

// Each slot stores "slot:payload" or "event:value", so a case can compare the exact list and order
// of calls.
class RecordingHid : public CHid {
public:
    RecordingHid() : CHid(0x56a, 0, nullptr) {}
    // Closes here, while the overriding slots are still part of the object; once CHid's own
    // destructor runs, virtual calls no longer reach them.
    ~RecordingHid() override { close(); }

    void received(const uint8_t* data, uint32_t length) override {
        calls.push_back("received:" + std::string(data, data + length));
        // The call is stored before the throw, so a test still sees that the slot was reached.
        if (throwOnReceive) {
            throw std::runtime_error("slot failed");
        }
    }
    void transmitted(const uint8_t* data, uint32_t length) override {
        calls.push_back("transmitted:" + std::string(data, data + length));
    }
    void eventReceived(uint32_t value) override { calls.push_back("event:" + std::to_string(value)); }

    std::vector<std::string> calls;
    bool throwOnReceive = false;
};

// A three-byte payload that appears as "abc" in the stored calls and as " 61 62 63" in the trace
// dumps.
const uint8_t kAbc[] = {'a', 'b', 'c'};

}  // namespace

// Each case uses a new hid so that no calls carry over. LINK_EVENT hands eventReceived the value
// 3, the length that was passed. TRANSMIT_EMPTY_EVENT, code 16 and code 0 reach no slot.
TEST(CHidEvents, EachCodeReachesOnlyItsSlot) {
    struct Case {
        uint32_t code;
        std::vector<std::string> calls;
    } const cases[] = {
        {CHid::RECEIVE_MSG, {"received:abc"}},
        {CHid::TRANSMIT_MSG, {"transmitted:abc"}},
        {CHid::TRANSMIT_EMPTY_EVENT, {}},
        {CHid::LINK_EVENT, {"event:3"}},
        {16, {}},
        {0, {}},
    };
    for (const Case& c : cases) {
        RecordingHid hid;
        hid.sendEvent(c.code, kAbc, sizeof kAbc);
        EXPECT_EQ(hid.calls, c.calls) << "code " << c.code;
    }
}

TEST(CHidEvents, SlotExceptionIsLoggedAndSwallowed) {
    LogCapture log(1);
    RecordingHid hid;
    hid.throwOnReceive = true;
    // The exception thrown by received must stop inside sendEvent, and sendEvent must log it.
    EXPECT_NO_THROW(hid.sendEvent(CHid::RECEIVE_MSG, kAbc, sizeof kAbc));
    // Sent after the throw, to check that sendEvent still works and logs the unsupported code.
    hid.sendEvent(CHid::TRANSMIT_EMPTY_EVENT, kAbc, sizeof kAbc);
    const std::string text = log.text();
    // The logged line gives the code in hex, then the data pointer, then the length 3, before the
    // "caught exception" text.
    EXPECT_NE(text.find("sendEvent(0x1, 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(", 3): caught exception\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sendEvent(0x4, 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("TRANSMIT_EMPTY_EVENT not yet supported"), std::string::npos) << text;
}

TEST(CHidEvents, TraceBitsChooseWhatIsDumped) {
    LogCapture log(4);
    RecordingHid hid;
    hid.sendEvent(CHid::RECEIVE_MSG, kAbc, sizeof kAbc);
    // With no trace bits set, a RECEIVE_MSG is delivered but nothing is dumped.
    EXPECT_EQ(log.text().find("CHid::sendEvent"), std::string::npos);

    hid.setTrace(CHid::TRACE_RECEIVED);
    hid.sendEvent(CHid::RECEIVE_MSG, kAbc, sizeof kAbc);
    hid.sendEvent(CHid::TRANSMIT_MSG, kAbc, sizeof kAbc);
    std::string text = log.text();
    EXPECT_NE(text.find("CHid::sendEvent(RECEIVE_MSG) - 3 bytes:  61 62 63\n"), std::string::npos) << text;
    // TRACE_RECEIVED dumps only received data, so the TRANSMIT_MSG sent right after leaves no
    // dump.
    EXPECT_EQ(text.find("CHid::sendEvent(TRANSMIT_MSG)"), std::string::npos) << text;

    hid.setTrace(CHid::TRACE_TRANSMITTED);
    hid.sendEvent(CHid::TRANSMIT_MSG, kAbc, sizeof kAbc);
    text = log.text();
    EXPECT_NE(text.find("CHid::sendEvent(TRANSMIT_MSG) - 3 bytes:  61 62 63\n"), std::string::npos) << text;
}

// A CHid that was never opened: both feature calls return -28, transmit sends 0 bytes, and
// getDeviceName returns -1 without writing to the string. close may be called more than once.
TEST(CHidClosed, OperationsReportNoDevice) {
    CHid hid(0x56a, 0xa1, "dev_bus_001_002");
    uint8_t report[8] = {0x09};
    std::string name = "untouched";
    EXPECT_EQ(hid.setFeature(report, sizeof report), -28);
    EXPECT_EQ(hid.getFeature(report, sizeof report), -28);
    EXPECT_EQ(hid.transmit(report, sizeof report), 0);
    EXPECT_EQ(hid.getDeviceName(name), -1);
    EXPECT_EQ(name, "untouched");
    EXPECT_FALSE(hid.isBulkSupported());
    EXPECT_FALSE(hid.hasWorker());
    EXPECT_EQ(hid.setMode(1), 0);
    EXPECT_STREQ(hid.getName(), "dev_bus_001_002");
    hid.close();
    hid.close();
}

// A null name reads back as an empty string, and the default constructor leaves both ids at 0.
TEST(CHidClosed, NullNameIsEmptyAndDefaultIdsAreZero) {
    CHid named(0x56a, 0, nullptr);
    EXPECT_STREQ(named.getName(), "");
    CHid plain;
    EXPECT_EQ(plain.getVendorId(), 0u);
    EXPECT_EQ(plain.getProductId(), 0u);
    EXPECT_STREQ(plain.getName(), "");
}

// No pad on this bus: the worker finds nothing, ends, and is dropped again.
TEST(CHidClosed, OpenWithoutPadStaysClosed) {
    RecordingHid hid;
    // open reports 0 even though it found nothing, yet afterwards there is no worker and requests
    // still return -28.
    EXPECT_EQ(hid.open(), 0);
    EXPECT_FALSE(hid.hasWorker());
    EXPECT_EQ(hid.setFeature(kAbc, sizeof kAbc), -28);

    std::vector<std::string> names{"stale"};
    // getNumberDevices clears the vector it is given before filling it, so "stale" is gone when no
    // pad matches.
    EXPECT_EQ(CHid::getNumberDevices(0x56a, 0xa1, names), 0);
    EXPECT_TRUE(names.empty());
}
