// One GET report round trip to a simulated pad over the real libusb: through
// WUsbProtocol (with its input poller running, and resting) and as a bare
// libusb_control_transfer on the same pad, side by side in one run. The
// program re-executes itself under the USB emulation's preload.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "device/WUsbProtocol.h"
#include "support/SimPad.h"
#include "support/SimPreload.h"
#include "support/SimUsbBus.h"

namespace {

constexpr uint8_t StatusReport = 0x03;
constexpr uint16_t ProductId = 0xA8;

class CountingListener : public WProtocolListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        if (length == WUsbProtocol::FeatureBufferSize && data[0] == StatusReport)
            replies.fetch_add(1, std::memory_order_relaxed);
        return static_cast<int>(length);
    }
    int messageConfirmed(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    uint32_t getTimeout() override { return 200; }
    void getStatus() override {}
    void eventReceived(uint32_t) override {}

    std::atomic<uint64_t> replies{0};
};

// range(0): 1 with the input poller running (as in use), 0 with it suspended.
void BM_WUsbProtocolGetReport(benchmark::State& state) {
    CountingListener listener;
    WUsbProtocol link(0, "", &listener);
    link.start();
    if (!link.isOpen()) {
        state.SkipWithError("no simulated pad");
        return;
    }
    if (state.range(0) == 0 && link.setMode(0) != 0) {
        state.SkipWithError("poller did not suspend");
        return;
    }
    const uint8_t request[2] = {0x80, StatusReport};
    for (auto _ : state)
        link.sendMessage(request, sizeof request, WQXTransmitMessage::IsGetFeature);
    if (listener.replies.load() != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a reply went missing");
}
BENCHMARK(BM_WUsbProtocolGetReport)->ArgName("poller")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BareControlTransfer(benchmark::State& state) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        state.SkipWithError("libusb_init failed");
        return;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, WUsbProtocol::VendorId, ProductId);
    if (!handle || libusb_claim_interface(handle, 0) != 0) {
        state.SkipWithError("cannot open the simulated pad");
        if (handle)
            libusb_close(handle);
        libusb_exit(context);
        return;
    }
    uint8_t buffer[WUsbProtocol::FeatureBufferSize] = {StatusReport};
    for (auto _ : state) {
        buffer[0] = StatusReport;
        int rc = libusb_control_transfer(handle, 0xA1, 0x01, 0x0300 | StatusReport, 0, buffer, sizeof buffer, 500);
        if (rc <= 0) {
            state.SkipWithError("control transfer failed");
            break;
        }
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
}
BENCHMARK(BM_BareControlTransfer)->Unit(benchmark::kMicrosecond);

// Prints as usual and remembers each benchmark's real time per iteration
// (the median when repetitions are asked for), for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration && medians.count(run.run_name.str()) == 0)
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians.insert(run.run_name.str());
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    if (!simpad::preloadOrReport(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The bus must exist before any libusb context and outlive them all.
    auto bus = std::make_unique<simpad::SimUsbBus>();
    simpad::UsbPadOptions options;
    options.productId = ProductId;
    bus->addPad(simpad::SimPad::create("STU-540"), options);

    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double bare = reporter.times["BM_BareControlTransfer"];
    for (const char* name : {"BM_WUsbProtocolGetReport/poller:1", "BM_WUsbProtocolGetReport/poller:0"}) {
        auto it = reporter.times.find(name);
        if (it != reporter.times.end() && bare > 0)
            std::printf("%s / BM_BareControlTransfer = %.2f\n", name, it->second / bare);
    }
    return 0;
}
