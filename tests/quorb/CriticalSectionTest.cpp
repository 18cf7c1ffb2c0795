/*
 * Tests quorb::CriticalSection, a recursive lock that one thread may take several times, and its
 * scoped CriticalSection::Lock guard. tryLockFromAnotherThread checks whether the section is free
 * by trying it from a fresh thread, which cannot share the owner's recursion. The tests check that
 * other threads stay out until every hold is released and that increments under the lock are never
 * lost. They also check that the guard releases exactly once on scope exit, early unlock, return
 * or exception.
 */
#include "quorb/CriticalSection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The probe holds the lock only briefly and releases it before its thread ends, so it never leaves
// the section held.
bool tryLockFromAnotherThread(quorb::CriticalSection& cs) {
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

TEST(CriticalSection, IsRecursiveForItsOwnerOnly) {
    quorb::CriticalSection cs;
    cs.lock();
    cs.lock();
    // tryLock by the owner succeeds too and adds a third hold, so three unlocks are needed.
    EXPECT_TRUE(cs.tryLock());
    EXPECT_FALSE(tryLockFromAnotherThread(cs));
    cs.unlock();
    cs.unlock();
    EXPECT_FALSE(tryLockFromAnotherThread(cs));  // one lock still held
    cs.unlock();
    EXPECT_TRUE(tryLockFromAnotherThread(cs));
}

TEST(CriticalSection, ExcludesOtherThreads) {
    quorb::CriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                cs.lock();
                ++counter;
                cs.unlock();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // 4 threads times 20000 increments is 80000; any update lost to a race would leave the count
    // short.
    EXPECT_EQ(counter, 80000);
}

TEST(ScopedLock, HoldsForTheScopeAndNests) {
    quorb::CriticalSection cs;
    {
        quorb::CriticalSection::Lock outer(cs);
        EXPECT_FALSE(tryLockFromAnotherThread(cs));
        {
            quorb::CriticalSection::Lock inner(cs);  // recursive: no deadlock
            EXPECT_FALSE(tryLockFromAnotherThread(cs));
        }
        EXPECT_FALSE(tryLockFromAnotherThread(cs));  // the inner release left the outer hold
    }
    EXPECT_TRUE(tryLockFromAnotherThread(cs));
}

TEST(ScopedLock, EarlyUnlockReleasesOnceOnly) {
    quorb::CriticalSection cs;
    cs.lock();  // a hold of our own that a second release would wrongly undo
    {
        quorb::CriticalSection::Lock lock(cs);
        // The second unlock must do nothing, or it would release the hold taken above.
        lock.unlock();
        lock.unlock();
        EXPECT_FALSE(tryLockFromAnotherThread(cs));
    }
    EXPECT_FALSE(tryLockFromAnotherThread(cs));
    cs.unlock();
    EXPECT_TRUE(tryLockFromAnotherThread(cs));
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
    EXPECT_TRUE(tryLockFromAnotherThread(cs));
    EXPECT_EQ(returnsEarly(false), 2);
    EXPECT_TRUE(tryLockFromAnotherThread(cs));

    EXPECT_THROW(
        {
            quorb::CriticalSection::Lock lock(cs);
            throw std::runtime_error("fails while held");
        },
        std::runtime_error);
    EXPECT_TRUE(tryLockFromAnotherThread(cs));
}

}  // namespace
