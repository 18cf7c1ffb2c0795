// The USB link against a simulated pad through the real libusb: feature
// reports both ways, input reports, bulk data, and the pad's failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingListener.h"
#include "device/WUsbProtocol.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::EventKind;
using simpad::SimPad;
using simpad::SimUsbBus;
using std::chrono::seconds;

// Flag that makes sendMessage read the feature report instead of writing it.
constexpr uint32_t Get = WQXTransmitMessage::IsGetFeature;

// The bulk data the pad took (it records refused transfers too).
Bytes acceptedBulk(const SimPad& pad) {
    Bytes out;
    // Joins the data of every faultless bulk event in the order the pad recorded them.
    for (const simpad::Event& e : pad.events())
        if (e.kind == EventKind::Bulk && e.fault == simpad::Fault::None)
            out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

// Fixture with one STU-540 on the bus and a link already started on it; each test fails at once if
// the link did not open.
class UsbLinkOnSimPad : public ::testing::Test {
protected:
    void SetUp() override {
        pad = SimPad::create("STU-540");
        bus.addPad(pad);
        // Port 0 with an empty name opens the first pad found, here the only one, at bus 1,
        // address 11.
        link = std::make_unique<WUsbProtocol>(0, "", &listener);
        link->start();
        ASSERT_TRUE(link->isOpen());
    }

    // Takes the command by value so a braced list can be passed; flags are 0, Get or
    // WaitForAnswer.
    void send(Bytes command, uint32_t flags = 0) {
        link->sendMessage(command.data(), static_cast<uint32_t>(command.size()), flags);
    }
    void sendImage(const Bytes& image) {
        link->sendBulk(0x26, image.data(), static_cast<uint32_t>(image.size()), 10);
    }

    // Declared in this order so that the link (and its libusb context) goes
    // first and the bus last.
    SimUsbBus bus;
    std::shared_ptr<SimPad> pad;
    RecordingListener listener;
    std::unique_ptr<WUsbProtocol> link;
};

// The STU-540 profile has a bulk endpoint, so the link reports bulk support.
TEST_F(UsbLinkOnSimPad, OpensTheFirstPadAndLearnsItsName) {
    std::string name;
    EXPECT_EQ(0, link->getDeviceName(name));
    EXPECT_EQ(SimUsbBus::deviceName(1, 11), name);
    EXPECT_TRUE(link->isBulkSupported());
    EXPECT_EQ(WProtocol::eProtocolUsb, link->getProtocolType());
}

// A read is one GET_REPORT, and its whole 256-byte buffer goes to the listener before sendMessage
// returns, with the reply first and zeros after it.
TEST_F(UsbLinkOnSimPad, ReadIsOneGetReportWhoseWholeBufferReachesTheListener) {
    send({0x80, 0x09}, Get);
    send({0x80, 0x08});  // the missing flag is added, the read still goes out

    std::vector<Bytes> messages = listener.messages();  // synchronous: no wait
    ASSERT_EQ(2u, messages.size());
    // Each read is checked against what the pad answered: index is the listener message and id the
    // report asked for.
    for (auto [index, id] : {std::pair<size_t, uint8_t>{0, 0x09}, {1, 0x08}}) {
        std::optional<simpad::Event> request = pad->waitFor(EventKind::Get, id, 1, seconds(1));
        ASSERT_TRUE(request) << int(id);
        // GET_REPORT of a feature report into a 256-byte buffer.
        EXPECT_EQ((Bytes{0xA1, 0x01, id, 0x03, 0x00, 0x00, 0x00, 0x01}), request->wire);
        const Bytes& reply = request->data;
        ASSERT_EQ(256u, messages[index].size());
        EXPECT_EQ(reply, Bytes(messages[index].begin(), messages[index].begin() + reply.size()));
        // The part of the buffer the pad did not fill stays zero: a reply of n bytes leaves 256 -
        // n zeros.
        EXPECT_EQ(Bytes(256 - reply.size(), 0), Bytes(messages[index].begin() + reply.size(), messages[index].end()));
    }
    // Reads are delivered as messages, not as confirmations.
    EXPECT_TRUE(listener.confirmed().empty());
}

// A write is one SET_REPORT, and the listener gets the whole command as confirmation whether or
// not WaitForAnswer was set.
TEST_F(UsbLinkOnSimPad, WriteIsOneSetReportConfirmedWithTheWholeCommand) {
    send({0x21, 0x01}, WQXTransmitMessage::WaitForAnswer);
    send({0x28, 0x1F, 0x00, 0x02});

    std::optional<simpad::Event> request = pad->waitFor(EventKind::Set, 0x21, 1, seconds(1));
    ASSERT_TRUE(request);
    // The length field of the setup packet is 2, the size of the command.
    EXPECT_EQ((Bytes{0x21, 0x09, 0x21, 0x03, 0x00, 0x00, 0x02, 0x00}), request->wire);
    EXPECT_EQ((std::vector<Bytes>{{0x21, 0x01}}), pad->sets(0x21));
    EXPECT_EQ((std::vector<Bytes>{{0x28, 0x1F, 0x00, 0x02}}), pad->sets(0x28));
    // The pad took the 0x28 write, and its decoded ink mode shows it.
    EXPECT_EQ(1, pad->settings().inkMode);
    // Confirmations come in the order the writes were sent.
    EXPECT_EQ((std::vector<Bytes>{{0x21, 0x01}, {0x28, 0x1F, 0x00, 0x02}}), listener.confirmed());
}

// Pen reports 0x01, 0x30 and 0x10 must arrive at their own lengths, and the 3-byte report 0x03 as
// the full 64-byte packet.
TEST_F(UsbLinkOnSimPad, InputReportsReachTheListenerCutToTheirLength) {
    simpad::PenSample sample;
    sample.x = 0x1234;
    sample.y = 0x0567;
    sample.pressure = 0x0ABC;
    Bytes pen1 = simpad::penReport(0x01, sample);
    Bytes pen30 = simpad::penReport(0x30, sample);
    // A 17-byte report 0x10 filled with 0x5A, so zero padding left in it would show.
    Bytes pen10(17, 0x5A);
    pen10[0] = 0x10;
    Bytes other = {0x03, 0x01, 0x02};

    for (const Bytes& report : {pen1, pen30, pen10, other})
        pad->pushInput(report);
    ASSERT_TRUE(listener.waitMessages(4));

    // The pad sends whole 64-byte packets; pen reports are cut back to their
    // own length, any other report passes whole.
    Bytes otherPacket = other;
    // The pad pads each packet with zeros to 64 bytes.
    otherPacket.resize(64, 0);
    EXPECT_EQ((std::vector<Bytes>{pen1, pen30, pen10, otherPacket}), listener.messages());
}

// Mode 0 stops the input poller: the pushed report must stay with the pad until mode 1 starts
// polling again.
TEST_F(UsbLinkOnSimPad, SuspendedLinkLeavesInputWithThePadUntilResumed) {
    ASSERT_EQ(0, link->setMode(0));
    pad->pushInput({0x10, 0x01});
    // Feature reports still work while the poller rests, and give it time to
    // misbehave: none of the input may arrive meanwhile.
    for (int i = 0; i < 5; ++i)
        send({0x80, 0x03}, Get);
    // Only the five replies were delivered, none of them the pushed input.
    EXPECT_EQ(5u, listener.messages().size());
    EXPECT_TRUE(pad->hasInput());

    ASSERT_EQ(0, link->setMode(1));
    ASSERT_TRUE(listener.waitMessages(6));
    // The 2-byte report comes back cut to the 17 bytes of report 0x10, with the 62 bytes of
    // padding after its second byte dropped to 15 zeros.
    Bytes expected(17, 0);
    expected[0] = 0x10;
    expected[1] = 0x01;
    EXPECT_EQ(expected, listener.messages().back());
    EXPECT_FALSE(pad->hasInput());
}

// Feature reads and interrupt input share the device; neither may drop or duplicate the other's
// data while both run at once.
TEST_F(UsbLinkOnSimPad, RequestsWhilePenDataStreamsAreAnsweredAndEveryReportArrivesOnceInOrder) {
    // At 2 ms each, the 300 reports stream for about 0.6 seconds.
    constexpr uint16_t Reports = 300;
    std::atomic<bool> streaming{true};
    // The pad streams numbered pen reports at 500 Hz while this thread keeps
    // asking for the status.
    std::thread stream([&] {
        auto next = std::chrono::steady_clock::now();
        for (uint16_t i = 0; i < Reports; ++i) {
            simpad::PenSample sample;
            sample.timestamp = i;
            pad->pushPen(0x30, sample);
            next += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(next);
        }
        streaming = false;
    });
    // Counts the reads sent while the pad streams; the loop ends when the stream thread clears the
    // flag.
    size_t asked = 0;
    while (streaming) {
        send({0x80, 0x03}, Get);
        ++asked;
    }
    stream.join();

    // Each request got its reply before it returned; each pen report reached
    // the listener once, cut to its 9 bytes, in order.
    ASSERT_TRUE(listener.waitMessages(asked + Reports));
    std::vector<Bytes> pens;
    size_t replies = 0;
    for (const Bytes& m : listener.messages()) {
        // Replies are 256 bytes and start with the id 0x03 asked for, while pen reports of 0x30
        // are 9 bytes, so the two cannot be confused.
        if (m.size() == 256 && m[0] == 0x03)
            ++replies;
        else
            pens.push_back(m);
    }
    // More than one read shows that the reads overlapped the stream.
    EXPECT_GT(asked, 1u);
    EXPECT_EQ(asked, replies);
    ASSERT_EQ(Reports, pens.size());
    for (uint16_t i = 0; i < Reports; ++i) {
        simpad::PenSample sample;
        sample.timestamp = i;
        // The timestamp numbers each report, so equality at every index proves both order and
        // completeness.
        ASSERT_EQ(simpad::penReport(0x30, sample), pens[i]) << i;
    }
    // Every report was taken from the pad.
    EXPECT_FALSE(pad->hasInput());
}

// 150000 bytes span three 64 KiB pieces; the pad must receive them all in order, and the listener
// a single confirmation of 0x26.
TEST_F(UsbLinkOnSimPad, BulkWriteCarriesTheWholeImage) {
    Bytes image(150000);  // more than one 64 KiB piece
    // i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each 256-byte block, so a
    // misplaced piece changes the result.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    sendImage(image);
    EXPECT_EQ(image, acceptedBulk(*pad));
    EXPECT_EQ((std::vector<Bytes>{{0x26}}), listener.confirmed());
}

// A fault set with a count of 1 hits the next request only: the link must report that failure and
// then serve the same request.
TEST_F(UsbLinkOnSimPad, PadFailuresAreReportedAndTheLinkGoesOn) {
    struct Case {
        const char* what;
        std::function<void()> fault;
        Bytes command;
        uint32_t flags;
        std::vector<Bytes> confirmed;  // a failed write: first byte only
    } cases[] = {
        {"stalled write", [&] { pad->stall(0x21, 1); }, {0x21, 0x01}, 0, {{0x21}}},
        {"silent write", [&] { pad->silence(0x21, 1); }, {0x21, 0x01}, 0, {{0x21}}},
        {"stalled read", [&] { pad->stall(0x09, 1); }, {0x80, 0x09}, Get, {}},
        {"silent read", [&] { pad->silence(0x09, 1); }, {0x80, 0x09}, Get, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what earlier cases left, so each case sees only its own messages.
        listener.clear();
        c.fault();
        send(c.command, c.flags);
        EXPECT_EQ(c.confirmed, listener.confirmed());
        EXPECT_TRUE(listener.messages().empty());  // nothing made up for a failed read

        // The fault hit once; the same request now succeeds.
        listener.clear();
        send(c.command, c.flags);
        // A read is proved by a message starting with id 0x09, a write by the whole command as
        // confirmation.
        if (c.flags & Get) {
            ASSERT_EQ(1u, listener.messages().size());
            EXPECT_EQ(0x09, listener.messages()[0][0]);
        } else {
            EXPECT_EQ((std::vector<Bytes>{c.command}), listener.confirmed());
        }
    }
}

// A reply of only 5 bytes still yields a 256-byte message with those 5 bytes first.
TEST_F(UsbLinkOnSimPad, ShortReplyStillFillsTheFeatureBuffer) {
    pad->shortReply(0x09, 5);
    send({0x80, 0x09}, Get);
    std::optional<simpad::Event> request = pad->waitFor(EventKind::Get, 0x09, 1, seconds(1));
    ASSERT_TRUE(request);
    ASSERT_EQ(1u, listener.messages().size());
    Bytes message = listener.messages()[0];
    ASSERT_EQ(256u, message.size());
    ASSERT_EQ(5u, request->data.size());
    EXPECT_EQ(request->data, Bytes(message.begin(), message.begin() + 5));
}

// A refused bulk transfer must not leave the sender waiting: 0x26 is still confirmed although the
// pad accepted no bytes.
TEST_F(UsbLinkOnSimPad, StalledBulkTransferIsLoggedAndStillReleasesTheWait) {
    pad->stall(SimPad::kBulk);
    sendImage(Bytes(4096, 0x11));
    EXPECT_EQ((std::vector<Bytes>{{0x26}}), listener.confirmed());
    // The pad records offered bytes even when it refuses them.
    EXPECT_FALSE(pad->bulkBytes().empty());  // it was offered
    EXPECT_TRUE(acceptedBulk(*pad).empty());
}

// After the unplug, each request fails: a write confirms only its first byte, a read delivers
// nothing, and a bulk send confirms 0x26 without delivering data.
TEST_F(UsbLinkOnSimPad, UnpluggedPadFailsEveryRequestAndTheLinkStillCloses) {
    pad->pushInput({0x10, 0x02});
    // The first input shows that the poller was running before the pad went away.
    ASSERT_TRUE(listener.waitMessages(1));
    bus.unplug(1, 11);
    listener.clear();

    send({0x21, 0x01});
    send({0x80, 0x09}, Get);
    sendImage(Bytes(1000, 0x22));
    // 0x21 is the write's first byte and 0x26 the bulk id; the read adds nothing.
    EXPECT_EQ((std::vector<Bytes>{{0x21}, {0x26}}), listener.confirmed());
    EXPECT_TRUE(listener.messages().empty());
    EXPECT_TRUE(acceptedBulk(*pad).empty());
    link.reset();  // must neither hang nor touch the gone device
}

// Closing the link must stop delivery: after the reset, no report reaches the listener, however
// many the pad still holds.
TEST_F(UsbLinkOnSimPad, LinkClosesWhileReportsKeepArriving) {
    for (int i = 0; i < 200; ++i)
        pad->pushInput({0x10, static_cast<uint8_t>(i)});
    // Waiting for one message makes sure the poller is busy when the link closes.
    ASSERT_TRUE(listener.waitMessages(1));
    link.reset();
    size_t delivered = listener.messages().size();
    for (int i = 0; i < 10; ++i)
        pad->pushInput({0x10, 0xFF});
    // The count taken right after the reset may not grow, because nothing reads the ten reports
    // pushed later.
    EXPECT_EQ(delivered, listener.messages().size());
}

// With a name given, the link opens the pad of that name, and nothing else; a name on the bus that
// has no pad leaves it closed.
TEST(UsbLinkChoice, NamedLinkOpensThatPadOnly) {
    SimUsbBus bus;
    auto first = SimPad::create("STU-540");
    auto second = SimPad::create("STU-430");
    bus.addPad(first, 1, 5);
    bus.addPad(second, 1, 9);
    RecordingListener listener;
    {
        // Port 0 with the name of the STU-430 at address 9; the STU-540 at address 5 comes first
        // on the bus.
        WUsbProtocol link(0, SimUsbBus::deviceName(1, 9), &listener);
        link.start();
        ASSERT_TRUE(link.isOpen());
        std::string name;
        EXPECT_EQ(0, link.getDeviceName(name));
        EXPECT_EQ(SimUsbBus::deviceName(1, 9), name);
        Bytes write = {0x21, 0x01};
        link.sendMessage(write.data(), 2, 0);
    }
    // The link was closed at the end of the block, so the write it made has reached the pad.
    EXPECT_EQ(1u, second->sets(0x21).size());
    EXPECT_TRUE(first->sets(0x21).empty());

    // Address 7 has no pad, so start leaves the link closed.
    WUsbProtocol missing(0, SimUsbBus::deviceName(1, 7), &listener);
    missing.start();
    EXPECT_FALSE(missing.isOpen());
}

}  // namespace
