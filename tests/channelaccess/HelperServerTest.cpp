// qxvchelper's server and ping thread torn down as its main does it, with their threads
// still at work: nothing hangs, nothing is left running, and the pad's last report still
// reaches the plug-in because pad access ends before the pipe closes.
#include "channelaccess/ChannelPacket.h"
#include "channelaccess/HelperMain.h"
#include "channelaccess/Trace.h"

#include "PipeTestSupport.h"
#include "../support/ThreadList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace pipetest;
using namespace std::chrono_literals;

constexpr std::uint8_t kStreamed = 0x10;
constexpr std::uint8_t kLast = 0x11;

// A pad whose read thread streams numbered input reports until the pad is destroyed, and
// hands over one last report on its way out, as a pad's thread may while access ends.
class StreamingPad : public ClientScribot {
public:
    explicit StreamingPad(VirtualChannelScribot::Impl& owner) : ClientScribot(owner) {}
    ~StreamingPad() override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void startReadThread() override {
        onOpenState(true);
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(mutex_);
            for (std::uint8_t n = 0; !stopping_; ++n) {
                hold.unlock();
                const std::uint8_t report[] = {kStreamed, n};
                onInputReport(report, sizeof report);
                hold.lock();
                wake_.wait_for(hold, 1ms, [this] { return stopping_; });
            }
            hold.unlock();
            const std::uint8_t last[] = {kLast};
            onInputReport(last, sizeof last);
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

bool isReport(const Frame& f, std::uint8_t id) {
    return f.command == ePipeData && f.payload.size() >= 2 && f.payload[0] == ePacketInputReport &&
           f.payload[1] == id;
}

class HelperTeardown : public ::testing::Test {
protected:
    void SetUp() override { setTraceFile(dir.file("trace.log").c_str(), kTraceEvent); }
    void TearDown() override { setTraceFile(nullptr, 0); }
    TempDir dir;
};

TEST_F(HelperTeardown, ServerGoesWithItsThreadsBusyAndThePadsLastReportGetsOut) {
    traceEvent("teardown test");  // the trace file is open from here on
    // A sanitizer runtime starts a thread of its own with the first thread: counted in both.
    std::thread([] {}).join();
    const std::set<pid_t> threadsBefore = threadlist::threadIds();
    std::vector<int> fdsBefore = openFds();
    {
        PipeFds toHelper;
        PipeFds fromHelper;
        RecordingPipe plugin("Plugin");
        plugin.open(fromHelper.read, toHelper.write, false);
        quorb::CountingSemaphore stop;
        auto server = std::make_unique<HelperServer>(
            stop, [](VirtualChannelScribot::Impl& owner) { return std::make_unique<StreamingPad>(owner); });
        server->pipe.open(toHelper.releaseRead(), fromHelper.releaseWrite(), true);

        const Bytes startAccess{ePacketControl, eControlStartAccess};
        ASSERT_TRUE(plugin.send(ePipeData, startAccess.data(), startAccess.size()));
        // The host keeps asking for the status while the server goes, so the pipe reader is
        // busy too; it stops when the server's end is closed.
        std::atomic<bool> hostDone{false};
        std::thread host([&] {
            const Bytes status{ePacketControl, eControlStatus};
            while (!hostDone.load() && plugin.send(ePipeData, status.data(), status.size())) {
            }
        });
        ASSERT_TRUE(plugin.waitUntil([](const std::vector<Frame>& frames) {
            return std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return isReport(f, kStreamed); }) >=
                   5;
        }));

        const auto start = std::chrono::steady_clock::now();
        server.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        hostDone = true;
        host.join();
        EXPECT_EQ(stop.timedWait(0), false);

        ASSERT_TRUE(plugin.waitUntil([](const std::vector<Frame>& frames) {
            return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return isReport(f, kLast); });
        })) << "the pad's last report was lost";
        // Whole and in order up to the last one, and nothing of the pad after it.
        std::vector<Frame> frames = plugin.frames();
        std::vector<const Frame*> reports;
        for (const Frame& f : frames) {
            if (f.payload.size() >= 1 && f.payload[0] == ePacketInputReport) {
                reports.push_back(&f);
            }
        }
        ASSERT_GE(reports.size(), 6u);
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i]->payload, (Bytes{ePacketInputReport, kStreamed, static_cast<std::uint8_t>(i)})) << i;
        }
        EXPECT_EQ(reports.back()->payload, (Bytes{ePacketInputReport, kLast}));
    }
    EXPECT_EQ(threadlist::newThreadsLeft(threadsBefore), std::vector<pid_t>{});
    std::vector<int> fdsAfter = openFds();
    std::sort(fdsBefore.begin(), fdsBefore.end());
    std::sort(fdsAfter.begin(), fdsAfter.end());
    EXPECT_EQ(fdsAfter, fdsBefore);
}

TEST_F(HelperTeardown, APingThreadStillRunningIsEndedAndJoinedByItsDestructor) {
    PipeFds toHelper;
    PipeFds fromHelper;
    RecordingPipe plugin("Plugin");
    RecordingPipe helper("Helper");
    plugin.open(fromHelper.read, toHelper.write, false);
    helper.open(toHelper.read, fromHelper.write, false);
    quorb::CountingSemaphore ping;
    quorb::CountingSemaphore stop;
    const std::set<pid_t> threadsBefore = threadlist::threadIds();
    {
        PingThread thread(helper, ping, stop);
        ASSERT_TRUE(thread.start());
        ASSERT_TRUE(plugin.waitFor(1, 5s));
        EXPECT_EQ(plugin.frames()[0].command, ePipePing);
        // Leaves its scope without the ping semaphore posted, as on an early return.
    }
    EXPECT_EQ(threadlist::newThreadsLeft(threadsBefore), std::vector<pid_t>{});
    EXPECT_FALSE(stop.timedWait(0));
}

}  // namespace
