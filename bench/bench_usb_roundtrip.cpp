// One GET report round trip to a simulated pad over the real libusb: through
// WUsbProtocol with its input poller running, and as a bare
// libusb_control_transfer on the same pad (the floor), side by side in one
// run. Each is measured back to back, one request after a random 0-20 ms
// pause (as programs talk to a pad), and while the pad streams pen reports at
// 200 Hz; the mean and the 99th percentile of the requests are counters. The
// program re-executes itself under the USB emulation's preload.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/WUsbProtocol.h"
#include "support/SimPad.h"
#include "support/SimPreload.h"
#include "support/SimUsbBus.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t StatusReport = 0x03;
constexpr uint8_t PenReport = 0x30;
constexpr uint16_t ProductId = 0xA8;
constexpr auto PenInterval = std::chrono::milliseconds(5);  // 200 Hz
constexpr int MaxPauseUs = 20000;

enum class Pattern { BackToBack, Paused, Streaming };

// The pad every benchmark talks to; set up in main.
std::shared_ptr<simpad::SimPad> g_pad;

// Counts GET replies, and checks that the streamed pen reports (numbered in
// their time stamp) arrive each once and in order.
class CountingListener : public WProtocolListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        if (length == WUsbProtocol::FeatureBufferSize && data[0] == StatusReport) {
            replies.fetch_add(1, std::memory_order_relaxed);
        } else if (length >= 9 && data[0] == PenReport) {
            const uint16_t number = static_cast<uint16_t>((data[7] << 8) | data[8]);
            std::lock_guard<std::mutex> lock(mutex_);
            if (number != static_cast<uint16_t>(pens_))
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

// Pushes numbered pen reports into the pad at 200 Hz until stopped.
class PenStream {
public:
    explicit PenStream(simpad::SimPad& pad) : pad_(pad), thread_([this] { run(); }) {}
    ~PenStream() { stop(); }
    PenStream(const PenStream&) = delete;
    PenStream& operator=(const PenStream&) = delete;

    // Ends the stream; returns how many reports went out.
    uint32_t stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return pushed_;
    }

private:
    void run() {
        Clock::time_point next = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            simpad::PenSample sample;
            sample.timestamp = static_cast<uint16_t>(pushed_);
            pad_.pushPen(PenReport, sample);
            ++pushed_;
            next += PenInterval;
            wake_.wait_until(lock, next, [this] { return stopping_; });
        }
    }

    simpad::SimPad& pad_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    uint32_t pushed_ = 0;    // written by the stream's thread until it is joined
    std::thread thread_;
};

// Times each request of the pattern on its own (a pause is not counted) and
// reports their mean and 99th percentile. `request` returns false on failure.
// While streaming, `streamed` is told how many pen reports went out.
void measure(benchmark::State& state, Pattern pattern, const std::function<bool()>& request,
             const std::function<void(benchmark::State&, uint32_t)>& streamed) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseUs(0, MaxPauseUs);
    std::optional<PenStream> stream;
    if (pattern == Pattern::Streaming)
        stream.emplace(*g_pad);
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        if (pattern == Pattern::Paused)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        const Clock::time_point start = Clock::now();
        const bool ok = request();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
        state.SetIterationTime(seconds);
        latencies.push_back(seconds * 1e6);
    }
    if (stream)
        streamed(state, stream->stop());
    if (latencies.empty())
        return;
    double sum = 0;
    for (double l : latencies)
        sum += l;
    std::sort(latencies.begin(), latencies.end());
    const size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(latencies.size()))) - 1;
    state.counters["mean_us"] = sum / static_cast<double>(latencies.size());
    state.counters["p99_us"] = latencies[p99];
}

// poller false: the link's input poller suspended, for reference.
void BM_Link(benchmark::State& state, Pattern pattern, bool poller) {
    CountingListener listener;
    WUsbProtocol link(0, "", &listener);
    link.start();
    if (!link.isOpen()) {
        state.SkipWithError("no simulated pad");
        return;
    }
    if (!poller && link.setMode(0) != 0) {
        state.SkipWithError("poller did not suspend");
        return;
    }
    const uint8_t request[2] = {0x80, StatusReport};
    uint64_t asked = 0;
    measure(
        state, pattern,
        [&] {
            ++asked;
            link.sendMessage(request, sizeof request, WQXTransmitMessage::IsGetFeature);
            return listener.replies.load() == asked;
        },
        [&listener](benchmark::State& s, uint32_t pushed) {
            if (!listener.waitPens(pushed))
                s.SkipWithError("a pen report went missing, twice or out of order");
        });
}

void BM_Bare(benchmark::State& state, Pattern pattern) {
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
    measure(
        state, pattern,
        [&] {
            buffer[0] = StatusReport;
            return libusb_control_transfer(handle, 0xA1, 0x01, 0x0300 | StatusReport, 0, buffer, sizeof buffer,
                                           500) > 0;
        },
        // Nobody read the stream here: leave the pad empty for the next run.
        [](benchmark::State&, uint32_t) {
            while (g_pad->takeInput()) {
            }
        });
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
}

struct Case {
    const char* name;
    Pattern pattern;
    int iterations;
};
// The paused case waits 10 ms per request on average.
const Case Cases[] = {
    {"back_to_back", Pattern::BackToBack, 4000},
    {"paused", Pattern::Paused, 2000},
    {"streaming", Pattern::Streaming, 4000},
};

// Prints as usual and remembers each benchmark's counters (the median when
// repetitions are asked for), for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && medians.count(name) == 0)
                keep(name, run);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[name] = true;
                keep(name, run);
            }
        }
    }

    // {mean, p99} in microseconds, when the benchmark ran.
    std::optional<std::pair<double, double>> figures(const std::string& name) const {
        auto it = counters.find(name);
        if (it == counters.end())
            return std::nullopt;
        return it->second;
    }

private:
    void keep(const std::string& name, const Run& run) {
        auto mean = run.counters.find("mean_us");
        auto p99 = run.counters.find("p99_us");
        if (mean != run.counters.end() && p99 != run.counters.end())
            counters[name] = {mean->second.value, p99->second.value};
    }

    std::map<std::string, std::pair<double, double>> counters;
    std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
    if (!simpad::preloadOrReport(argc, argv))
        return 1;
    for (const Case& c : Cases) {
        benchmark::RegisterBenchmark((std::string("BM_Link/") + c.name).c_str(), BM_Link, c.pattern, true)
            ->UseManualTime()
            ->Iterations(c.iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_Bare/") + c.name).c_str(), BM_Bare, c.pattern)
            ->UseManualTime()
            ->Iterations(c.iterations)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("BM_Link/back_to_back_poller_suspended", BM_Link, Pattern::BackToBack, false)
        ->UseManualTime()
        ->Iterations(Cases[0].iterations)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The bus must exist before any libusb context and outlive them all.
    auto bus = std::make_unique<simpad::SimUsbBus>();
    simpad::UsbPadOptions options;
    options.productId = ProductId;
    g_pad = simpad::SimPad::create("STU-540");
    bus->addPad(g_pad, options);

    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Case& c : Cases) {
        auto link = reporter.figures(std::string("BM_Link/") + c.name);
        auto bare = reporter.figures(std::string("BM_Bare/") + c.name);
        if (link && bare && bare->first > 0 && bare->second > 0)
            std::printf("%-13s link / bare: mean %.2f (target 1.15), p99 %.2f (target 2)\n", c.name,
                        link->first / bare->first, link->second / bare->second);
    }
    return 0;
}
