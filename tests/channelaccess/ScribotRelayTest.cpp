// The relay logic of Scribot against a stand-in pad: patched reports, image collection,
// decompression and the two ways an image reaches the pad.
#include "channelaccess/Scribot.h"

#include "StandInPad.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

using channel_test::Bytes;
using channel_test::imageSlices;
using channel_test::PadRequest;

namespace {

// Keeps the answers to gets and sets in the order they were given; input reports and open-state
// changes are ignored.
class RecordingScribot : public Scribot {
public:
    std::vector<Bytes> getResults;
    std::vector<std::pair<std::uint8_t, bool>> setResults;

protected:
    void onInputReport(const std::uint8_t*, std::size_t) override {}
    void onGetFeatureResult(const std::uint8_t* data, std::size_t length) override {
        getResults.emplace_back(data, data + length);
    }
    void onSetFeatureResult(std::uint8_t reportId, bool ok) override { setResults.emplace_back(reportId, ok); }
    void onOpenState(bool) override {}
};

using Pad = channel_test::StandInPad<RecordingScribot>;

// A linear congruential sequence whose bytes are bits 16 to 23 of the state, so the same seed
// always gives the same bytes.
Bytes pattern(std::size_t n, unsigned seed = 1) {
    Bytes out(n);
    unsigned x = seed;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

Bytes deflate(const Bytes& data) {
    // compressBound gives room for the worst case; compress2 at level 9 overwrites n with the real
    // length, and the buffer is cut to that.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    out.resize(n);
    return out;
}

// The data reports the host sends for `data`, in chunks of `chunk` bytes.
std::vector<Bytes> dataReports(const Bytes& data, std::size_t chunk) {
    std::vector<Bytes> out;
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, data.size() - offset);
        // Layout: 0x26, then the data length low byte and high byte, then the data. For 1000 bytes
        // in chunks of 700, this gives lengths 700 (0xbc, 0x02) and 300 (0x2c, 0x01).
        Bytes r{0x26, static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)};
        r.insert(r.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        out.push_back(std::move(r));
    }
    return out;
}

bool set(Pad& pad, const Bytes& report) { return pad.handleSetFeature(report.data(), report.size()); }

// Sends a whole upload; returns the ok of the end report.
bool upload(Pad& pad, std::uint8_t mode, const Bytes& payload, std::size_t chunk = 253) {
    EXPECT_TRUE(set(pad, {0x25, mode}));
    for (const Bytes& r : dataReports(payload, chunk)) {
        EXPECT_TRUE(set(pad, r));
    }
    return set(pad, {0x27});
}

PadRequest setReq(Bytes b) { return {PadRequest::Set, std::move(b)}; }

}  // namespace

TEST(ScribotRelay, CompressedImageIsInflatedAndSentOnBothPaths) {
    const Bytes image = pattern(1000);
    for (bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "bulk" : "slices");
        Pad pad;
        pad.setBulk(bulk);
        // Chunks up to the large data reports the host may send.
        ASSERT_TRUE(upload(pad, 0x0f, deflate(image), 700));
        // After collection the pad sees the start with mode 0x02 for slices or 0x12 for bulk
        // instead of the 0x0f that was sent, then the inflated image, then the two-byte end {0x27,
        // 0x00}.
        std::vector<PadRequest> want{setReq({0x25, static_cast<std::uint8_t>(bulk ? 0x12 : 0x02)})};
        if (bulk) {
            want.push_back({PadRequest::Bulk, image});
        } else {
            for (Bytes& s : imageSlices(image)) want.push_back(setReq(std::move(s)));
        }
        want.push_back(setReq({0x27, 0x00}));
        EXPECT_EQ(pad.requests(), want);
        EXPECT_EQ(pad.imageType(), -1);
        // Start, data and end are answered, nothing is answered twice.
        EXPECT_EQ(pad.setResults.size(), 2 + (deflate(image).size() + 699) / 700);
    }
}

TEST(ScribotRelay, WhichModesAreCollected) {
    const Bytes raw = pattern(300);
    struct Case {
        std::uint8_t mode;
        bool bulk;
        bool collected;
        bool inflated;
        std::uint8_t sentMode;
    };
    // Inflated: 0x0f on slices and 0x03 on bulk. Collected raw: 0x02 on bulk, sent as 0x12, and
    // 0xff on bulk, sent as 0xff. Passed through: 0x03 and 0x02 without bulk, 0x01 with bulk, and
    // 0x00.
    const Case cases[] = {
        {0x0f, false, true, true, 0x02},  {0x03, true, true, true, 0x12},  {0x02, true, true, false, 0x12},
        {0xff, true, true, false, 0xff},  {0x03, false, false, false, 0},  {0x01, true, false, false, 0},
        {0x00, false, false, false, 0},   {0x02, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.bulk ? " bulk" : ""));
        Pad pad;
        pad.setBulk(c.bulk);
        const Bytes payload = c.inflated ? deflate(raw) : raw;
        const std::vector<Bytes> reports = dataReports(payload, 253);
        ASSERT_TRUE(upload(pad, c.mode, payload));
        std::vector<PadRequest> want;
        if (c.collected) {
            want.push_back(setReq({0x25, c.sentMode}));
            if (c.bulk) {
                want.push_back({PadRequest::Bulk, raw});
            } else {
                for (Bytes& s : imageSlices(raw)) want.push_back(setReq(std::move(s)));
            }
            want.push_back(setReq({0x27, 0x00}));
        } else {
            // Passed to the pad unchanged.
            want.push_back(setReq({0x25, c.mode}));
            for (const Bytes& r : reports) want.push_back(setReq(r));
            // A passed-through end keeps its single byte, while a collected image ends with {0x27,
            // 0x00}.
            want.push_back(setReq({0x27}));
        }
        EXPECT_EQ(pad.requests(), want);
    }
}

TEST(ScribotRelay, BadImagesAreRejectedAndNothingReachesThePad) {
    // Inflates beyond the largest image.
    const Bytes tooBig = deflate(Bytes(Scribot::kMaxImage + 1, 0));
    Bytes garbled = deflate(pattern(5000));
    // Flipping one byte in the middle corrupts the compressed stream.
    garbled[garbled.size() / 2] ^= 0xff;
    const Bytes exact = Bytes(Scribot::kMaxImage, 0x11);
    for (const Bytes* payload : std::vector<const Bytes*>{&tooBig, &garbled}) {
        Pad pad;
        // The start and data are accepted; only the end, where the image is inflated, reports
        // failure.
        EXPECT_FALSE(upload(pad, 0x0f, *payload));
        EXPECT_EQ(pad.requests(), std::vector<PadRequest>{});
        EXPECT_EQ(pad.setResults.back(), std::make_pair(std::uint8_t{0x27}, false));
        EXPECT_EQ(pad.imageType(), -1);
    }
    // The largest image itself goes through.
    Pad pad;
    pad.setBulk(true);
    EXPECT_TRUE(upload(pad, 0x0f, deflate(exact)));
    // Start, one bulk transfer of kMaxImage bytes, and end.
    ASSERT_EQ(pad.requests().size(), 3u);
    EXPECT_EQ(pad.requests()[1].data.size(), Scribot::kMaxImage);
}

TEST(ScribotRelay, CollectedDataIsBounded) {
    Pad pad;
    pad.setBulk(true);
    ASSERT_TRUE(set(pad, {0x25, 0x02}));
    // A chunk equal to the data size yields a single report carrying 0xFFFF bytes.
    const Bytes chunk = dataReports(pattern(0xFFFF), 0xFFFF).front();
    std::size_t accepted = 0;
    bool refused = false;
    // At most 20 reports, about 1.3 MB, are sent; the loop stops at the first refusal.
    for (int i = 0; i < 20 && !refused; ++i) {
        refused = !set(pad, chunk);
        accepted += refused ? 0 : 0xFFFF;
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(accepted, Scribot::kMaxCollected);
    // Once collection has been refused, the end fails and nothing reaches the pad.
    EXPECT_FALSE(set(pad, {0x27}));
    EXPECT_EQ(pad.requests(), std::vector<PadRequest>{});
    // The next image is collected afresh.
    EXPECT_TRUE(upload(pad, 0x02, pattern(10)));
    EXPECT_EQ(pad.requests().size(), 3u);
}

TEST(ScribotRelay, TruncatedDataReportFailsButCollectionGoesOn) {
    Pad pad;
    const Bytes image = pattern(100);
    const Bytes compressed = deflate(image);
    ASSERT_TRUE(set(pad, {0x25, 0x0f}));
    EXPECT_FALSE(set(pad, {0x26, 0x10, 0x00, 1, 2, 3}));  // declares 16, carries 3
    EXPECT_EQ(pad.setResults.back(), std::make_pair(std::uint8_t{0x26}, false));
    // The complete stream that follows is still collected, so one bad report does not end the
    // collection.
    for (const Bytes& r : dataReports(compressed, 253)) ASSERT_TRUE(set(pad, r));
    EXPECT_TRUE(set(pad, {0x27}));
    // Start, the slices of the inflated image, and end.
    EXPECT_EQ(pad.requests().size(), 2 + imageSlices(image).size());
}

TEST(ScribotRelay, FailuresOnTheWayToThePad) {
    const Bytes image = pattern(600);
    {
        // A refused start: no data, but the end still goes out.
        Pad pad;
        pad.failSet(0x25);
        EXPECT_FALSE(upload(pad, 0x0f, deflate(image)));
        // The refused start still carries the rewritten mode 0x02.
        EXPECT_EQ(pad.requests(), (std::vector<PadRequest>{setReq({0x25, 0x02}), setReq({0x27, 0x00})}));
    }
    {
        Pad pad;
        pad.setBulk(true);
        pad.failBulk();
        EXPECT_FALSE(upload(pad, 0x0f, deflate(image)));
        // Start, the failed bulk transfer, and end.
        EXPECT_EQ(pad.requests().size(), 3u);
        EXPECT_EQ(pad.requests().back(), setReq({0x27, 0x00}));
    }
    {
        // Slices stop at the first failure.
        Pad pad;
        pad.failSet(0x26);
        EXPECT_FALSE(upload(pad, 0x0f, deflate(image)));
        // Start, only the first slice, and end.
        EXPECT_EQ(pad.requests().size(), 3u);
    }
}

TEST(ScribotRelay, LargeDataReportOutsideCollectionGoesInSlices) {
    Pad pad;
    const Bytes data = pattern(600);
    // Outside a collection, a 0x26 report with 600 declared bytes is split into slices for the
    // pad.
    Bytes report = dataReports(data, 600).front();
    report.push_back(0xee);  // bytes behind the declared length are not image data
    EXPECT_TRUE(set(pad, report));
    std::vector<PadRequest> want;
    for (Bytes& s : imageSlices(data)) want.push_back(setReq(std::move(s)));
    EXPECT_EQ(pad.requests(), want);

    Bytes truncated = dataReports(data, 600).front();
    // 400 bytes is less than the 3 header bytes plus the 600 declared, so the report is refused
    // and nothing is sent.
    truncated.resize(400);
    pad.clearRequests();
    EXPECT_FALSE(set(pad, truncated));
    EXPECT_TRUE(pad.requests().empty());

    // Any other report above 256 bytes is refused.
    Bytes other(257, 0);
    other[0] = 0x20;
    EXPECT_FALSE(set(pad, other));
    EXPECT_TRUE(pad.requests().empty());
    EXPECT_EQ(pad.setResults.back(), std::make_pair(std::uint8_t{0x20}, false));
}

TEST(ScribotRelay, PatchedReports) {
    struct Case {
        const char* what;
        Bytes caps;
        bool bulk;
        Bytes want;
    };
    Bytes caps16{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes caps17 = caps16;
    caps17.push_back(0);
    Bytes want16 = caps17;
    // The patch sets bit 0x01 in byte 15 and, when bulk is supported, puts 0x40 in byte 16; every
    // result is 17 bytes long, and a short report is zero-filled first.
    want16[15] |= 0x01;
    Bytes want16bulk = want16;
    want16bulk[16] = 0x40;
    Bytes caps11(caps16.begin(), caps16.begin() + 11);
    Bytes want11 = caps11;
    want11.resize(17, 0);
    want11[15] = 0x01;
    const Case cases[] = {
        {"16 bytes grow to 17", caps16, false, want16},
        {"bulk announced", caps16, true, want16bulk},
        {"17 bytes keep their length", caps17, true, want16bulk},
        {"short report zero-filled", caps11, false, want11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pad pad;
        pad.setBulk(c.bulk);
        pad.setReport(0x09, c.caps);
        const Bytes request{0x09, 0xaa};
        ASSERT_TRUE(pad.handleGetFeature(request.data(), request.size()));
        ASSERT_EQ(pad.getResults.size(), 1u);
        EXPECT_EQ(pad.getResults[0], c.want);
        // The pad is asked only for the id; the 0xaa after it is not forwarded.
        EXPECT_EQ(pad.requests(), (std::vector<PadRequest>{{PadRequest::Get, {0x09}}}));
    }

    // The status reads busy while an image is collected, and as the pad says otherwise.
    Pad pad;
    pad.setReport(0x03, {0x03, 0x00, 0x00, 0x00});
    const Bytes status{0x03};
    ASSERT_TRUE(pad.handleGetFeature(status.data(), 1));
    ASSERT_TRUE(set(pad, {0x25, 0x0f}));
    ASSERT_TRUE(pad.handleGetFeature(status.data(), 1));
    ASSERT_EQ(pad.getResults.size(), 2u);
    EXPECT_EQ(pad.getResults[0], (Bytes{0x03, 0x00, 0x00, 0x00}));
    // After the start of a collected mode, byte 1 of the status reads 0x01 even though the pad
    // reports 0x00.
    EXPECT_EQ(pad.getResults[1], (Bytes{0x03, 0x01, 0x00, 0x00}));

    // A failed get gets no answer.
    const Bytes unknown{0x77};
    // 0x77 has no table entry, so the pad's get fails and no result is recorded.
    EXPECT_FALSE(pad.handleGetFeature(unknown.data(), 1));
    EXPECT_EQ(pad.getResults.size(), 2u);
}

TEST(ScribotRelay, EverySetGetsExactlyOneAnswer) {
    Pad pad;
    // The list mixes malformed packets (an end with no collection, a start with no mode, a data
    // report shorter than its length) with a valid collection; each must get one answer under its
    // own id.
    const std::vector<Bytes> packets = {{0x20, 0x01}, {0x27}, {0x26, 0x01}, {0x25}, {0x25, 0x0f}, {0x26, 0x01, 0x00, 9},
                                        {0x27, 0x00}};
    for (const Bytes& p : packets) set(pad, p);
    ASSERT_EQ(pad.setResults.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(pad.setResults[i].first, packets[i][0]);
    }
    // The one-byte image data "collected" an image that does not inflate.
    EXPECT_FALSE(pad.setResults.back().second);
}
