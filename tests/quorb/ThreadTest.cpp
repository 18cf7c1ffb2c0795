/*
 * Tests quorb::Thread by starting subclasses whose run() records what the new thread sees.
 * ProbeThread stores its handle check, running state, stack size and run count in atomics, then
 * posts its semaphore. Each test waits on that semaphore with a timeout before joining, so it
 * never relies on sleeping. The last test uses the qtest helpers to signal a thread blocked in
 * sleep().
 */
#include "quorb/Thread.h"

#include "quorb/CountingSemaphore.h"

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Records what run() sees and tells the test through a semaphore.
class ProbeThread : public quorb::Thread {
public:
    // Joining here, before the members such as ran are destroyed, keeps a test that leaves early
    // through a failed ASSERT from having run() touch freed fields.
    ~ProbeThread() override { join(); }

    quorb::CountingSemaphore ran;
    std::atomic<int> runs{0};
    std::atomic<bool> sawOwnHandle{false};
    std::atomic<bool> sawRunning{false};
    std::atomic<std::size_t> stackSize{0};
    bool exitEarly = false;
    std::atomic<bool> passedExit{false};

protected:
    void run() override {
        // This only holds if start() stored the id before run() began, which is what the first
        // test checks.
        sawOwnHandle = pthread_equal(getId(), self()) != 0;
        sawRunning = isRunning();
        pthread_attr_t attr;
        // On failure stackSize stays 0, so the StackSize check fails instead of passing by
        // accident.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            std::size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stackSize = size;
            pthread_attr_destroy(&attr);
        }
        ++runs;
        // The post comes before the exit check so that the test's wait is released even when
        // exitEarly ends the thread here.
        ran.post();
        if (exitEarly) {
            // exit() must not return, so passedExit staying false shows the thread ended inside
            // it.
            quorb::Thread::exit();
            passedExit = true;
        }
    }
};

TEST(Thread, RunStartsAfterStartHasRecordedTheThread) {
    ProbeThread t;
    EXPECT_FALSE(t.isRunning());
    ASSERT_TRUE(t.start());
    EXPECT_TRUE(t.isRunning());
    ASSERT_TRUE(t.ran.timedWait(10000));
    EXPECT_TRUE(t.sawOwnHandle);
    EXPECT_TRUE(t.sawRunning);
    EXPECT_TRUE(t.isRunning());  // until joined, even after run() returned
    EXPECT_FALSE(t.start());     // no second thread while running
    t.join();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.runs, 1);
}

TEST(Thread, JoinWithoutStartReturnsAndTheObjectCanBeRestarted) {
    ProbeThread t;
    t.join();
    EXPECT_FALSE(t.isRunning());
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(t.start());
        const pthread_t id = t.getId();
        ASSERT_TRUE(t.ran.timedWait(10000));
        t.join();
        EXPECT_EQ(t.runs, round);
        // The id read right after start is still reported after join, so join does not clear it.
        EXPECT_TRUE(pthread_equal(t.getId(), id));
    }
}

TEST(Thread, StackSize) {
    ProbeThread t;
    // A refused start leaves the object idle, so the 1 MiB start below runs the first and only
    // thread.
    EXPECT_FALSE(t.start(1));  // below the minimum: refused
    EXPECT_FALSE(t.isRunning());

    const std::size_t size = 1024 * 1024;
    ASSERT_TRUE(t.start(size));
    ASSERT_TRUE(t.ran.timedWait(10000));
    t.join();
    // The check uses GE because the system may round the requested size up.
    EXPECT_GE(t.stackSize, size);
    EXPECT_EQ(t.runs, 1);
}

TEST(Thread, ExitEndsTheThread) {
    ProbeThread t;
    t.exitEarly = true;
    ASSERT_TRUE(t.start());
    t.join();
    EXPECT_EQ(t.runs, 1);
    EXPECT_FALSE(t.passedExit);
}

// A started thread that is never joined is detached by the destructor; the
// subclass here deliberately does not join.
class UnjoinedThread : public quorb::Thread {
public:
    explicit UnjoinedThread(quorb::CountingSemaphore& done) : done_(done) {}

protected:
    void run() override { done_.post(); }

private:
    quorb::CountingSemaphore& done_;
};

TEST(Thread, DestructorDetachesAFinishedThread) {
    quorb::CountingSemaphore done;
    auto t = std::make_unique<UnjoinedThread>(done);
    ASSERT_TRUE(t->start());
    ASSERT_TRUE(done.timedWait(10000));
    // The thread has already posted, so the destructor meets a finished thread that was never
    // joined.
    t.reset();
}

TEST(Thread, SleepReportsAnInterruption) {
    // sleep() returns true when the full time passed and false when a signal cut it short.
    EXPECT_TRUE(quorb::Thread::sleep(0));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(quorb::Thread::sleep(20));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));

    qtest::ScopedSignalCounter signals;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> slept{true};
    std::thread sleeper([&] {
        // The tid is published before sleeping so that interruptWhenBlocked can watch this
        // thread's kernel state.
        tid = qtest::currentTid();
        slept = quorb::Thread::sleep(60000);
    });
    const bool interrupted = signals.interruptWhenBlocked(sleeper.native_handle(), tid);
    sleeper.join();  // returns within the minute even if the signal went astray
    EXPECT_TRUE(interrupted);
    // The handler was installed without SA_RESTART, so the signal ends the sleep early and it
    // reports false.
    EXPECT_FALSE(slept);
}

}  // namespace
