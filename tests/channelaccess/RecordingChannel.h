// The channel packet server with the host's side recorded: every packet it sends is kept.
#pragma once

#include "channelaccess/VirtualChannelScribot.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace channel_test {

class RecordingChannel : public VirtualChannelScribot {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The factory is passed to VirtualChannelScribot unchanged.
    explicit RecordingChannel(PadFactory factory) : VirtualChannelScribot(std::move(factory)) {}
    // close() runs here, while mutex_ and sent_ still exist, so any send made during closing is
    // still recorded.
    ~RecordingChannel() override { close(); }

    // Every packet is copied and reported as sent; this channel never fails a send.
    bool send(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sent_.emplace_back(data, data + length);
        return true;
    }
    std::vector<Bytes> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Swaps the list out under the lock, so each packet is returned by exactly one take().
        return std::exchange(sent_, {});
    }
    // Feeds bytes into the base class's received(), as if they had arrived from the host.
    void chunk(const Bytes& data) { received(data.data(), data.size()); }

private:
    std::mutex mutex_;
    std::vector<Bytes> sent_;
};

}  // namespace channel_test
