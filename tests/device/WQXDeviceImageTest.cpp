// Image upload over a simulated pad: what the pad receives (start, data and end reports, or
// one bulk transfer) for colour and monochrome images on the different links, decoded back to
// the image; chunking by report size; bad images; a pad that does not get ready.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "device/PadImage.h"
#include "support/SerialNodes.h"
#include "support/SimSerialPad.h"
#include "support/SimTcpPad.h"
#include "transport/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using transport_test::LogCapture;
using namespace capture_test;

// Walks the rows from the last to the first, so the result is the given rows in reverse order.
// This is how the pad receives a monochrome image. The row count is `rows.size() / rowBytes`
// rounded down, so a trailing partial row is left out.
Bytes topRowFirst(const Bytes& rows, size_t rowBytes) {
    Bytes out;
    for (size_t y = rows.size() / rowBytes; y-- > 0;)
        out.insert(out.end(), rows.begin() + y * rowBytes, rows.begin() + (y + 1) * rowBytes);
    return out;
}

// Seeded `mt19937`, so each run gets the same bytes for the same seed. Only the low byte of each
// 32-bit draw is kept, which gives data that zlib cannot shrink.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Records a failure unless the pad saw exactly one upload. With no upload it returns a default
// `Upload`, so the caller's checks fail instead of reading past an empty vector.
simpad::Upload onlyUpload(const simpad::SimPad& pad) {
    const std::vector<simpad::Upload> all = simpad::uploads(pad);
    EXPECT_EQ(1u, all.size());
    return all.empty() ? simpad::Upload{} : all.back();
}

// `n` report lengths of 256, the report size of the default link.
std::vector<size_t> fullReports(size_t n) {
    return std::vector<size_t>(n, 256);
}

TEST(ImageUpload, ColourImageTakesTheWayTheLinkAndPadOffer) {
    const ColourImage image = colourImage(800, 4, stripes);
    // `mode` is the upload mode the pad should record. `dataReports` says whether the pixels must
    // come in data reports (no bulk transfer) or in one bulk transfer.
    struct Case {
        const char* name;
        const char* model;
        int protocol;
        bool bulk;
        uint8_t compression;  // the link's compressed-transfer flag
        uint8_t mode;
        bool dataReports;
    } cases[] = {
        {"one bulk transfer on a USB link", "STU-520", WProtocol::eProtocolUsb, true, 0, 0x12, false},
        {"data reports where the link has no bulk", "STU-520", WProtocol::eProtocolUsb, false, 0, 0x02, true},
        {"no bulk on a TCP link, whatever it claims", "STU-520", WProtocol::eProtocolTcp, true, 0, 0x02, true},
        {"zlib where the link announced compressed transfers", "STU-520", WProtocol::eProtocolTcp, false, 1, 0x0F,
         true},
        {"zlib the pad inflates itself", "STU-530", WProtocol::eProtocolUsb, false, 0, 0x03, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigSetup setup;
        setup.profile = smallColour(c.model);
        setup.bulk = c.bulk;
        setup.link.protocolType = c.protocol;
        CaptureRig rig(setup);
        rig.link().setImageCompression(c.compression);
        rig.peer->setBusyReadsAfterImage(2);  // the colour pad draws for a while

        // 800 x 4 pixels in RGB565 are 6400 bytes, which is the amount the chunk checks below add
        // up to.
        EXPECT_EQ(0, rig.device->putImage(image.bmp.data(), static_cast<uint32_t>(image.bmp.size())));
        const simpad::Upload upload = onlyUpload(*rig.pad);
        EXPECT_EQ(c.mode, upload.mode);
        EXPECT_TRUE(upload.ended);
        EXPECT_TRUE(upload.wellFormed);
        EXPECT_EQ(c.dataReports ? 0u : 1u, upload.bulkTransfers);
        if (c.mode == 0x02) {
            // 6400 bytes: 25 full chunks and one of 75, each in a 256-byte report.
            EXPECT_EQ(fullReports(26), upload.reportLengths);
            // Each 256-byte report carries 253 data bytes: 25 x 253 = 6325, and the remaining 6400
            // - 6325 = 75 go in the last report, which is still sent at full length.
            ASSERT_EQ(26u, upload.chunkLengths.size());
            EXPECT_EQ(253u, upload.chunkLengths.front());
            EXPECT_EQ(75u, upload.chunkLengths.back());
        }
        // Whatever the path (bulk, raw reports, or zlib inflated by link or pad), the decoded
        // upload must give back the RGB565 pixels exactly.
        EXPECT_EQ(image.rgb565, simpad::imageBytes(upload, image.rgb565.size()));
        // No request for 0x26 or 0x03 may be left counted as pending once the upload returns.
        EXPECT_EQ(0, rig.device->pendingCount(0x26));
        EXPECT_EQ(0, rig.device->pendingCount(0x03));
        EXPECT_TRUE(rig.device->isDisplayBusy());
        // A successful upload raises no events at all.
        EXPECT_TRUE(rig.sink.events().empty());
        EXPECT_EQ(200u, rig.device->getTimeout());  // restored after the upload
    }
}

// A 2-bit BMP of 800 x 4 with an information header of `headerSize` bytes (the fields behind
// the first 40 zero), `palette` right behind it, and pixel x of every row naming colour
// x % palette size.
Bytes twoBitBmp(uint32_t headerSize, const std::vector<uint32_t>& palette, uint32_t coloursUsed) {
    // 800 pixels at 2 bits are 200 bytes per row. That is a multiple of 4, so rows need no
    // padding.
    const uint32_t width = 800, height = 4, stride = 200;
    // The pixel offset is the 14-byte file header plus the information header plus 4 bytes per
    // palette entry. For example, a 108-byte header with four colours gives 14 + 108 + 16 = 138.
    const uint32_t offset = 14 + headerSize + 4 * static_cast<uint32_t>(palette.size());
    Bytes b = {'B', 'M'};
    put32(b, offset + stride * height);
    put32(b, 0);
    put32(b, offset);
    put32(b, headerSize);
    // Positive height, one plane and 2 bits per pixel. The four zeros after them fill the next
    // four 32-bit header fields, then come the colours-used count and a zero.
    put32(b, width);
    put32(b, height);
    put16(b, 1);
    put16(b, 2);
    for (int i = 0; i < 4; ++i)
        put32(b, 0);
    put32(b, coloursUsed);
    put32(b, 0);
    // The fields written so far end at byte 54 = 14 + 40. For a 40-byte header the resize changes
    // nothing; larger headers get zero-filled up to their declared size.
    b.resize(14 + headerSize, 0);
    for (uint32_t c : palette)
        put32(b, c);
    Bytes row(stride, 0);
    for (uint32_t x = 0; x < width; ++x)
        row[x / 4] |= static_cast<uint8_t>((x % palette.size()) << (6 - 2 * (x % 4)));
    // All rows are identical, so row order cannot change the expected bytes.
    for (uint32_t y = 0; y < height; ++y)
        b.insert(b.end(), row.begin(), row.end());
    return b;
}

// Whatever header the file declares, the pad gets the palette's colours: red, green, blue and
// white, not black read from behind a 40-byte header.
TEST(ImageUpload, TwoBitPaletteImageKeepsItsColoursWhateverTheHeader) {
    const std::vector<uint32_t> rgbw = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    const std::vector<uint16_t> rgb565 = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    struct Case {
        uint32_t headerSize;
        uint32_t coloursUsed;  // 0: all four
    } cases[] = {{40, 0}, {108, 0}, {124, 0}, {108, 3}, {124, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.headerSize) + "-byte header, " + std::to_string(c.coloursUsed) +
                     " colours used");
        // A colours-used count of 0 stands for all four entries a 2-bit image can name.
        const size_t colours = c.coloursUsed ? c.coloursUsed : 4;
        const std::vector<uint32_t> palette(rgbw.begin(), rgbw.begin() + colours);
        const Bytes bmp = twoBitBmp(c.headerSize, palette, c.coloursUsed);
        Bytes expected;
        for (uint32_t i = 0; i < 800 * 4; ++i) {
            // Pixel i lies in column i % 800. Each RGB565 value is pushed high byte first, the
            // order `imageBytes` returns.
            const uint16_t v = rgb565[(i % 800) % colours];
            expected.push_back(static_cast<uint8_t>(v >> 8));
            expected.push_back(static_cast<uint8_t>(v));
        }

        RigSetup setup;
        setup.profile = smallColour("STU-520");
        // The default USB link with a bulk endpoint sends the colour image as one bulk transfer,
        // mode 0x12, as in the first case of the previous test.
        setup.bulk = true;
        CaptureRig rig(setup);
        rig.peer->setBusyReadsAfterImage(2);
        ASSERT_EQ(0, rig.device->putImage(bmp.data(), static_cast<uint32_t>(bmp.size())));
        const simpad::Upload upload = onlyUpload(*rig.pad);
        EXPECT_EQ(0x12, upload.mode);
        EXPECT_EQ(expected, simpad::imageBytes(upload, expected.size()));
    }

    // More colours than 2 bits name: where the table ends is unclear, so nothing is sent.
    CaptureRig rig([] {
        RigSetup setup;
        setup.profile = smallColour("STU-520");
        return setup;
    }());
    const Bytes five = twoBitBmp(108, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000}, 5);
    EXPECT_EQ(-1, rig.device->putImage(five.data(), static_cast<uint32_t>(five.size())));
    EXPECT_TRUE(simpad::uploads(*rig.pad).empty());
}

TEST(ImageUpload, MonochromeImageGoesRawOrZlibWhicheverIsSmaller) {
    // 320 pixels at one bit per pixel are 40 bytes per row; 200 rows make 8000 bytes.
    const size_t rowBytes = 40;  // the STU-430's 320 x 200 display
    Bytes stripesRows(rowBytes * 200);
    for (size_t i = 0; i < stripesRows.size(); ++i)
        stripesRows[i] = (i / rowBytes) % 2 ? 0xFF : 0x0F;
    struct Case {
        const char* name;
        Bytes rows;
        uint8_t mode;
    } cases[] = {
        {"compressible", stripesRows, 0x01},
        {"noise", randomBytes(rowBytes * 200, 7), 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRig rig(RigSetup{});
        EXPECT_EQ(0, rig.device->putImage(c.rows.data(), static_cast<uint32_t>(c.rows.size())));
        const simpad::Upload upload = onlyUpload(*rig.pad);
        EXPECT_EQ(c.mode, upload.mode);
        EXPECT_TRUE(upload.ended);
        EXPECT_TRUE(upload.wellFormed);
        for (size_t length : upload.reportLengths)
            EXPECT_EQ(256u, length);
        // The pad receives the rows in reverse of the order they were given.
        EXPECT_EQ(topRowFirst(c.rows, rowBytes), simpad::imageBytes(upload, c.rows.size()));
        if (c.mode == 0x00) {
            // 31 x 253 = 7843, and 8000 - 7843 = 157 go in the last chunk.
            ASSERT_EQ(32u, upload.chunkLengths.size());  // 31 x 253 + 157
            EXPECT_EQ(157u, upload.chunkLengths.back());
        }
    }
}

// The run-length mode (0xFF) includes the bulk bit. It goes as one bulk transfer where the link
// has one; everywhere else its data go in data reports, never dropped.
TEST(ImageUpload, RunLengthImageReachesThePadOnEveryLink) {
    // Encodes random monochrome rows with the run-length coder, which must report encoding 0xFF.
    // The resulting bytes are then sent unchanged by `devSetImage` on each link.
    const Bytes rows = randomBytes(40 * 200, 11);
    PadImage image(320, 200);
    ASSERT_EQ(0, image.setImageData(rows.data(), rows.size()));
    Bytes code;
    uint32_t encoding = 0;
    ASSERT_EQ(0, image.getCompressedData(PadImage::eRunLength, code, encoding));
    ASSERT_EQ(0xFFu, encoding);
    struct Case {
        const char* name;
        int protocol;
        bool bulk;
    } cases[] = {
        {"USB with a bulk endpoint", WProtocol::eProtocolUsb, true},
        {"USB without one", WProtocol::eProtocolUsb, false},
        {"serial", WProtocol::eProtocolSerial, false},
        {"TCP, whatever it claims", WProtocol::eProtocolTcp, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigSetup setup;
        setup.bulk = c.bulk;
        setup.link.protocolType = c.protocol;
        CaptureRig rig(setup);
        rig.device->devSetImage(code.data(), static_cast<uint32_t>(code.size()), encoding);
        const simpad::Upload upload = onlyUpload(*rig.pad);
        EXPECT_EQ(0xFF, upload.mode);
        EXPECT_TRUE(upload.ended);
        EXPECT_TRUE(upload.wellFormed);
        // Bulk is used only on USB with a bulk endpoint. A TCP link claiming bulk still sends data
        // reports.
        const bool bulk = c.bulk && c.protocol == WProtocol::eProtocolUsb;
        EXPECT_EQ(bulk ? 1u : 0u, upload.bulkTransfers);
        // Chunk count is the code size divided by 253, rounded up. For example, 1000 bytes give
        // (1000 + 252) / 253 = 4.
        EXPECT_EQ(bulk ? 0u : (code.size() + 252) / 253, upload.chunkLengths.size());
        EXPECT_EQ(code, upload.data);
        EXPECT_EQ(0, rig.device->pendingCount(0x26));
    }
}

// The same over the real TCP and serial links to simulated pads: the code arrives in data reports.
TEST(ImageUpload, RunLengthImageReachesTcpAndSerialPadsInDataReports) {
    // 1000 bytes give 3 x 253 + 241, hence four chunks.
    const Bytes code = randomBytes(1000, 5);
    auto expectArrived = [&](const simpad::SimPad& pad) {
        const simpad::Upload upload = onlyUpload(pad);
        EXPECT_EQ(0xFF, upload.mode);
        EXPECT_EQ(0u, upload.bulkTransfers);
        EXPECT_EQ(4u, upload.chunkLengths.size());
        EXPECT_TRUE(upload.ended);
        EXPECT_EQ(code, upload.data);
    };
    const PadConfig config;
    {
        SCOPED_TRACE("TCP");
        auto model = simpad::SimPad::create("STU-430");
        simpad::SimTcpPad pad(model);
        // An address text with port 0 selects the TCP link.
        WQXDevice device(pad.address().c_str(), 0, config, 3, nullptr);
        ASSERT_TRUE(device.isValid());
        device.devSetImage(code.data(), static_cast<uint32_t>(code.size()), 0xFF);
        expectArrived(*model);
    }
    // If no serial node can be made, the serial half is skipped after the TCP half has already
    // run.
    const std::string why = simpad::SerialNode::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << "serial: " << why;
    {
        SCOPED_TRACE("serial");
        auto model = simpad::SimPad::create("STU-430");
        simpad::SimSerialPad pad(model);
        // Makes /dev/ttyS4 reach the simulated pad's terminal, so the device opened with port 4
        // talks to it.
        simpad::SerialNode reach("/dev/ttyS4", pad.terminalPath());
        WQXDevice device(nullptr, 4, config, 3, nullptr);
        ASSERT_TRUE(device.isValid());
        device.devSetImage(code.data(), static_cast<uint32_t>(code.size()), 0xFF);
        expectArrived(*model);
    }
}

TEST(ImageUpload, ChunksFollowTheLinksReportSize) {
    const Bytes data = randomBytes(1000, 3);
    {
        LogCapture log(4);
        CaptureRig rig(RigSetup{});
        rig.device->devSetImage(data.data(), static_cast<uint32_t>(data.size()), 0x00);
        const simpad::Upload upload = onlyUpload(*rig.pad);
        EXPECT_EQ(fullReports(4), upload.reportLengths);
        // 3 x 253 = 759, and the last chunk carries 1000 - 759 = 241.
        EXPECT_EQ((std::vector<size_t>{253, 253, 253, 241}), upload.chunkLengths);
        EXPECT_EQ(data, upload.data);
        EXPECT_TRUE(log.contains("devSetImage(): Sending img data 1000 bytes, 4 chunks (256 bytes)"));
    }
    {
        RigSetup setup;
        setup.link.protocolType = WProtocol::eProtocolTcp;
        CaptureRig rig(setup);
        // With the big report size on TCP, all 1000 bytes fit in one report: 1000 data bytes plus
        // the same 3 bytes around them make 1003.
        rig.link().setReportSize(WQXDevice::kBigReportSize);
        rig.device->devSetImage(data.data(), static_cast<uint32_t>(data.size()), 0x00);
        const simpad::Upload upload = onlyUpload(*rig.pad);
        EXPECT_EQ((std::vector<size_t>{1003}), upload.reportLengths);
        EXPECT_EQ(data, upload.data);
    }
    {
        // Smaller reports never go beyond their own size; one without room for data sends nothing.
        CaptureRig rig(RigSetup{});
        rig.link().setReportSize(100);
        rig.device->devSetImage(data.data(), static_cast<uint32_t>(data.size()), 0x00);
        const simpad::Upload upload = onlyUpload(*rig.pad);
        // A 100-byte report holds 97 data bytes: ten reports carry 970 bytes and an eleventh the
        // last 30, each sent at 100 bytes.
        EXPECT_EQ(std::vector<size_t>(11, 100), upload.reportLengths);
        EXPECT_EQ(data, upload.data);
        // A 3-byte report has no room for data. The upload count stays at the one from the
        // 100-byte run.
        rig.link().setReportSize(3);
        rig.device->devSetImage(data.data(), static_cast<uint32_t>(data.size()), 0x00);
        EXPECT_EQ(1u, simpad::uploads(*rig.pad).size());
    }
}

TEST(ImageUpload, EmptyImageClearsAndABadOneIsRefused) {
    CaptureRig rig(RigSetup{});
    // An empty image with `true` clears the display instead of uploading anything.
    EXPECT_EQ(0, rig.device->devBackgroundImage({}, true));
    EXPECT_EQ(1u, rig.pad->settings().clears);

    // One byte short of the 8000 a 320 x 200 monochrome image needs, so `putImage` refuses it.
    const Bytes oneShort(40 * 200 - 1, 0);
    EXPECT_EQ(-1, rig.device->putImage(oneShort.data(), static_cast<uint32_t>(oneShort.size())));
    Bytes notABitmap = {'B', 'M', 0, 0};
    EXPECT_EQ(-1, rig.device->showBackgroundImage(notABitmap));
    EXPECT_TRUE(simpad::uploads(*rig.pad).empty());
    const auto events = rig.sink.events();
    // Each refusal raises its own image-failed device event, so two refusals give two events.
    EXPECT_EQ(2, std::count(events.begin(), events.end(),
                            std::make_pair(WQXDevice::kEventDevice, WQXDevice::kEventImageFailed)));
}

TEST(ImageUpload, PadThatIsNotReadyGetsNoImage) {
    CaptureRig rig(RigSetup{});
    // In pad state 1 the image is refused before any upload, with a wrong-state event and no
    // image-failed event.
    rig.pad->setPadState(1);
    const Bytes rows(40 * 200, 0xAA);
    EXPECT_EQ(-1, rig.device->showBackgroundImage(rows));
    EXPECT_TRUE(simpad::uploads(*rig.pad).empty());
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{WQXDevice::kEventDevice, WQXDevice::kEventWrongState}}),
              rig.sink.events());
}

TEST(ImageUpload, PadThatNeverGetsReadyAfterTheImageEndsInABoundedFailure) {
    LogCapture log(2);
    CaptureRig rig(RigSetup{});
    // Keeps the pad busy far longer than the readiness wait lasts. The upload is made, then the
    // wait gives up and the call returns -1.
    rig.peer->setBusyReadsAfterImage(1000000);
    const Bytes rows(40 * 200, 0xAA);
    EXPECT_EQ(-1, rig.device->showBackgroundImage(rows));
    EXPECT_EQ(1u, simpad::uploads(*rig.pad).size());
    EXPECT_TRUE(log.contains("devBackgroundImage(): wrong state - wait for image"));
    EXPECT_FALSE(rig.device->isDisplayBusy());  // given up once, not on every command
}

}  // namespace
