/*
 * Tests quorb::CountingSemaphore, where post() raises a count by one and wait() or timedWait()
 * takes one, in unnamed and named forms, plus the deadlineAfter helper. timedWait takes
 * milliseconds: 0 polls, kForever waits without limit, and false means it timed out. A waiter in
 * another thread is woken by post. Signals delivered during a wait neither end it nor use up a
 * count. Named semaphores are shared between objects, created with the given mode and left in
 * place when an object is destroyed; NamedSemaphoreTest unlinks its per-process name after each
 * test.
 */
#include "quorb/CountingSemaphore.h"

#include "quorb/Deadline.h"
#include "quorb/Exception.h"
#include "quorb/FileAttributes.h"

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(CountingSemaphore, CountsPostsAndTakesOneAtATime) {
    quorb::CountingSemaphore sem;
    // A fresh semaphore starts at zero, so a zero-millisecond wait fails at once.
    EXPECT_FALSE(sem.timedWait(0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sem.post());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sem.timedWait(0));
    }
    EXPECT_FALSE(sem.timedWait(0));
    EXPECT_TRUE(sem.post());
    // kForever has no deadline but still returns true as soon as a count is there.
    EXPECT_TRUE(sem.timedWait(quorb::CountingSemaphore::kForever));
    EXPECT_FALSE(sem.timedWait(0));
}

TEST(CountingSemaphore, TimedWaitDoesNotGiveUpEarly) {
    quorb::CountingSemaphore sem;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.timedWait(50));
    // The timed-out wait must have lasted about the full 50 ms; the check allows one millisecond
    // less.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(49));
}

TEST(CountingSemaphore, PostWakesAWaitingThread) {
    quorb::CountingSemaphore request;
    quorb::CountingSemaphore reply;
    // The two semaphores make each side wait for the other before going on, and the 10 s timeouts
    // turn a hang into a failure instead of a stuck test.
    std::thread worker([&] {
        request.wait();
        reply.post();
        EXPECT_TRUE(request.timedWait(quorb::CountingSemaphore::kForever));
        reply.post();
    });
    request.post();
    EXPECT_TRUE(reply.timedWait(10000));
    request.post();
    EXPECT_TRUE(reply.timedWait(10000));
    worker.join();
    // Both posts to request were taken, so none remain.
    EXPECT_FALSE(request.timedWait(0));
}

TEST(CountingSemaphore, DeadlineCarriesMicrosecondsIntoSeconds) {
    struct Case {
        timeval now;
        std::uint32_t ms;
        time_t sec;
        long nsec;
    };
    // deadlineAfter adds ms to a timeval and returns an absolute timespec, carrying whole seconds
    // out of the fraction. For example, 10 s 700000 us plus 1500 ms is 12.2 s, giving 12 s and
    // 200000000 ns. In the last row, 0xFFFFFFFE ms is 4294967 s plus 294 ms.
    const Case cases[] = {
        {{10, 700000}, 1500, 12, 200000000},
        {{10, 700000}, 0, 10, 700000000},
        {{5, 0}, 999, 5, 999000000},
        {{1, 999999}, 1, 2, 999000},
        {{0, 0}, 0xFFFFFFFEu, 4294967, 294000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        const timespec d = quorb::deadlineAfter(c.now, c.ms);
        EXPECT_EQ(d.tv_sec, c.sec);
        EXPECT_EQ(d.tv_nsec, c.nsec);
    }
}

// A signal that lands in a wait takes no count: the wait goes on until a post, and
// the one post is taken exactly once.
class SemaphoreSignalTest : public ::testing::TestWithParam<bool> {};

TEST_P(SemaphoreSignalTest, SignalsDoNotEndTheWait) {
    const bool timed = GetParam();
    qtest::ScopedSignalCounter signals;
    quorb::CountingSemaphore sem;
    // The waiter publishes its thread id so isBlocked can check that it is asleep in the wait
    // before a signal is sent.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    std::thread waiter([&] {
        tid = qtest::currentTid();
        if (timed) {
            result = sem.timedWait(60000);
        } else {
            sem.wait();
            result = true;
        }
        returned = true;
    });
    // If an ASSERT returns early, this posts once and joins, so the std::thread is never destroyed
    // while joinable, which would call std::terminate.
    qtest::OnExit release([&] {
        if (waiter.joinable()) {
            sem.post();
            waiter.join();
        }
    });
    // Each of three rounds waits until the waiter is blocked or has wrongly returned, signals it,
    // then waits until delivered() exceeds i so the signal is known handled.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(qtest::waitUntil([&] {
            return returned.load() || (tid.load() != 0 && qtest::isBlocked(tid.load()));
        }));
        ASSERT_FALSE(returned.load()) << "the wait ended without a post";
        // pthread_kill aims the signal at this one thread, so it lands in the wait and not on
        // another thread of the process.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        ASSERT_TRUE(qtest::waitUntil([&] { return signals.delivered() > i; }));
    }
    // After the last signal the waiter must go back to blocking rather than return.
    ASSERT_TRUE(qtest::waitUntil([&] { return returned.load() || qtest::isBlocked(tid.load()); }));
    EXPECT_FALSE(returned.load()) << "the wait ended without a post";
    sem.post();
    waiter.join();
    EXPECT_TRUE(result.load());
    // The single post was taken exactly once, so the count is back to zero.
    EXPECT_FALSE(sem.timedWait(0));
}

// Runs the signal test once with wait() and once with timedWait(60000), naming each instance after
// the call.
INSTANTIATE_TEST_SUITE_P(WaitAndTimedWait, SemaphoreSignalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "timedWait" : "wait";
                         });

class NamedSemaphoreTest : public ::testing::Test {
protected:
    // sem_unlink needs the leading slash. Unlinking in TearDown runs even after a failed test, so
    // the next run starts with a fresh count.
    void TearDown() override { sem_unlink(("/" + name_).c_str()); }
    // The process id keeps this name apart from other test runs at the same time.
    const std::string name_ = "quorb_test_" + std::to_string(getpid());
};

TEST_F(NamedSemaphoreTest, OpensOneSharedSemaphoreWithTheGivenMode) {
    quorb::FileAttributes attributes;
    // clear(0, true) drops every right and grant(0, 2) then adds read for all, giving mode 0444.
    attributes.clear(0, true);
    attributes.grant(0, 2);  // read for all
    quorb::CountingSemaphore first(name_, &attributes);
    // Opened without attributes, so it attaches to the semaphore first created and shares its
    // count.
    quorb::CountingSemaphore second(name_);  // opens the existing one

    EXPECT_FALSE(second.timedWait(0));
    first.post();
    EXPECT_TRUE(second.timedWait(0));
    EXPECT_FALSE(first.timedWait(0));

    struct stat st {};
    // With glibc on Linux, a named semaphore is a file under /dev/shm with a "sem." prefix, so its
    // mode can be read with stat.
    ASSERT_EQ(stat(("/dev/shm/sem." + name_).c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put straight back; the created
    // mode is 0444 with the umask bits removed.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0444 & ~mask);
}

TEST_F(NamedSemaphoreTest, ClosesButDoesNotUnlink) {
    {
        quorb::CountingSemaphore sem(name_);
        sem.post();
    }
    // Destroying sem closed it without unlinking, so reopening the name finds the count of one
    // from the post.
    quorb::CountingSemaphore again(name_);
    EXPECT_TRUE(again.timedWait(0));  // the count survived the first object
}

TEST(CountingSemaphore, BadNameThrows) {
    try {
        // sem_open rejects a name with an inner slash, and the constructor reports that as
        // quorb::Exception with this message.
        quorb::CountingSemaphore sem("no/slashes");
        FAIL() << "no exception";
    } catch (const quorb::Exception& e) {
        EXPECT_STREQ(e.what(), "CountingSemaphore: sem_open() failed");
    }
}

}  // namespace
