// The channel's status reply while the USB pad comes and goes: the opened flag follows the
// pad, through the real libusb on the emulated bus.
#include "channelaccess/Trace.h"
#include "channelaccess/VirtualChannelScribot.h"

#include "HelperTestSupport.h"
#include "RecordingChannel.h"
#include "support/SimPad.h"
#include "support/SimUsbBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using channel_test::Bytes;

namespace {

constexpr auto kDeadline = 5000ms;
constexpr auto kReopenDelay = std::chrono::milliseconds(Scribot::kReopenDelayMs);

// The pad object of the channel, with its open notices recorded; on its first open it pulls
// its pad out before the first interrupt read can end.
class UnpluggingPad : public ClientScribot {
public:
    UnpluggingPad(VirtualChannelScribot::Impl& owner, simpad::SimPad& pad) : ClientScribot(owner), pad_(pad) {}
    ~UnpluggingPad() override { shutdown(); }

    std::optional<bool> waitOpenState(std::size_t index, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return states_.size() > index; })) {
            return std::nullopt;
        }
        return states_[index];
    }

protected:
    void onOpenState(bool opened) override {
        if (opened && !unplugged_) {
            unplugged_ = true;
            pad_.unplug();
        }
        ClientScribot::onOpenState(opened);
        std::lock_guard<std::mutex> guard(mutex_);
        states_.push_back(opened);
        changed_.notify_all();
    }

private:
    simpad::SimPad& pad_;
    bool unplugged_ = false;  // read thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> states_;
};

// The status reply's opened flag; the channel answers control packets on the calling thread.
bool statusOpened(channel_test::RecordingChannel& channel) {
    channel.take();
    channel.chunk({0, 3});
    const std::vector<Bytes> sent = channel.take();
    return !sent.empty() && sent.back().size() == 17 && sent.back()[16] == 1;
}

}  // namespace

TEST(ChannelStatusUsb, OpenedFlagFollowsAnUnplugAtOnceAndAPadPluggedBackIn) {
    channel_test::TempDir dir;
    setTraceFile(dir.file("trace.log").c_str(), 5);
    simpad::SimUsbBus bus;
    auto first = simpad::SimPad::create("STU-540");
    bus.addPad(first);
    UnpluggingPad* pad = nullptr;
    {
        channel_test::RecordingChannel channel([&](VirtualChannelScribot::Impl& owner) {
            auto made = std::make_unique<UnpluggingPad>(owner, *first);
            pad = made.get();
            return made;
        });
        channel.chunk({0, 1});
        ASSERT_EQ(channel.take(), (std::vector<Bytes>{{0, 1, 1}}));
        ASSERT_NE(pad, nullptr);
        ASSERT_EQ(pad->waitOpenState(0, kDeadline), true);

        // Gone before its first read ended: not-opened at once, and looked for again at once,
        // not one reopen delay later.
        const auto lost = channel_test::Clock::now();
        ASSERT_EQ(pad->waitOpenState(1, kDeadline), false);
        EXPECT_FALSE(statusOpened(channel));
        ASSERT_EQ(pad->waitOpenState(2, kDeadline), false);
        EXPECT_LT(channel_test::Clock::now() - lost, kReopenDelay / 2);
        EXPECT_FALSE(statusOpened(channel));
        EXPECT_FALSE(bus.waitPresent(1, 11, 0ms));

        // Plugged back in: found at the next attempt.
        bus.addPad(simpad::SimPad::create("STU-430"), 1, 12);
        std::optional<bool> state;
        for (std::size_t i = 3; (state = pad->waitOpenState(i, kReopenDelay + kDeadline)) && !*state; ++i) {
        }
        ASSERT_EQ(state, true);
        EXPECT_TRUE(statusOpened(channel));
    }
    setTraceFile(nullptr, 0);
}
