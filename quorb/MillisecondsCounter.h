// A stopwatch in milliseconds over a monotonic clock: start, stop, reset and
// read, accumulating across stop/start pairs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quorb {

class MillisecondsCounter {
public:
    struct Time {
        int64_t seconds;
        int64_t microseconds;  // 0..999999
    };
    // Reads the current time into its argument; false when the clock fails.
    using Clock = std::function<bool(Time& now)>;

    // With startNow the counter runs from construction; a clock failure then
    // throws quorb::Exception.
    explicit MillisecondsCounter(bool startNow = false);
    // The same over another clock (tests inject a fake one).
    MillisecondsCounter(bool startNow, Clock clock);
    ~MillisecondsCounter();

    MillisecondsCounter(const MillisecondsCounter&) = delete;
    MillisecondsCounter& operator=(const MillisecondsCounter&) = delete;

    // Runs the counter from now, keeping the accumulated time; true when it
    // was running already.
    bool start();
    // Adds the running time to the accumulated time and stops.
    bool stop();
    // Clears the accumulated time; a running counter restarts from now.
    bool reset();

    // Accumulated time plus the running time; throws quorb::Exception when
    // the clock cannot be read.
    uint32_t current() const;
    // The same, reporting a clock failure as false.
    bool current(uint32_t* out) const;

    // The default clock: CLOCK_MONOTONIC, so changes to the wall clock never
    // move an elapsed time.
    static bool monotonicNow(Time& now);
    // Milliseconds from `from` to `to`, rounded to nearest; 0 when `to` lies
    // before `from`.
    static uint32_t elapsedMs(const Time& from, const Time& to);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace quorb
