// Pen data at the highest rate loopback carries, read through the TCP link as
// the device reads it: a WTcpProtocol connected to the simulated pad's TCP
// front, which writes a burst of pen reports (id 0x34, 11 bytes, numbered) as
// fast as the socket takes them. Each report must reach the listener once,
// whole and in order. Beside it, the floor: the same burst read by a bare
// socket that only counts bytes, so that the link's share of the time shows
// whatever the machine is doing. Counters: reports per second.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "device/WTcpProtocol.h"
#include "support/PenStream.h"
#include "support/SimPad.h"
#include "support/SimTcpPad.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBurst = 100000;
constexpr uint32_t kReportLength = 11;
constexpr auto kDeadline = std::chrono::seconds(30);

simpad::Bytes burst() {
    simpad::Bytes bytes;
    bytes.reserve(static_cast<size_t>(kBurst) * kReportLength);
    for (unsigned i = 0; i < kBurst; ++i) {
        const simpad::Bytes r = simpad::PenStream::report(static_cast<uint16_t>(i));
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    return bytes;
}

// Counts the pen reports and checks that each comes whole, once and in order
// (the report's sequence number is its index).
class PenCounter : public WProtocolListener {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        const uint16_t sequence = static_cast<uint16_t>(data[length - 2] << 8 | data[length - 1]);
        const unsigned seen = m_seen.load(std::memory_order_relaxed);
        if (length != kReportLength || data[0] != 0x34 || sequence != static_cast<uint16_t>(seen % kBurst))
            m_broken.store(true);
        m_seen.store(seen + 1, std::memory_order_release);
        if ((seen + 1) % kBurst == 0) {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_done.notify_all();
        }
        return static_cast<int>(length);
    }
    int messageConfirmed(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    uint32_t getTimeout() override { return 200; }
    void getStatus() override {}
    void eventReceived(uint32_t) override {}

    bool waitFor(unsigned count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, kDeadline, [&] { return m_seen.load(std::memory_order_acquire) >= count; });
    }
    bool broken() const { return m_broken.load(); }

private:
    std::atomic<unsigned> m_seen{0};
    std::atomic<bool> m_broken{false};
    std::mutex m_mutex;
    std::condition_variable m_done;
};

void BM_TcpLinkPenStream(benchmark::State& state) {
    const simpad::Bytes bytes = burst();
    auto pad = simpad::SimPad::create("STU-540");
    simpad::SimTcpPad server(pad);
    PenCounter counter;
    WTcpProtocol link(server.address(), 2000, &counter);
    link.start();
    if (!link.isOpen() || !server.waitConnections(1, kDeadline)) {
        state.SkipWithError("no connection to the simulated pad");
        return;
    }
    unsigned expected = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        server.sendRaw(bytes);
        expected += kBurst;
        if (!counter.waitFor(expected) || counter.broken()) {
            state.SkipWithError("pen reports lost, cut or out of order");
            return;
        }
        const double took = std::chrono::duration<double>(Clock::now() - begin).count();
        seconds += took;
        state.SetIterationTime(took);
    }
    // Over the timed bursts only (a rate counter would divide by the main thread's CPU time).
    state.counters["reports_per_s"] = seconds > 0 ? expected / seconds : 0;
}
BENCHMARK(BM_TcpLinkPenStream)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: a bare socket that reads the same burst in 1024-byte reads, as the link's worker
// does, and only counts bytes.
void BM_BareSocketPenStream(benchmark::State& state) {
    const simpad::Bytes bytes = burst();
    auto pad = simpad::SimPad::create("STU-540");
    simpad::SimTcpPad server(pad);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        !server.waitConnections(1, kDeadline)) {
        if (fd >= 0)
            ::close(fd);
        state.SkipWithError("no connection to the simulated pad");
        return;
    }
    uint8_t buffer[1024];
    double seconds = 0;
    for (auto _ : state) {
        const auto begin = Clock::now();
        server.sendRaw(bytes);
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != bytes.size()) {
            state.SkipWithError("the burst did not arrive");
            break;
        }
        const double took = std::chrono::duration<double>(Clock::now() - begin).count();
        seconds += took;
        state.SetIterationTime(took);
    }
    ::close(fd);
    state.counters["reports_per_s"] = seconds > 0 ? static_cast<double>(state.iterations()) * kBurst / seconds : 0;
}
BENCHMARK(BM_BareSocketPenStream)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
