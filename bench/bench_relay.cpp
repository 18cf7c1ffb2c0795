// A GET report relayed through the real qxvchelper (PipeFrames in, the simulated pad, the
// reply out), side by side in one run with its floor: a bare libusb_control_transfer to the
// same pad plus a pipe echo of the same frames. Each runs back to back, after random pauses
// of 0-20 ms (how a remote host really talks to a pad), and while the pad streams pen
// reports at 200 Hz; the counters are the measured mean and 99th percentile. A last pair
// counts qxvchelper's wake-ups with the pad open, idle and while pen data streams.
// The program re-executes itself under the USB emulation's preload, which qxvchelper inherits.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HelperTestSupport.h"
#include "support/PenStream.h"
#include "support/SimPad.h"
#include "support/SimPreload.h"
#include "support/SimUsbBus.h"

namespace {

using channel_test::Bytes;
using channel_test::Clock;
using channel_test::HelperProcess;
using namespace std::chrono_literals;

constexpr std::uint8_t kStatusReport = 0x03;
constexpr auto kPenPeriod = 5ms;  // 200 Hz
constexpr unsigned kEndless = 1u << 30;

enum Mode : int { kBackToBack = 0, kPaused = 1, kStreaming = 2 };

simpad::SimPad* g_pad = nullptr;

struct Figures {
    double mean = 0;
    double p99 = 0;
};
std::map<std::string, std::map<int, Figures>> g_figures;

// Per-request latencies of one run, reported as counters and kept for the ratios.
class Latencies {
public:
    void add(Clock::duration d) { us_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    void report(benchmark::State& state, const std::string& name) {
        if (us_.empty()) {
            return;
        }
        std::vector<double> sorted = us_;
        std::sort(sorted.begin(), sorted.end());
        Figures f;
        f.mean = std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
        f.p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
        state.counters["mean_us"] = f.mean;
        state.counters["p99_us"] = f.p99;
        g_figures[name][static_cast<int>(state.range(0))] = f;
    }

private:
    std::vector<double> us_;
};

// What a run does around each timed request: nothing, a random pause, or pen data streaming.
class Traffic {
public:
    explicit Traffic(Mode mode) : mode_(mode) {
        if (mode == kStreaming) {
            stream_.emplace(*g_pad, kEndless, kPenPeriod);
        }
    }
    void beforeRequest() {
        if (mode_ == kPaused) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_(random_)));
        }
    }

private:
    Mode mode_;
    std::mt19937 random_{12345};
    std::uniform_int_distribution<int> pause_{0, 20000};
    std::optional<simpad::PenStream> stream_;
};

// qxvchelper with access started to the simulated pad; stopped and the pad given back at the end.
class Relay {
public:
    Relay() : helper_({"0", dir_.file("trace.log")}) {}
    ~Relay() {
        helper_.sendFrame(0x2a);
        helper_.waitExit(10s);
        bus->waitUnused(1, 11, 10s);
    }
    bool start() { return helper_.request({0, 1}) == Bytes{0, 1, 1}; }
    HelperProcess& helper() { return helper_; }

    static simpad::SimUsbBus* bus;

private:
    channel_test::TempDir dir_;
    HelperProcess helper_;
};
simpad::SimUsbBus* Relay::bus = nullptr;

void BM_RelayGetReport(benchmark::State& state) {
    Relay relay;
    if (!relay.start()) {
        state.SkipWithError("access not started");
        return;
    }
    Traffic traffic(static_cast<Mode>(state.range(0)));
    Latencies latencies;
    std::vector<Bytes> inputs;
    for (auto _ : state) {
        traffic.beforeRequest();
        const auto start = Clock::now();
        relay.helper().sendData({1, kStatusReport});
        const std::optional<Bytes> reply = relay.helper().readReply(inputs);
        const auto took = Clock::now() - start;
        if (!reply || reply->size() < 2 || (*reply)[1] != kStatusReport) {
            state.SkipWithError("no reply");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        latencies.add(took);
        inputs.clear();
    }
    latencies.report(state, "relay");
}

// The pipes of the relay without the relay: each request frame comes back as a reply frame
// of the relay's reply size, from a thread that stands where qxvchelper would.
class PipeEcho {
public:
    explicit PipeEcho(std::size_t replyPayload) : reply_(4 + replyPayload, 0) {
        reply_[1] = static_cast<std::uint8_t>(replyPayload);
        if (::pipe(toEcho_) != 0 || ::pipe(fromEcho_) != 0) {
            throw std::runtime_error("pipe failed");
        }
        thread_ = std::thread([this] {
            std::uint8_t request[6];
            while (readAll(toEcho_[0], request, sizeof request) && writeAll(fromEcho_[1], reply_.data(), reply_.size())) {
            }
        });
    }
    ~PipeEcho() {
        ::close(toEcho_[1]);
        thread_.join();
        ::close(toEcho_[0]);
        ::close(fromEcho_[0]);
        ::close(fromEcho_[1]);
    }
    bool roundTrip() {
        const std::uint8_t request[6] = {0, 2, 0, 0, 1, kStatusReport};
        std::vector<std::uint8_t> reply(reply_.size());
        return writeAll(toEcho_[1], request, sizeof request) && readAll(fromEcho_[0], reply.data(), reply.size());
    }

private:
    static bool readAll(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd, p, n);
            if (got <= 0) {
                return false;
            }
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    static bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t put = ::write(fd, p, n);
            if (put <= 0) {
                return false;
            }
            p += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    }

    std::vector<std::uint8_t> reply_;
    int toEcho_[2] = {-1, -1};
    int fromEcho_[2] = {-1, -1};
    std::thread thread_;
};

struct UsbCloser {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    ~UsbCloser() {
        if (handle != nullptr) {
            libusb_release_interface(handle, 0);
            libusb_close(handle);
        }
        if (context != nullptr) {
            libusb_exit(context);
        }
    }
};

void BM_BareTransferAndPipeEcho(benchmark::State& state) {
    UsbCloser usb;
    if (libusb_init(&usb.context) != 0) {
        state.SkipWithError("libusb_init failed");
        return;
    }
    usb.handle = libusb_open_device_with_vid_pid(usb.context, simpad::kPadVendorId, g_pad->profile().productId);
    if (usb.handle == nullptr || libusb_claim_interface(usb.handle, 0) != 0) {
        state.SkipWithError("cannot open the simulated pad");
        return;
    }
    std::uint8_t buffer[256];
    auto transfer = [&] {
        buffer[0] = kStatusReport;
        return libusb_control_transfer(usb.handle, 0xa1, 0x01, 0x0300 | kStatusReport, 0, buffer, sizeof buffer, 500);
    };
    const int replyLength = transfer();
    if (replyLength <= 0) {
        state.SkipWithError("control transfer failed");
        return;
    }
    PipeEcho echo(1 + static_cast<std::size_t>(replyLength));
    Traffic traffic(static_cast<Mode>(state.range(0)));
    Latencies latencies;
    for (auto _ : state) {
        traffic.beforeRequest();
        const auto start = Clock::now();
        const bool echoed = echo.roundTrip();
        const int rc = transfer();
        const auto took = Clock::now() - start;
        if (!echoed || rc <= 0) {
            state.SkipWithError("transfer or echo failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        latencies.add(took);
    }
    latencies.report(state, "floor");
}

// Context switches of every thread of a process so far: each is one wake-up or preemption.
unsigned long contextSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    unsigned long total = 0;
    while (dir) {
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            break;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stoul(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

// range(0): 0 idle with the pad open, 2 while the pad streams pen reports at 200 Hz (read
// off the pipe as the plug-in would).
void BM_RelayWakeups(benchmark::State& state) {
    Relay relay;
    if (!relay.start()) {
        state.SkipWithError("access not started");
        return;
    }
    Traffic traffic(static_cast<Mode>(state.range(0)));
    std::this_thread::sleep_for(200ms);  // past the start
    double perSecond = 0;
    for (auto _ : state) {
        const unsigned long before = contextSwitches(relay.helper().pid());
        const auto start = Clock::now();
        while (Clock::now() - start < 2s) {
            relay.helper().readData(std::chrono::duration_cast<std::chrono::milliseconds>(2s - (Clock::now() - start)));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        perSecond = static_cast<double>(contextSwitches(relay.helper().pid()) - before) / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["wakeups_per_s"] = perSecond;
}

}  // namespace

BENCHMARK(BM_RelayGetReport)->ArgName("mode")->Arg(kBackToBack)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTransferAndPipeEcho)->ArgName("mode")->Arg(kBackToBack)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayGetReport)->ArgName("mode")->Arg(kPaused)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTransferAndPipeEcho)->ArgName("mode")->Arg(kPaused)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayGetReport)->ArgName("mode")->Arg(kStreaming)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareTransferAndPipeEcho)->ArgName("mode")->Arg(kStreaming)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayWakeups)->ArgName("mode")->Arg(kBackToBack)->Arg(kStreaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!simpad::preloadOrReport(argc, argv)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The bus must exist before any libusb context (also qxvchelper's) and outlive them all.
    auto bus = std::make_unique<simpad::SimUsbBus>();
    auto pad = simpad::SimPad::create("STU-540");
    g_pad = pad.get();
    Relay::bus = bus.get();
    bus->addPad(pad);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const char* names[] = {"back to back", "after 0-20 ms pauses", "pen data at 200 Hz"};
    for (const auto& [mode, relay] : g_figures["relay"]) {
        const auto floor = g_figures["floor"].find(mode);
        if (floor == g_figures["floor"].end() || floor->second.mean <= 0 || floor->second.p99 <= 0) {
            continue;
        }
        std::printf("relay / (bare transfer + pipe echo), %s: mean %.2f, p99 %.2f\n", names[mode],
                    relay.mean / floor->second.mean, relay.p99 / floor->second.p99);
    }
    return 0;
}
