// How long ScribotInit takes to find and initialise a simulated pad over the real libusb.
//
//   BM_FindPad/<model>        the search itself (one WQXDevice: open, initialise, state,
//                             model name, release) in this process, under the emulation
//   BM_ScribotInitDefault     the built program, "ScribotInit -t 1 default", started by the
//                             launcher that owns a bus with one STU-540
//   BM_LauncherAlone          the launcher with the same bus running /bin/true: what the
//                             previous line spends outside ScribotInit
//
// The counters split each figure: settle_ms is the pause the USB link prescribes after it
// opened (WUsbProtocol::SettleMs), rest_ms everything else.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "device/WUsbProtocol.h"
#include "initialiser/Context.h"
#include "initialiser/Host.h"
#include "initialiser/PadDevice.h"
#include "initialiser/PadSearch.h"
#include "support/SimPad.h"
#include "support/SimPreload.h"
#include "support/SimUsbBus.h"

extern char** environ;

namespace {

const char* const Models[] = {"STU-300", "STU-430", "STU-500", "STU-520", "STU-530", "STU-540"};

// The real host, but silent.
class QuietHost : public scribotinit::SystemHost {
public:
    void vsystemLog(int, const char*, va_list) override {}
    void vprintOut(const char*, va_list) override {}
    void flushOut() override {}
    void vprintErr(const char*, va_list) override {}
};

void reportSplit(benchmark::State& state, double totalMs) {
    const double perIteration = state.iterations() ? totalMs / static_cast<double>(state.iterations()) : 0;
    state.counters["settle_ms"] = WUsbProtocol::SettleMs;
    state.counters["rest_ms"] = perIteration - WUsbProtocol::SettleMs;
}

// The pads sit at 1:11 onwards, one per model, in the order of Models.
void BM_FindPad(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    state.SetLabel(Models[index]);
    QuietHost host;
    scribotinit::Context context(host);
    context.settings().tries = 1;
    scribotinit::PadSearch search(context, scribotinit::openPadDevice);
    const std::string path = scribotinit::usbDevicePath(1, 11 + index);
    double totalMs = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const bool found = search.findPad(path.c_str(), 0);
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (!found) {
            state.SkipWithError("the simulated pad was not found");
            return;
        }
    }
    reportSplit(state, totalMs);
}
BENCHMARK(BM_FindPad)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(SCRIBOTINIT_PATH) && defined(SIMPAD_RUN_PATH)

// The child must not inherit this process's emulation: the launcher builds its own.
std::vector<std::string> cleanEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("UMOCKDEV_", 0) == 0 || entry.rfind("SIMPAD_", 0) == 0)
            continue;
        env.push_back(entry);
    }
    return env;
}

// Runs argv with its output discarded; its exit status, or -1.
int runQuietly(std::vector<std::string> argv) {
    std::vector<std::string> env = cleanEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ScribotInitDefault(benchmark::State& state) {
    double totalMs = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const int status = runQuietly({SIMPAD_RUN_PATH, "--pad", "540", "--", SCRIBOTINIT_PATH, "-t", "1", "default"});
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        if (status != 0) {
            state.SkipWithError("ScribotInit did not find the simulated pad");
            return;
        }
    }
    reportSplit(state, totalMs);
}
BENCHMARK(BM_ScribotInitDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LauncherAlone(benchmark::State& state) {
    for (auto _ : state) {
        if (runQuietly({SIMPAD_RUN_PATH, "--pad", "540", "--", "/bin/true"}) != 0) {
            state.SkipWithError("the launcher failed");
            return;
        }
    }
}
BENCHMARK(BM_LauncherAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

#endif

}  // namespace

int main(int argc, char** argv) {
    if (!simpad::preloadOrReport(argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The bus must exist before any libusb context and outlive them all.
    auto bus = std::make_unique<simpad::SimUsbBus>();
    for (int i = 0; i < 6; ++i)
        bus->addPad(simpad::SimPad::create(Models[i]), 1, static_cast<std::uint8_t>(11 + i));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
