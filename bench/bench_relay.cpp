// A GET report relayed through the real qxvchelper (PipeFrames in, the simulated pad, the
// reply out) beside its floor: a bare libusb_control_transfer to a twin pad on the same bus
// plus a pipe echo of the same frames. Every iteration sends one request each way, in random
// order, each timed on its own, so relay and floor meet the same moments of the machine. The
// pairs go back to back, each request after its own random 0-20 ms pause (how a remote host
// really talks to a pad; the pause is not timed), and while the relay's pad streams pen
// reports at 200 Hz. The counters are the mean and 99th percentile of each side and their
// relay / floor ratios. A last pair counts qxvchelper's wake-ups with the pad open, idle and
// while pen data streams. The program re-executes itself under the USB emulation's preload,
// which qxvchelper inherits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BareUsbPad.h"
#include "PairedRequests.h"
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
constexpr int kMaxPauseUs = 20000;
// The relay's pad and the floor's twin; the twin's vendor id keeps qxvchelper off it.
constexpr std::uint8_t kRelayPadBus = 1, kRelayPadAddress = 11;
constexpr std::uint8_t kFloorPadBus = 1, kFloorPadAddress = 12;
constexpr std::uint16_t kFloorPadVendorId = 0x1234;

enum class Pattern { BackToBack, Paused, Streaming };

simpad::SimPad* g_pad = nullptr;
simpad::SimUsbBus* g_bus = nullptr;

// qxvchelper with access started to the simulated pad; stopped and the pad given back at the end.
class Relay {
public:
    Relay() : helper_({"0", dir_.file("trace.log")}) {}
    ~Relay() {
        helper_.sendFrame(0x2a);
        helper_.waitExit(10s);
        g_bus->waitUnused(kRelayPadBus, kRelayPadAddress, 10s);
    }
    bool start() { return helper_.request({0, 1}) == Bytes{0, 1, 1}; }
    HelperProcess& helper() { return helper_; }

private:
    channel_test::TempDir dir_;
    HelperProcess helper_;
};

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

// The relay against its floor, paired (PairedRequests.h).
void BM_RelayAndFloor(benchmark::State& state, Pattern pattern) {
    Relay relay;
    if (!relay.start()) {
        state.SkipWithError("access not started");
        return;
    }
    BareUsbPad bare(kFloorPadBus, kFloorPadAddress);
    if (!bare.error().empty()) {
        state.SkipWithError(bare.error().c_str());
        return;
    }
    const int replyLength = bare.getFeature(kStatusReport, 256);
    if (replyLength <= 0) {
        state.SkipWithError("control transfer failed");
        return;
    }
    PipeEcho echo(1 + static_cast<std::size_t>(replyLength));

    std::vector<Bytes> inputs;
    auto viaRelay = [&] {
        relay.helper().sendData({1, kStatusReport});
        const std::optional<Bytes> reply = relay.helper().readReply(inputs);
        inputs.clear();
        return reply && reply->size() >= 2 && (*reply)[1] == kStatusReport;
    };
    auto floor = [&] { return echo.roundTrip() && bare.getFeature(kStatusReport, 256) > 0; };

    std::optional<simpad::PenStream> stream;
    if (pattern == Pattern::Streaming)
        stream.emplace(*g_pad, simpad::PenStream::kUntilStopped, kPenPeriod);
    paired::Side relaySide{"relay", viaRelay, "no reply through the relay"};
    paired::Side floorSide{"floor", floor, "transfer or echo failed"};
    paired::run(state, pattern == Pattern::Paused ? kMaxPauseUs : 0, relaySide, floorSide);
    paired::report(state, relaySide, floorSide);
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
    std::optional<simpad::PenStream> stream;
    if (state.range(0) != 0)
        stream.emplace(*g_pad, simpad::PenStream::kUntilStopped, kPenPeriod);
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

struct Case {
    const char* name;
    Pattern pattern;
    int iterations;
};
// The paused case waits 10 ms per request on average, 20 ms per iteration.
const Case kCases[] = {
    {"back_to_back", Pattern::BackToBack, 1000},
    {"paused", Pattern::Paused, 500},
    {"streaming", Pattern::Streaming, 1000},
};

}  // namespace

BENCHMARK(BM_RelayWakeups)->ArgName("mode")->Arg(0)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (!simpad::preloadOrReport(argc, argv)) {
        return 1;
    }
    for (const Case& c : kCases)
        benchmark::RegisterBenchmark((std::string("BM_RelayAndFloor/") + c.name).c_str(), BM_RelayAndFloor, c.pattern)
            ->UseManualTime()
            ->Iterations(c.iterations)
            ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The bus must exist before any libusb context (also qxvchelper's) and outlive them all.
    auto bus = std::make_unique<simpad::SimUsbBus>();
    auto pad = simpad::SimPad::create("STU-540");
    g_pad = pad.get();
    g_bus = bus.get();
    simpad::UsbPadOptions options;
    options.bus = kRelayPadBus;
    options.address = kRelayPadAddress;
    bus->addPad(pad, options);
    options.bus = kFloorPadBus;
    options.address = kFloorPadAddress;
    options.vendorId = kFloorPadVendorId;
    bus->addPad(simpad::SimPad::create("STU-540"), options);

    paired::SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Case& c : kCases) {
        const std::string name = std::string("BM_RelayAndFloor/") + c.name;
        auto f = [&](const char* counter) { return reporter.counter(name, counter); };
        if (f("mean_ratio") && f("p99_ratio"))
            std::printf("%-13s relay mean %7.1f us p99 %7.1f us, floor mean %7.1f us p99 %7.1f us;"
                        " relay / (bare transfer + pipe echo): mean %.2f, p99 %.2f (target 2)\n",
                        c.name, *f("relay_mean_us"), *f("relay_p99_us"), *f("floor_mean_us"), *f("floor_p99_us"),
                        *f("mean_ratio"), *f("p99_ratio"));
    }
    return 0;
}
