// Pen data streamed by a simulated pad, for the tests and benchmarks that read it while they
// talk to the pad.
#pragma once

#include "support/SimPad.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

namespace simpad {

// Pen data as a pad streams it: `count` pen reports (id 0x34) pushed one per period, each
// with its index as the report's sequence number, until done, stopped or destroyed.
class PenStream {
public:
    static constexpr unsigned kUntilStopped = std::numeric_limits<unsigned>::max();

    PenStream(SimPad& pad, unsigned count, std::chrono::microseconds period)
        : thread_([this, &pad, count, period] {
              auto next = std::chrono::steady_clock::now();
              std::unique_lock<std::mutex> lock(mutex_);
              for (unsigned i = 0; i < count && !stop_; ++i) {
                  pad.pushInput(report(static_cast<std::uint16_t>(i)));
                  pushed_.store(i + 1u);
                  next += period;
                  stopped_.wait_until(lock, next, [this] { return stop_; });
              }
          }) {}
    ~PenStream() { stop(); }
    PenStream(const PenStream&) = delete;
    PenStream& operator=(const PenStream&) = delete;

    // Ends the stream; returns how many reports went to the pad.
    unsigned stop() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return pushed_.load();
    }

    static Bytes report(std::uint16_t index) {
        return penReport(0x34, {true, 1, 0x100, static_cast<std::uint16_t>(index * 3u), 500, index, index});
    }
    // How many reports went to the pad so far.
    unsigned pushed() const { return pushed_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;  // guarded by mutex_
    std::atomic<unsigned> pushed_{0};
    std::thread thread_;
};

}  // namespace simpad
