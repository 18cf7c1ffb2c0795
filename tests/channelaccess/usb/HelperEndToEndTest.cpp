// The qxvchelper program as the plug-in runs it: real pipes carrying PipeFrames, and a
// simulated pad on the emulated USB bus that the program inherits.
#include "HelperTestSupport.h"
#include "support/PenStream.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using channel_test::Bytes;
using channel_test::HelperProcess;
using simpad::EventKind;

namespace {

// Bounds each wait for the helper's reply, its end of output, its exit or the release of the pad.
constexpr auto kDeadline = 8000ms;

// Keeps the pad's recorded events of one kind in recording order, so that tests can index the
// first and the last one.
std::vector<simpad::Event> eventsOf(const simpad::SimPad& pad, EventKind kind) {
    std::vector<simpad::Event> out;
    for (const simpad::Event& e : pad.events()) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

// The expected status reply differs only in its last byte, which the tests expect to be 0 before
// the open request and 1 after it.
Bytes statusReply(bool opened) {
    Bytes s{0, 3, 0, 8, 0, '3', '.', '1', '.', '4', '1', '.', '0', 1, 1, 0};
    s.push_back(opened ? 1 : 0);
    return s;
}

// The host's set-feature packet for `report`, cut into channel chunks of at most `chunk`
// body bytes each.
std::vector<Bytes> chunked(const Bytes& report, std::size_t chunk) {
    std::vector<Bytes> out;
    std::size_t offset = 0;
    // The strict > sends a remainder of exactly chunk bytes into the last chunk. With chunk 4000,
    // a 9003-byte report gives two 0xff-led chunks of 4000 body bytes and a 2-led last chunk of
    // 1003; a 4000-byte report gives only the 2-led chunk.
    while (report.size() - offset > chunk) {
        Bytes c{0xff};
        c.insert(c.end(), report.begin() + static_cast<long>(offset), report.begin() + static_cast<long>(offset + chunk));
        out.push_back(std::move(c));
        offset += chunk;
    }
    Bytes last{2};
    last.insert(last.end(), report.begin() + static_cast<long>(offset), report.end());
    out.push_back(std::move(last));
    return out;
}

Bytes dataReport(const Bytes& data) {
    // The data length follows the id as a little-endian 16-bit value, so 1000 bytes give 0x26,
    // 0xe8, 0x03.
    Bytes r{0x26, static_cast<std::uint8_t>(data.size() & 0xff), static_cast<std::uint8_t>(data.size() >> 8)};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

class HelperEndToEnd : public ::testing::Test {
protected:
    HelperProcess startHelper() { return HelperProcess({"5", traceFile}); }
    std::string trace() { return channel_test::readFile(traceFile); }

    // Uploads `payload` in mode 0x0f, the data in chunked packets; returns the end's reply.
    std::optional<Bytes> upload(HelperProcess& helper, const Bytes& payload) {
        // Each step must be acknowledged with 1. The final reply is returned as it came, so
        // callers can tell acceptance (third byte 1) from refusal (0).
        EXPECT_EQ(helper.request({2, 0x25, 0x0f}), (Bytes{2, 0x25, 1}));
        const Bytes report = dataReport(payload);
        for (const Bytes& c : chunked(report, 4000)) helper.sendData(c);
        EXPECT_EQ(helper.readData(), (Bytes{2, 0x26, 1}));
        return helper.request({2, 0x27});
    }

    channel_test::TempDir dir;
    // This member is declared after dir because its initializer calls dir.file(), and members are
    // initialized in declaration order.
    std::string traceFile = dir.file("qxvchelper.log");
    simpad::SimUsbBus bus;
    std::shared_ptr<simpad::SimPad> pad = simpad::SimPad::create("STU-540");
};

}  // namespace

TEST_F(HelperEndToEnd, ServesThePadAndStopsInOrder) {
    bus.addPad(pad);
    HelperProcess helper = startHelper();

    // Only the last byte of the status changes across the open request, from 0 to 1.
    EXPECT_EQ(helper.request({0, 3}), statusReply(false));
    EXPECT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));
    EXPECT_EQ(helper.request({0, 3}), statusReply(true));

    // Capabilities, as the pad answers them, patched.
    const std::optional<Bytes> caps = helper.request({1, 9});
    ASSERT_TRUE(caps);
    const auto gets = eventsOf(*pad, EventKind::Get);
    ASSERT_EQ(gets.back().reportId, 0x09);
    // The expected reply is the tag byte 1 followed by the pad's own report with two bits set.
    // Because of that leading byte, the indices are one higher than in the pad data.
    Bytes want{1};
    want.insert(want.end(), gets.back().data.begin(), gets.back().data.end());
    want[16] |= 0x01;
    want[17] |= 0x40;
    EXPECT_EQ(*caps, want);

    // A set feature relayed with its exact bytes, in two chunks.
    helper.sendData({0xff, 0x2b, 0x02});
    // The 0xff-led chunk is held back until this 2-led one ends the report. The pad then sees the
    // joined bytes 2b 02 00 in a single set request, and the setup packet ends in the
    // little-endian length 3.
    EXPECT_EQ(helper.request({2, 0x00}), (Bytes{2, 0x2b, 1}));
    const auto sets = eventsOf(*pad, EventKind::Set);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].wire, (Bytes{0x21, 0x09, 0x2b, 0x03, 0x00, 0x00, 0x03, 0x00}));
    EXPECT_EQ(sets[0].data, (Bytes{0x2b, 0x02, 0x00}));

    // Pen data reaches the host unsolicited.
    const Bytes pen = simpad::penReport(0x30, {true, 1, 0x0ff, 1000, 2000, 42, 0});
    pad->pushInput(pen);
    // Input reaches the host as the byte 3 followed by the pad's report, unchanged.
    Bytes input{3};
    input.insert(input.end(), pen.begin(), pen.end());
    EXPECT_EQ(helper.readData(), input);

    // The ping arrives without traffic.
    while (helper.pings == 0) {
        // helper.pings may already be nonzero from earlier reads. Otherwise, frames are read until
        // one has command 0x80 and an empty payload, and 5 s without any frame fails the test.
        const std::optional<channel_test::Frame> frame = helper.readFrame(5000ms);
        ASSERT_TRUE(frame);
        if (frame->command == 0x80) {
            EXPECT_TRUE(frame->payload.empty());
            ++helper.pings;
        }
    }

    // After frame 0x2a the helper must close its output, exit with status 0 and release the pad at
    // 1:11, with no unexpected frames left over.
    helper.sendFrame(0x2a);
    ASSERT_TRUE(helper.waitEof(kDeadline));
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_TRUE(bus.waitUnused(1, 11, kDeadline));
    EXPECT_TRUE(helper.unexpected.empty());
    const std::string text = trace();
    EXPECT_NE(text.find("Stopping qxvchelper"), std::string::npos);
    EXPECT_NE(text.find("~Scribot() done"), std::string::npos);
}

TEST_F(HelperEndToEnd, CompressedImageByBulkAndBadImagesRejected) {
    bus.addPad(pad);
    HelperProcess helper = startHelper();
    ASSERT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));

    // 20000 pattern bytes are deflated and uploaded. The pad must receive them inflated over bulk,
    // with exactly two set reports around them.
    const Bytes image = channel_test::pattern(20000);
    EXPECT_EQ(upload(helper, channel_test::deflate(image)), (Bytes{2, 0x27, 1}));
    EXPECT_EQ(pad->bulkBytes(), image);
    auto sets = eventsOf(*pad, EventKind::Set);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].data, (Bytes{0x25, 0x12}));
    EXPECT_EQ(sets[1].data, (Bytes{0x27, 0x00}));

    // Too large once inflated, and garbled: refused, and nothing more reaches the pad.
    Bytes garbled = channel_test::deflate(channel_test::pattern(3000));
    // Flipping bits in mid-stream makes inflation fail. The other bad upload inflates to 768001
    // bytes, which the test expects to be refused.
    garbled[garbled.size() / 2] ^= 0x55;
    for (const Bytes& bad : {channel_test::deflate(Bytes(768001, 0)), garbled}) {
        EXPECT_EQ(upload(helper, bad), (Bytes{2, 0x27, 0}));
    }
    // The counts are unchanged: neither refused upload reached the pad as a set report or as bulk
    // data.
    EXPECT_EQ(eventsOf(*pad, EventKind::Set).size(), 2u);
    EXPECT_EQ(pad->bulkBytes().size(), image.size());
    EXPECT_NE(trace().find("uncompress() failed, return value"), std::string::npos);
    helper.sendFrame(0x2a);
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
}

TEST_F(HelperEndToEnd, CompressedImageInFeatureSlicesWithoutBulk) {
    simpad::UsbPadOptions options;
    options.bulkInterface = false;
    bus.addPad(pad, options);
    HelperProcess helper = startHelper();
    ASSERT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));
    // Big chunks are offered whatever the link.
    const std::optional<Bytes> caps = helper.request({1, 9});
    ASSERT_TRUE(caps && caps->size() == 18u);
    EXPECT_EQ((*caps)[16] & 0x01, 0x01);

    const Bytes image = channel_test::pattern(1000);
    EXPECT_EQ(upload(helper, channel_test::deflate(image)), (Bytes{2, 0x27, 1}));
    const auto sets = eventsOf(*pad, EventKind::Set);
    // Without bulk, the image goes out as 256-byte set reports that carry up to 253 data bytes
    // behind a 3-byte header. 1000 bytes therefore take (1000 + 252) / 253 = 4 slices, plus the
    // opening and closing reports: 6 set requests.
    ASSERT_EQ(sets.size(), 2u + (image.size() + 252) / 253);
    EXPECT_EQ(sets.front().data, (Bytes{0x25, 0x02}));
    EXPECT_EQ(sets.back().data, (Bytes{0x27, 0x00}));
    Bytes received;
    for (std::size_t i = 1; i + 1 < sets.size(); ++i) {
        const Bytes& d = sets[i].data;
        ASSERT_EQ(d.size(), 256u);
        // Bytes 1 and 2 of each slice give its data length, little-endian; the padding after that
        // length is dropped.
        received.insert(received.end(), d.begin() + 3, d.begin() + 3 + (d[1] | (d[2] << 8)));
    }
    EXPECT_EQ(received, image);
    EXPECT_TRUE(pad->bulkBytes().empty());
}

TEST_F(HelperEndToEnd, StopsWhenThePingCannotBeWritten) {
    bus.addPad(pad);
    HelperProcess helper = startHelper();
    ASSERT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));
    // The plug-in is gone: nobody reads the frames any more.
    helper.closeRead();
    // Once the test's read end is closed, the helper's next frame write fails, and that write is
    // the ping. The trace must name this as the reason for stopping and still show the
    // destructor's line, and the exit status must be 0.
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
    EXPECT_TRUE(bus.waitUnused(1, 11, kDeadline));
    const std::string text = trace();
    EXPECT_NE(text.find("Stopping qxvchelper due to death of parent process"), std::string::npos);
    EXPECT_NE(text.find("~Scribot() done"), std::string::npos);
}

TEST_F(HelperEndToEnd, RequestsWhilePenDataStreamsAreAnsweredAndEveryReportArrivesOnceInOrder) {
    bus.addPad(pad);
    HelperProcess helper = startHelper();
    ASSERT_EQ(helper.request({0, 1}), (Bytes{0, 1, 1}));

    constexpr unsigned kReports = 400;
    std::vector<Bytes> inputs;
    unsigned answered = 0;
    {
        // PenStream pushes 400 reports at 1 ms intervals while the loop keeps sending requests.
        // readReply returns the reply and appends any input reports read before it to inputs.
        simpad::PenStream stream(*pad, kReports, 1ms);
        while (stream.pushed() < kReports) {
            helper.sendData({1, 0x03});
            const std::optional<Bytes> reply = helper.readReply(inputs);
            ASSERT_TRUE(reply);
            ASSERT_GE(reply->size(), 2u);
            EXPECT_EQ((*reply)[0], 1);
            EXPECT_EQ((*reply)[1], 0x03);
            ++answered;
        }
    }
    // More than one reply shows that requests were answered while the stream ran, not only after
    // it.
    EXPECT_GT(answered, 1u);
    while (inputs.size() < kReports) {
        const std::optional<Bytes> input = helper.readData();
        ASSERT_TRUE(input);
        inputs.push_back(*input);
    }
    // Nothing more: the next reply comes with no report before it.
    std::vector<Bytes> extra;
    // This status request comes after all 400 reports, and its reply must arrive with no report in
    // front of it, so no report came twice.
    helper.sendData({0, 3});
    EXPECT_EQ(helper.readReply(extra), statusReply(true));
    EXPECT_TRUE(extra.empty());
    ASSERT_EQ(inputs.size(), kReports);
    // Report i must be PenStream's i-th report behind the input tag, which checks both order and
    // completeness.
    for (unsigned i = 0; i < kReports; ++i) {
        Bytes want{HelperProcess::kInputReport};
        const Bytes report = simpad::PenStream::report(static_cast<std::uint16_t>(i));
        want.insert(want.end(), report.begin(), report.end());
        ASSERT_EQ(inputs[i], want) << "report " << i;
    }
    helper.sendFrame(0x2a);
    ASSERT_TRUE(helper.waitExit(kDeadline));
    EXPECT_EQ(helper.exitStatus(), 0);
}
