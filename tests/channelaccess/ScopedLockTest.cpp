/*
 * Tests the scoped guard CriticalSection::Lock: it holds the section for its scope, nests on a
 * recursive section without deadlock, and releases exactly once, whether by an early unlock(), an
 * ordinary return or an exception. Each check asks freeForOthers, which tries the lock from a
 * separate thread, because a recursive section would let the owning thread take it again and so
 * could not show whether it is held.
 */
#include "quorb/CriticalSection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

// join() makes the result visible before it is read, and a successful probe unlocks at once, so
// the section is left as it was.
bool freeForOthers(quorb::CriticalSection& cs) {
    bool got = false;
    std::thread other([&] {
        got = cs.tryLock();
        if (got) {
            cs.unlock();
        }
    });
    other.join();
    return got;
}

TEST(ScopedLock, HoldsForTheScopeAndNests) {
    quorb::CriticalSection cs;
    {
        quorb::CriticalSection::Lock outer(cs);
        EXPECT_FALSE(freeForOthers(cs));
        {
            quorb::CriticalSection::Lock inner(cs);  // recursive: no deadlock
            EXPECT_FALSE(freeForOthers(cs));
        }
        EXPECT_FALSE(freeForOthers(cs));  // the inner release left the outer hold
    }
    EXPECT_TRUE(freeForOthers(cs));
}

TEST(ScopedLock, EarlyUnlockReleasesOnceOnly) {
    quorb::CriticalSection cs;
    cs.lock();  // a hold of our own that a second release would wrongly undo
    {
        quorb::CriticalSection::Lock lock(cs);
        // The second unlock() must be a no-op; if it released again, it would undo the cs.lock()
        // hold taken above.
        lock.unlock();
        lock.unlock();
        EXPECT_FALSE(freeForOthers(cs));
    }
    // Leaving the scope must not release again after the early unlock.
    EXPECT_FALSE(freeForOthers(cs));
    cs.unlock();
    EXPECT_TRUE(freeForOthers(cs));
}

TEST(ScopedLock, ReleasesOnEveryWayOut) {
    quorb::CriticalSection cs;
    auto returnsEarly = [&](bool early) {
        quorb::CriticalSection::Lock lock(cs);
        if (early) {
            return 1;
        }
        return 2;
    };
    EXPECT_EQ(returnsEarly(true), 1);
    EXPECT_TRUE(freeForOthers(cs));
    EXPECT_EQ(returnsEarly(false), 2);
    EXPECT_TRUE(freeForOthers(cs));

    EXPECT_THROW(
        {
            quorb::CriticalSection::Lock lock(cs);
            throw std::runtime_error("fails while held");
        },
        std::runtime_error);
    EXPECT_TRUE(freeForOthers(cs));
}

}  // namespace
