// Pen data streamed by a simulated pad, for the tests and benchmarks of qxvchelper.
#pragma once

#include "support/SimPad.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace channel_test {

// Pen data as a pad streams it: `count` pen reports (id 0x34) pushed one per period, each
// with its index as the report's sequence number, until done or destroyed.
class PenStream {
public:
    PenStream(simpad::SimPad& pad, unsigned count, std::chrono::microseconds period)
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
    ~PenStream() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }
    PenStream(const PenStream&) = delete;
    PenStream& operator=(const PenStream&) = delete;

    static simpad::Bytes report(std::uint16_t index) {
        return simpad::penReport(0x34, {true, 1, 0x100, static_cast<std::uint16_t>(index * 3u), 500, index, index});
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

}  // namespace channel_test
