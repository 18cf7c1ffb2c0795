/*
 * Tests MillisecondsCounter against a hand-driven FakeClock. The FakeClock's clock() gives the
 * counter a callback that copies the fake time and returns whether the read worked. Each test
 * moves fake.now between calls, so every result can be traced to exact microsecond differences.
 * Turning works off shows how each operation reports a failed read. The last test uses the default
 * clock, MillisecondsCounter::monotonicNow.
 */
#include "quorb/MillisecondsCounter.h"

#include <gtest/gtest.h>

#include "quorb/Exception.h"

namespace {

using quorb::MillisecondsCounter;
using Time = MillisecondsCounter::Time;

// A clock the test moves by hand, and can make fail.
struct FakeClock {
    Time now{100, 0};
    bool works = true;
    // Counts every call of the callback, so a test can tell whether an operation read the clock at
    // all.
    int reads = 0;

    // The callback captures this, so the FakeClock must outlive any counter built from it; t is
    // left untouched when works is false.
    MillisecondsCounter::Clock clock() {
        return [this](Time& t) {
            ++reads;
            if (works) {
                t = now;
            }
            return works;
        };
    }
};

TEST(MillisecondsCounter, RoundsToNearestMillisecond) {
    struct Case {
        Time from, to;
        uint32_t ms;
    };
    // Each row is checked twice: through elapsedMs directly, and through a counter started at from
    // and read at to. The first row spans 1.999600 to 2.000000, 400 us, which rounds to 0 ms. The
    // 7.250499 and 7.250500 rows put 2250.499 and 2250.500 ms on either side of the
    // half-millisecond boundary.
    const Case cases[] = {
        {{1, 999600}, {2, 0}, 0},          // 400 us round down
        {{1, 999600}, {2, 100}, 1},        // 500 us round up
        {{5, 0}, {7, 250499}, 2250},
        {{5, 0}, {7, 250500}, 2251},
        {{5, 999999}, {6, 0}, 0},
        {{7, 0}, {6, 999000}, 0},          // a clock that went back never wraps
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MillisecondsCounter::elapsedMs(c.from, c.to), c.ms)
            << c.from.seconds << "." << c.from.microseconds << " -> " << c.to.seconds << "."
            << c.to.microseconds;
        FakeClock fake;
        fake.now = c.from;
        MillisecondsCounter counter(true, fake.clock());
        fake.now = c.to;
        EXPECT_EQ(counter.current(), c.ms);
    }
}

TEST(MillisecondsCounter, AccumulatesAcrossStopAndStart) {
    FakeClock fake;
    MillisecondsCounter counter(false, fake.clock());
    EXPECT_EQ(counter.current(), 0u);
    EXPECT_EQ(fake.reads, 0);  // a stopped counter never reads the clock

    fake.now = {10, 0};
    ASSERT_TRUE(counter.start());
    fake.now = {10, 500000};
    ASSERT_TRUE(counter.stop());
    EXPECT_TRUE(counter.stop());  // stopping a stopped counter changes nothing
    fake.now = {50, 0};
    // Stopped at 10.5 s, the 500 ms banked so far stay fixed however far the clock moves.
    EXPECT_EQ(counter.current(), 500u);

    // A restart may come at an earlier clock value; only the new run from 20.0 s is added, so 500
    // + 250 = 750.
    fake.now = {20, 0};
    ASSERT_TRUE(counter.start());
    fake.now = {20, 250000};
    EXPECT_EQ(counter.current(), 750u);

    // Starting a running counter keeps its start and reads no clock.
    fake.works = false;
    EXPECT_TRUE(counter.start());
    fake.works = true;
    EXPECT_EQ(counter.current(), 750u);
}

TEST(MillisecondsCounter, ResetRestartsOnlyARunningCounter) {
    FakeClock fake;
    MillisecondsCounter running(true, fake.clock());
    fake.now = {103, 0};
    // The counter started at 100.0 s; reset moves its start to 103.0 s, so 40 ms later current()
    // reads 40, not 3040.
    ASSERT_TRUE(running.reset());
    fake.now = {103, 40000};
    EXPECT_EQ(running.current(), 40u);

    MillisecondsCounter stopped(true, fake.clock());
    fake.now = {104, 0};
    ASSERT_TRUE(stopped.stop());
    // Reset of a stopped counter clears the banked time and leaves it stopped, so the clock moving
    // to 200 s adds nothing.
    ASSERT_TRUE(stopped.reset());
    fake.now = {200, 0};
    EXPECT_EQ(stopped.current(), 0u);
}

TEST(MillisecondsCounter, ClockFailures) {
    FakeClock fake;
    fake.works = false;
    try {
        // A counter built running reads the clock at once and throws when that read fails.
        MillisecondsCounter counter(true, fake.clock());
        FAIL() << "no exception";
    } catch (const quorb::Exception& e) {
        EXPECT_STREQ(e.what(), "MillisecondsCounter: start() failed");
    }

    MillisecondsCounter idle(false, fake.clock());
    EXPECT_FALSE(idle.start());
    EXPECT_EQ(idle.current(), 0u);  // not running: nothing to read

    fake.works = true;
    MillisecondsCounter counter(true, fake.clock());
    fake.now = {100, 7000};
    fake.works = false;
    // Preloaded so the check shows that a failed current(&out) leaves out as it was.
    uint32_t out = 12345;
    EXPECT_FALSE(counter.current(&out));
    EXPECT_EQ(out, 12345u);
    try {
        counter.current();
        FAIL() << "no exception";
    } catch (const quorb::Exception& e) {
        EXPECT_STREQ(e.what(), "MillisecondsCounter::current(): failed");
    }
    EXPECT_FALSE(counter.stop());
    EXPECT_FALSE(counter.reset());

    // A failed stop leaves the counter running from its original start.
    fake.works = true;
    fake.now = {100, 9000};
    // Counted from the original start at 100.0 s: 9000 us is 9 ms.
    EXPECT_EQ(counter.current(), 9u);
}

TEST(MillisecondsCounter, DefaultClockIsMonotonic) {
    Time previous{0, 0};
    // Each reading must keep microseconds within one second and never go back, comparing seconds
    // first and microseconds on a tie.
    ASSERT_TRUE(MillisecondsCounter::monotonicNow(previous));
    for (int i = 0; i < 1000; ++i) {
        Time now{0, 0};
        ASSERT_TRUE(MillisecondsCounter::monotonicNow(now));
        ASSERT_GE(now.microseconds, 0);
        ASSERT_LT(now.microseconds, 1000000);
        ASSERT_TRUE(now.seconds > previous.seconds ||
                    (now.seconds == previous.seconds && now.microseconds >= previous.microseconds));
        previous = now;
    }
    MillisecondsCounter counter(true);
    uint32_t first = counter.current();
    EXPECT_GE(counter.current(), first);
}

}  // namespace
