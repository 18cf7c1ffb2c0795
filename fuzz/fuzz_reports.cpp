// Arbitrary pad reports into the device's decoder, over a link that never
// opens (no USB at all). Input: one flag byte (bit 0 capturing, bit 1
// encryption requested, bit 2 the reports come as the USB link trims its
// interrupt reports), then reports, each a length byte and that many bytes.
// Each report also goes through qxvchelper's trimming of interrupt reports.
// Whatever arrives, the decoder must take no more than it was given and
// must leave no reply counted as awaited.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channelaccess/Scribot.h"
#include "device/PadConfig.h"
#include "device/SampleSink.h"
#include "device/WProtocol.h"
#include "device/WQXDevice.h"
#include "device/WUsbProtocol.h"

namespace {

void require(bool ok) {
    if (!ok)
        __builtin_trap();
}

class ClosedLink : public WProtocol {
public:
    void start() override {}
    bool isOpen() override { return false; }
    void flushQueue() override {}
    void sendMessage(const uint8_t*, uint32_t, uint32_t) override {}
    int getProtocolType() override { return eProtocolTcp; }  // lets the caps report change the report size
    int getDeviceName(std::string& out) override {
        out.clear();
        return -1;
    }
    uint32_t getQueueSize() override { return 0; }
};

class CountingSink : public SampleSink {
public:
    void penSample(const pad::PenSample* sample) override {
        require(sample->tag == -1 && sample->reserved == 0 && sample->state >= 0 && sample->state <= 7);
        ++samples;
    }
    void deviceEvent(int32_t, int32_t) override {}
    size_t samples = 0;
};

class FuzzDevice : public WQXDevice {
public:
    using WQXDevice::WQXDevice;
    using WQXDevice::setCapturing;
};

const PadConfig& config() {
    static const PadConfig c;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    CountingSink sink;
    FuzzDevice device([](WProtocolListener*, const std::string&) { return std::make_unique<ClosedLink>(); }, 0,
                      config(), 3, &sink);
    device.setCapturing((data[0] & 1) != 0);
    device.setEncryptData((data[0] >> 1) & 1);

    size_t at = 1;
    while (at < size) {
        const size_t given = std::min<size_t>(data[at], size - at - 1);
        {
            const std::vector<uint8_t> interrupt(data + at + 1, data + at + 1 + given);
            const size_t kept = Scribot::inputReportLength(interrupt.empty() ? nullptr : interrupt.data(), given);
            require(kept <= given && (kept > 0) == (given > 0));
        }
        size_t length = given;
        if (data[0] & 4) {
            length = WUsbProtocol::inputReportLength(given > 0 ? data[at + 1] : 0, static_cast<uint32_t>(given));
            require(length <= given && (length > 0) == (given > 0));
        }
        // A copy of exactly the report, so that any read beyond it is caught.
        const std::vector<uint8_t> report(data + at + 1, data + at + 1 + length);
        const uint8_t id = length > 0 ? report[0] : 0;
        if (length > 0 && !pad::isPenDataId(id))
            device.addPendingMessage(id);
        const int taken = device.processMessage(report.empty() ? nullptr : report.data(),
                                                static_cast<uint32_t>(length));
        require(taken >= 0 && static_cast<size_t>(taken) <= length);
        if (length > 0 && !pad::isPenDataId(id))
            require(device.pendingCount(id) == 0);
        at += 1 + given;
    }
    const WQXDevice::PadProperties p = device.getProperties();
    require(p.name.size() <= 9);
    require(p.cryptoParameters.size() <= WQXDevice::kCryptoParametersLimit);
    require(p.sampleCount == sink.samples);
    return 0;
}
