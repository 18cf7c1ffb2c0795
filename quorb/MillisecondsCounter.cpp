/*
 * Implements the stopwatch behind a pointer to Impl, which holds the clock to read, the instant
 * the current run began, the milliseconds banked by earlier runs and whether a run is going.
 * start() records the start instant and stop() banks the run. current() adds the live run to the
 * bank without changing any state. Each read of the clock may fail, and these methods report that
 * as false.
 */
#include "quorb/MillisecondsCounter.h"

#include <time.h>

#include "quorb/Exception.h"

namespace quorb {

struct MillisecondsCounter::Impl {
    Clock clock;
    Time start{0, 0};
    uint32_t accumulated = 0;
    bool running = false;
};

MillisecondsCounter::MillisecondsCounter(bool startNow)
    : MillisecondsCounter(startNow, &MillisecondsCounter::monotonicNow) {}

MillisecondsCounter::MillisecondsCounter(bool startNow, Clock clock) : d_(new Impl) {
    // An empty Clock falls back to the monotonic clock, so d_->clock is always callable
    // afterwards.
    d_->clock = clock ? std::move(clock) : Clock(&MillisecondsCounter::monotonicNow);
    if (startNow && !start()) {
        throw Exception("MillisecondsCounter: start() failed");
    }
}

MillisecondsCounter::~MillisecondsCounter() = default;

bool MillisecondsCounter::monotonicNow(Time& now) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return false;
    }
    now.seconds = ts.tv_sec;
    // Nanoseconds are truncated to whole microseconds, so 1,999,999 ns becomes 1999 µs.
    now.microseconds = ts.tv_nsec / 1000;
    return true;
}

uint32_t MillisecondsCounter::elapsedMs(const Time& from, const Time& to) {
    int64_t seconds = to.seconds - from.seconds;
    int64_t micros = to.microseconds - from.microseconds;
    // A second is borrowed when the microsecond part goes negative: from 1.900000 to 3.100000
    // gives 2 s and -800000 µs, then 1 s and 200000 µs, so 1200 ms.
    if (micros < 0) {
        seconds -= 1;
        micros += 1000000;
    }
    if (seconds < 0) {
        return 0;
    }
    // Adding 500 before dividing rounds to the nearest millisecond: 1499 µs gives 1 ms and 1500 µs
    // gives 2 ms.
    return static_cast<uint32_t>(seconds * 1000 + (micros + 500) / 1000);
}

bool MillisecondsCounter::start() {
    if (d_->running) {
        return true;
    }
    // start is written only by a successful clock read, so on failure the counter stays stopped.
    if (!d_->clock(d_->start)) {
        return false;
    }
    d_->running = true;
    return true;
}

bool MillisecondsCounter::stop() {
    if (!d_->running) {
        return true;
    }
    Time now;
    if (!d_->clock(now)) {
        return false;
    }
    d_->accumulated += elapsedMs(d_->start, now);
    d_->running = false;
    return true;
}

bool MillisecondsCounter::reset() {
    // accumulated is cleared before the clock is read, so a clock failure still clears it and the
    // running counter keeps its old start.
    d_->accumulated = 0;
    if (!d_->running) {
        return true;
    }
    Time now;
    if (!d_->clock(now)) {
        return false;
    }
    d_->start = now;
    return true;
}

bool MillisecondsCounter::current(uint32_t* out) const {
    uint32_t value = d_->accumulated;
    if (d_->running) {
        Time now;
        if (!d_->clock(now)) {
            return false;
        }
        value += elapsedMs(d_->start, now);
    }
    if (out) {
        *out = value;
    }
    return true;
}

uint32_t MillisecondsCounter::current() const {
    uint32_t value = 0;
    if (!current(&value)) {
        throw Exception("MillisecondsCounter::current(): failed");
    }
    return value;
}

}  // namespace quorb
