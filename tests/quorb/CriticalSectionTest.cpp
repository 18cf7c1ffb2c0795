#include "quorb/CriticalSection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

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
    EXPECT_EQ(counter, 80000);
}

}  // namespace
