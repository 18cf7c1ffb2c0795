// One GET report round trip to a simulated pad over the real libusb: through
// WUsbProtocol with its input poller running, beside a bare
// libusb_control_transfer (the floor) from a libusb context of its own to a
// twin pad on the same emulated bus (usbfs lets one client only use a pad's
// interface 0, and the link holds its pad's). Every iteration sends one
// request each way, in random order, each timed on its own, so link and floor
// meet the same moments of the machine. The pairs go back to back, each
// request after its own random 0-20 ms pause (as programs talk to a pad; the
// pause is not timed), and while the link's pad streams pen reports at 200 Hz
// (each must reach the link once and in order); once more back to back with
// the link's poller suspended, for reference. The counters are the mean and
// the 99th percentile of each side and their link / floor ratios. The program
// re-executes itself under the USB emulation's preload.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BareUsbPad.h"
#include "PairedRequests.h"
#include "device/WUsbProtocol.h"
#include "support/PenStream.h"
#include "support/SimPad.h"
#include "support/SimPreload.h"
#include "support/SimUsbBus.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t StatusReport = 0x03;
constexpr uint16_t ProductId = 0xA8;
constexpr auto PenInterval = std::chrono::milliseconds(5);  // 200 Hz
constexpr int MaxPauseUs = 20000;
// Where the link's pad and the floor's twin sit on the emulated bus.
constexpr uint8_t LinkPadBus = 1, LinkPadAddress = 11;
constexpr uint8_t BarePadBus = 1, BarePadAddress = 12;

enum class Pattern { BackToBack, Paused, Streaming };

// The pad every benchmark talks to; set up in main.
std::shared_ptr<simpad::SimPad> g_pad;

// Counts GET replies, and checks that the streamed pen reports arrive each
// once and in order.
class CountingListener : public WProtocolListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        if (length == WUsbProtocol::FeatureBufferSize && data[0] == StatusReport) {
            replies.fetch_add(1, std::memory_order_relaxed);
        } else if (length > 0 && data[0] != StatusReport) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The link passes a 0x34 report on as the pad padded it.
            const simpad::Bytes want = simpad::PenStream::report(static_cast<uint16_t>(pens_));
            if (length < want.size() || !std::equal(want.begin(), want.end(), data))
                outOfOrder_ = true;
            ++pens_;
            changed_.notify_all();
        }
        return static_cast<int>(length);
    }
    int messageConfirmed(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    uint32_t getTimeout() override { return 200; }
    void getStatus() override {}
    void eventReceived(uint32_t) override {}

    // True once exactly `count` pen reports have arrived, all in order.
    bool waitPens(uint32_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return pens_ >= count; });
        return pens_ == count && !outOfOrder_;
    }

    std::atomic<uint64_t> replies{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t pens_ = 0;
    bool outOfOrder_ = false;
};

// The link against a bare request, paired (PairedRequests.h). poller false:
// the link's input poller suspended, for reference.
void BM_Roundtrip(benchmark::State& state, Pattern pattern, bool poller) {
    CountingListener listener;
    WUsbProtocol link(0, simpad::SimUsbBus::deviceName(LinkPadBus, LinkPadAddress), &listener);
    link.start();
    if (!link.isOpen()) {
        state.SkipWithError("no simulated pad");
        return;
    }
    if (!poller && link.setMode(0) != 0) {
        state.SkipWithError("poller did not suspend");
        return;
    }
    BareUsbPad bare(BarePadBus, BarePadAddress);
    if (!bare.error().empty()) {
        state.SkipWithError(bare.error().c_str());
        return;
    }

    const uint8_t message[2] = {0x80, StatusReport};
    uint64_t asked = 0;
    auto viaLink = [&] {
        ++asked;
        link.sendMessage(message, sizeof message, WQXTransmitMessage::IsGetFeature);
        return listener.replies.load() == asked;
    };

    std::optional<simpad::PenStream> stream;
    if (pattern == Pattern::Streaming)
        stream.emplace(*g_pad, simpad::PenStream::kUntilStopped, PenInterval);
    paired::Side linkSide{"link", viaLink, "request through the link failed"};
    paired::Side bareSide{"bare", [&] { return bare.getFeature(StatusReport, WUsbProtocol::FeatureBufferSize) > 0; },
                          "bare request failed"};
    paired::run(state, pattern == Pattern::Paused ? MaxPauseUs : 0, linkSide, bareSide);
    if (stream && !listener.waitPens(stream->stop()))
        state.SkipWithError("a pen report went missing, twice or out of order");
    paired::report(state, linkSide, bareSide);
}

struct Case {
    const char* name;
    Pattern pattern;
    bool poller;
    int iterations;
};
// The paused case waits 10 ms per request on average, 20 ms per iteration.
const Case Cases[] = {
    {"back_to_back", Pattern::BackToBack, true, 4000},
    {"paused", Pattern::Paused, true, 2000},
    {"streaming", Pattern::Streaming, true, 4000},
    {"back_to_back_poller_suspended", Pattern::BackToBack, false, 4000},
};

}  // namespace

int main(int argc, char** argv) {
    if (!simpad::preloadOrReport(argc, argv))
        return 1;
    for (const Case& c : Cases)
        benchmark::RegisterBenchmark((std::string("BM_Roundtrip/") + c.name).c_str(), BM_Roundtrip, c.pattern,
                                     c.poller)
            ->UseManualTime()
            ->Iterations(c.iterations)
            ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The bus must exist before any libusb context and outlive them all.
    auto bus = std::make_unique<simpad::SimUsbBus>();
    simpad::UsbPadOptions options;
    options.productId = ProductId;
    options.bus = LinkPadBus;
    options.address = LinkPadAddress;
    g_pad = simpad::SimPad::create("STU-540");
    bus->addPad(g_pad, options);
    options.bus = BarePadBus;
    options.address = BarePadAddress;
    bus->addPad(simpad::SimPad::create("STU-540"), options);

    paired::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Case& c : Cases) {
        const std::string name = std::string("BM_Roundtrip/") + c.name;
        auto f = [&](const char* counter) { return reporter.counter(name, counter); };
        if (f("mean_ratio") && f("p99_ratio"))
            std::printf("%-29s link mean %7.1f us p99 %7.1f us, bare mean %7.1f us p99 %7.1f us;"
                        " link / bare: mean %.2f (target 1.15), p99 %.2f (target 2)\n",
                        c.name, *f("link_mean_us"), *f("link_p99_us"), *f("bare_mean_us"), *f("bare_p99_us"),
                        *f("mean_ratio"), *f("p99_ratio"));
    }
    return 0;
}
