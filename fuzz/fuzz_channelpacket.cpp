// Arbitrary channel chunks from the host through reassembly and dispatch, with a stand-in
// pad (no USB at all). Input: one flag byte (bit 0: the pad offers bulk), then chunks, each
// a 16-bit little-endian length and that many bytes. Whatever arrives, every packet to the
// host must be one of the forms the host knows, and nothing may reach the pad that does not
// fit its reports.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "channelaccess/ChannelPacket.h"
#include "channelaccess/Scribot.h"
#include "channelaccess/VirtualChannelScribot.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::require;
using fuzzsupport::takeBulk;

class StandInPad : public ClientScribot {
public:
    StandInPad(VirtualChannelScribot::Impl& owner, bool bulk) : ClientScribot(owner), bulk_(bulk) {}

    void startReadThread() override { onOpenState(true); }
    bool isBulkSupported() const override { return bulk_; }

    bool sendCmd(int kind, std::uint8_t* buffer, std::size_t& length) override {
        require(length <= kReportSize);
        if (kind == eCmdGet) {
            // Answers with a report of a length that depends on its id, up to the buffer.
            const std::size_t n = std::min<std::size_t>(length, buffer[0] % 40);
            for (std::size_t i = 1; i < n; ++i) {
                buffer[i] = static_cast<std::uint8_t>(i * 7);
            }
            length = n;
            return buffer[0] != 0x55;
        }
        return length == 0 || buffer[0] != 0x66;
    }

    bool sendBulk(const std::uint8_t* data, std::size_t length) override {
        return takeBulk(data, length, kMaxCollected);
    }

private:
    const bool bulk_;
};

class Channel : public VirtualChannelScribot {
public:
    explicit Channel(bool bulk)
        : VirtualChannelScribot([bulk](Impl& owner) { return std::make_unique<StandInPad>(owner, bulk); }) {}
    ~Channel() override { close(); }

    bool send(const std::uint8_t* data, std::size_t length) override {
        require(length >= 1);
        switch (data[0]) {
        case ePacketControl:
            require(length == 3 || (length == 17 && data[1] == eControlStatus));
            break;
        case ePacketGetFeature:
            // A pad's empty answer is passed on as the bare type.
            require(length <= 1 + Scribot::kReportSize);
            break;
        case ePacketSetFeature:
            require(length == 3 && data[2] <= 1);
            break;
        default:
            require(false);
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    Channel channel((data[0] & 1) != 0);
    fuzzsupport::forEachChunk(data, size, 1,
                              [&](const std::uint8_t* chunk, std::size_t n) { channel.received(chunk, n); });
    return 0;
}
