// Image upload: an image prepared by PadImage goes to the pad with the image
// reports START_IMAGE_CMD, IMAGE_DATA_CMD (one per chunk) and END_IMAGE_CMD,
// or with the data as one bulk transfer between the same start and end.
// Runs on the caller's thread; the pad's status replies arrive on the link's.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"
#include "device/PadImage.h"
#include "quorb/CriticalSection.h"
#include "device/WQXDevice.h"
#include "transport/TransportHelpers.h"

using ScopedLock = quorb::CriticalSection::Lock;

namespace {

// While an image goes out as data reports the reply time-out grows by this
// much per report, so that the link's wait for answers allows for the pad's
// drawing.
constexpr int32_t kChunkExtraMs = 2000;
// The value passed along with a bulk transfer (no link uses it).
constexpr uint32_t kBulkExtra = 10;

unsigned long msSince(uint64_t start) {
    return static_cast<unsigned long>(elapsedMs(start));
}

// One report buffer from the debug heap, freed on every way out.
class ReportBuffer {
public:
    ReportBuffer() = default;
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    ~ReportBuffer() {
        if (m_block != nullptr)
            FreeMem(&m_block);
    }
    bool allocate(uint32_t size) {
        return size <= static_cast<uint32_t>(INT_MAX) && MallocMem(&m_block, static_cast<int>(size)) == 0 &&
               m_block != nullptr;
    }
    uint8_t* bytes() const { return static_cast<uint8_t*>(m_block); }

private:
    void* m_block = nullptr;
};

}  // namespace

void WQXDevice::devSetImage(const uint8_t* data, uint32_t length, uint32_t mode) {
    static const char* const fn = "devSetImage";
    m_screenClear.store(false);
    WProtocol* l = link();
    if (l == nullptr) {
        lprintf(2, "%s(): no link, image not sent\n", fn);
        return;
    }
    if (data == nullptr)
        length = 0;
    const uint32_t size = l->getReportSize();
    if (size <= pad::kImageDataHeader) {
        lprintf(2, "%s(): report size %u leaves no room for image data\n", fn, size);
        return;
    }
    ReportBuffer buffer;
    if (!buffer.allocate(size)) {
        lprintf(2, "%s(): out of memory, cannot allocate %d bytes", fn, static_cast<int>(size));
        return;
    }
    const uint64_t start = currentTickMs();

    // The run-length mode keeps its value, bulk bit and all; it goes as one
    // bulk transfer only where the link has one, else in data reports like
    // any other mode.
    const bool bulkLink = l->getProtocolType() == WProtocol::eProtocolUsb && l->isBulkSupported();
    if (mode != pad::kImageMonoRunLength && !bulkLink)
        mode &= ~static_cast<uint32_t>(pad::kImageBulkBit);
    const bool asBulk = bulkLink && (mode & pad::kImageBulkBit) != 0;

    awaitImageReady();
    l->beginSequence();
    const uint8_t startReport[2] = {pad::START_IMAGE_CMD, static_cast<uint8_t>(mode)};
    l->sendMessage(startReport, sizeof startReport, WQXTransmitMessage::Crc16);

    // The raised time-out is restored on every way out. A time-out of 0 (no
    // limit) stays so, and the raise is capped: a pad that goes away during
    // a big upload must not hold each wait for hours.
    const int32_t savedTimeout = m_replyTimeout.load();
    struct Restore {
        std::atomic<int32_t>& timeout;
        int32_t saved;
        ~Restore() { timeout.store(saved); }
    } restore{m_replyTimeout, savedTimeout};
    auto raiseTimeout = [&](int32_t extra) {
        if (savedTimeout <= 0)
            return;
        const int64_t cap = static_cast<int64_t>(savedTimeout) + kImageTimeoutRaiseLimitMs;
        const int64_t raised = std::min<int64_t>(static_cast<int64_t>(m_replyTimeout.load()) + extra, cap);
        m_replyTimeout.store(static_cast<int32_t>(std::min<int64_t>(raised, INT32_MAX)));
    };

    const bool colour = isColorModel();
    if (colour && mode == pad::kImageMonoRunLength)
        raiseTimeout(kChunkExtraMs);

    if (asBulk) {
        addPendingMessage(pad::IMAGE_DATA_CMD);
        l->sendBulk(pad::IMAGE_DATA_CMD, data, length, kBulkExtra);
    } else {
        const uint32_t capacity = size - pad::kImageDataHeader;
        const uint64_t chunks = (uint64_t{size} + length - 1) / size;
        lprintf(4, "%s(): Sending img data %d bytes, %d chunks (%d bytes)\n", fn, static_cast<int>(length),
                static_cast<int>(chunks), static_cast<int>(size));
        uint8_t* report = buffer.bytes();
        uint32_t offset = 0;
        while (offset < length) {
            const uint32_t chunk = std::min(capacity, length - offset);
            // Small reports go at their full size, the chunk followed by zeros.
            const uint32_t reportLength = size > WProtocol::DefaultReportSize ? chunk + pad::kImageDataHeader : size;
            report[0] = pad::IMAGE_DATA_CMD;
            report[1] = static_cast<uint8_t>(chunk & 0xFF);
            report[2] = static_cast<uint8_t>(chunk >> 8);
            std::memcpy(report + pad::kImageDataHeader, data + offset, chunk);
            std::memset(report + pad::kImageDataHeader + chunk, 0, reportLength - pad::kImageDataHeader - chunk);
            l->sendMessage(report, reportLength, WQXTransmitMessage::Crc16);
            raiseTimeout(kChunkExtraMs);
            offset += chunk;
        }
    }

    const uint8_t endReport[2] = {pad::END_IMAGE_CMD, 0};
    l->sendMessage(endReport, sizeof endReport, 0);
    l->endSequence();

    uint32_t state = 0;
    if (colour) {
        const uint64_t waitStart = currentTickMs();
        state = pollUntilReady(kReadyWaitLimitMs);
        lprintf(3, "%s(): waited %lu [msec] after sendImage\n", fn, msSince(waitStart));
    } else {
        state = queryPadState();
    }
    m_replyTimeout.store(savedTimeout);
    if (state != pad::ePadReady)
        lprintf(2, "%s(): Transferred Image: current state %s != %s\n", fn,
                pad::padStateName(static_cast<int>(state)), pad::padStateName(pad::ePadReady));
    lprintf(4, "%s(): Transferred Image 0x%p, %d in %lu [mseconds]\n", fn, static_cast<const void*>(data),
            static_cast<int>(length), msSince(start));
    m_displayBusy.store(true);
}

int WQXDevice::putImage(const uint8_t* data, uint32_t length) {
    static const char* const fn = "putImage";
    if (data == nullptr || length == 0) {
        clearLcd();
        return 0;
    }
    int32_t width = 0, height = 0;
    bool zlibImages = false;
    {
        ScopedLock hold(m_lock);
        width = m_lcdWidth;
        height = m_lcdHeight;
        zlibImages = m_zlibImages;
    }
    PadImage image(static_cast<uint32_t>(std::max(width, 0)), static_cast<uint32_t>(std::max(height, 0)));
    const int set = image.setImageData(data, length);
    if (set < 0) {
        lprintf(2, "%s(Image 0x%p, %d): setImageData returns %d, call clearLcd()\n", fn, static_cast<const void*>(data),
                static_cast<int>(length), set);
        clearLcd();
        notify(kEventDevice, kEventImageFailed);
        return -1;
    }

    const bool colour = isColorModel();
    WProtocol* l = link();
    const bool bulk = l != nullptr && l->isBulkSupported();
    const bool compressedTransfer = l != nullptr && l->getImageCompression() != 0;
    int mode = PadImage::eSmallest;
    if (colour)
        mode = bulk ? PadImage::eRaw : (zlibImages || compressedTransfer) ? PadImage::eSmallest : PadImage::eRaw;

    std::vector<uint8_t> out;
    uint32_t encoding = 0;
    const int got = image.getCompressedData(mode, out, encoding);
    if (got < 0) {
        lprintf(2, "%s(Image 0x%p, %d): getCompressedImage returns %d\n", fn, static_cast<const void*>(data),
                static_cast<int>(length), got);
        notify(kEventDevice, kEventImageFailed);
        return -1;
    }
    // A pad that inflates zlib itself is told so.
    if (colour && zlibImages && encoding == pad::kImageColorZlibHost)
        encoding = pad::kImageColorZlibPad;

    lprintf(4, "%s(): Image 0x%p, %d --> 0x%p, %d, %d\n", fn, static_cast<const void*>(data), static_cast<int>(length),
            static_cast<const void*>(out.data()), static_cast<int>(out.size()), static_cast<int>(encoding));
    devSetImage(out.data(), static_cast<uint32_t>(out.size()), encoding);
    return 0;
}

int WQXDevice::devBackgroundImage(const Bytes& image, bool checkState) {
    static const char* const fn = "devBackgroundImage";
    const uint64_t start = currentTickMs();
    const int state = checkState ? static_cast<int>(queryPadState()) : pad::ePadReady;
    if (state != pad::ePadReady) {
        const int ready = awaitImageReady();
        if (ready != pad::ePadReady) {
            lprintf(2, "%s(): wrong state - %s\n", fn, pad::padStateName(ready));
            notify(kEventDevice, kEventWrongState);
            return -1;
        }
    }

    int result = 0;
    if (image.empty()) {
        devClearLcd();
    } else if (image.size() > UINT32_MAX) {
        lprintf(2, "%s(): image of %lu bytes is too big\n", fn, static_cast<unsigned long>(image.size()));
        notify(kEventDevice, kEventImageFailed);
        result = -1;
    } else {
        result = putImage(image.data(), static_cast<uint32_t>(image.size()));
    }

    int after = awaitImageReady();
    if (after == -1)
        after = static_cast<int>(queryPadState());
    if (after == pad::ePadReady)
        return result;
    lprintf(2, "%s(): wrong state - %s, %lu msecs\n", fn, pad::padStateName(after), msSince(start));
    return -1;
}
