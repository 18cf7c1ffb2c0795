// Image uploads from the host into the relay, with a stand-in pad (no USB). Input: one flag
// byte (bit 0: the pad offers bulk; bits 1-3 pick the start mode), then set-feature reports,
// each a 16-bit little-endian length and that many bytes; reports that begin with 0x26 are
// image data of a collected image. Whatever the host sends, nothing larger than the pad's
// reports or its largest image may reach it, and every report gets exactly one answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channelaccess/Scribot.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::require;
using fuzzsupport::takeBulk;

class StandInPad : public Scribot {
public:
    explicit StandInPad(bool bulk) : bulk_(bulk) {}

    void startReadThread() override {}
    bool isBulkSupported() const override { return bulk_; }

    bool sendCmd(int kind, std::uint8_t* buffer, std::size_t& length) override {
        require(kind == eCmdSet && length <= kReportSize);
        return length == 0 || buffer[0] != 0x66;
    }

    bool sendBulk(const std::uint8_t* data, std::size_t length) override {
        return takeBulk(data, length, kMaxCollected);
    }

    std::size_t answers = 0;

protected:
    void onInputReport(const std::uint8_t*, std::size_t) override {}
    void onGetFeatureResult(const std::uint8_t*, std::size_t) override {}
    void onSetFeatureResult(std::uint8_t, bool) override { ++answers; }
    void onOpenState(bool) override {}

private:
    const bool bulk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static const std::uint8_t kModes[] = {0x0f, 0x03, 0x02, 0xff, 0x00, 0x01, 0x12, 0x0f};
    StandInPad pad((data[0] & 1) != 0);
    const std::uint8_t start[2] = {0x25, kModes[(data[0] >> 1) & 7]};
    pad.handleSetFeature(start, sizeof start);
    std::size_t sent = 1;
    fuzzsupport::forEachChunk(data, size, 1, [&](const std::uint8_t* report, std::size_t n) {
        pad.handleSetFeature(report, n);
        ++sent;
    });
    const std::uint8_t end[1] = {0x27};
    pad.handleSetFeature(end, sizeof end);
    ++sent;
    require(pad.answers == sent);
    require(pad.imageType() == -1);
    return 0;
}
