/*
 * Tests the OS helpers: the monotonic millisecond clock, sleeping, creating, joining and
 * signalling threads, loading dynamic modules and recursive critical sections. ThreadProbe is the
 * meeting point between a test and its thread: the thread records who it is, then blocks until it
 * is let go, so the test can inspect it while it is still alive. CountGlobalMemBlocks counts the
 * debug-heap block that MakeThread allocates, and waitForBlockCount uses it to tell when a thread
 * started by MakeThread has finished. LogCapture gathers log output, and the tests count exact
 * messages in it.
 */
#include "QXJCShared/OsHdr.h"

#include "LogTestSupport.h"
#include "QXJCShared/mallocmem.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using qxjc_test::countOf;
using qxjc_test::LogCapture;

// Reference clock read straight from CLOCK_MONOTONIC, with nanoseconds truncated: 3 s and
// 999,999,999 ns gives 3999 ms.
uint64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

TEST(OsHdrClock, TickCountIsTheMonotonicClockInMilliseconds) {
    uint64_t before = monotonicMs();
    // The tick is read between two reference readings on the same clock and truncated the same
    // way, so it must lie between them.
    uint64_t tick = GetTickCountMs();
    uint64_t after = monotonicMs();
    EXPECT_GE(tick, before);
    EXPECT_LE(tick, after);
}

TEST(OsHdrClock, ElapsedCountsFromStartAndWrapsWhenStartIsAhead) {
    uint64_t now = GetTickCountMs();
    uint64_t elapsed = GetElapsedMs(now - 10);
    // A start 10 ms back must give at least 10; the 60 s upper bound leaves room for a slow
    // machine.
    EXPECT_GE(elapsed, 10u);
    EXPECT_LT(elapsed, 10u + 60000u);
    // A start ahead of now counts as now plus its complement.
    uint64_t before = GetTickCountMs();
    // The complement of UINT64_MAX - 5 is 5, so the result must be a tick taken during the call
    // plus 5; the before and after readings allow for the clock moving.
    uint64_t wrapped = GetElapsedMs(UINT64_MAX - 5);
    uint64_t after = GetTickCountMs();
    EXPECT_GE(wrapped, before + 5);
    EXPECT_LE(wrapped, after + 5);
}

TEST(OsHdrClock, SleepLastsAtLeastTheRequestedTime) {
    // 1001 checks that whole seconds and the remainder are both slept.
    for (long ms : {-1L, 0L, 20L, 1001L}) {
        SCOPED_TRACE(ms);
        uint64_t start = monotonicMs();
        SleepMs(ms);
        // A negative request must return without sleeping, so it is checked against zero.
        EXPECT_GE(monotonicMs() - start, static_cast<uint64_t>(ms < 0 ? 0 : ms));
    }
}

// A thread body that records who ran it and then waits to be released.
struct ThreadProbe {
    // Guards ran, release, self and arg; cv carries the signal in both directions.
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    bool release = false;
    pthread_t self{};
    void* arg = nullptr;

    // Sets every field under the lock before notifying, so a waiter that wakes sees them all
    // together. arg records the pointer the thread actually received, so a test can check that its
    // argument was passed through unchanged.
    static void* body(void* p) {
        ThreadProbe* probe = static_cast<ThreadProbe*>(p);
        std::unique_lock<std::mutex> lock(probe->m);
        probe->ran = true;
        probe->self = pthread_self();
        probe->arg = p;
        probe->cv.notify_all();
        probe->cv.wait(lock, [probe] { return probe->release; });
        return nullptr;
    }

    bool waitRan() {
        std::unique_lock<std::mutex> lock(m);
        // Gives up after 10 s and returns false, so an ASSERT fails instead of the test hanging.
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return ran; });
    }

    void letGo() {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
};

// The start block goes back to the debug heap when the thread's function returns.
bool waitForBlockCount(int expected) {
    // Polls with yield for up to 10 s; the count drops back only after the thread's function has
    // returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountGlobalMemBlocks() != expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Releases a MakeThread thread and waits until it has let go of the probe:
// its start block is freed only after the function has returned.
bool finishDetached(ThreadProbe& probe, int blocksBefore) {
    probe.letGo();
    // Must succeed before the probe goes out of scope, because the thread still refers to it.
    return waitForBlockCount(blocksBefore);
}

TEST(OsHdrThread, MakeThreadRunsTheFunctionAndReturnsItsId) {
    int blocks = CountGlobalMemBlocks();
    ThreadProbe probe;
    OsThreadHandle handle = MakeThread(ThreadProbe::body, &probe);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(probe.waitRan());
    {
        std::lock_guard<std::mutex> lock(probe.m);
        // OsThreadHandle holds the pthread_t value of the new thread.
        EXPECT_EQ(handle, static_cast<OsThreadHandle>(probe.self));
        EXPECT_EQ(probe.arg, &probe);
    }
    // While the thread runs, MakeThread's start block is the one extra block on the debug heap.
    EXPECT_EQ(CountGlobalMemBlocks(), blocks + 1);
    probe.letGo();
    EXPECT_TRUE(waitForBlockCount(blocks));
}

TEST(OsHdrThread, MakeThreadWithoutFunctionFails) {
    LogCapture log(1);
    // A null function returns handle 0 and logs exactly one line.
    EXPECT_EQ(MakeThread(nullptr, nullptr), 0u);
    EXPECT_EQ(countOf(log.text(), "OsHdr.MakeThread(): no thread function\n"), 1);
}

TEST(OsHdrThread, TrampolineRejectsANullBlock) {
    EXPECT_EQ(ThreadTrampoline(nullptr), -1);
}

TEST(OsHdrThread, CheckThreadJoinsOrNamesTheFailure) {
    LogCapture log(5);
    // Handle 0 returns 0.
    EXPECT_EQ(CheckThread(0), 0);

    ThreadProbe joinable;
    // Released before it is even created, so the thread ends at once and the join can complete.
    joinable.letGo();
    pthread_t id;
    ASSERT_EQ(pthread_create(&id, nullptr, ThreadProbe::body, &joinable), 0);
    // A plain joinable pthread is joined and reported with 1.
    EXPECT_EQ(CheckThread(static_cast<OsThreadHandle>(id)), 1);

    OsThreadHandle self = static_cast<OsThreadHandle>(pthread_self());
    // Joining the calling thread is refused with 0 and logged as Deadlock; the log shows the
    // handle truncated to 32 bits.
    EXPECT_EQ(CheckThread(self), 0);
    std::string deadlock = "OsHdr.CheckThread(): thread " + std::to_string(static_cast<uint32_t>(self)) + " Deadlock\n";

    int blocks = CountGlobalMemBlocks();
    ThreadProbe detached;
    OsThreadHandle handle = MakeThread(ThreadProbe::body, &detached);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(detached.waitRan());
    // A MakeThread thread cannot be joined, so CheckThread returns 0 and logs "is no pthread" for
    // it.
    EXPECT_EQ(CheckThread(handle), 0);
    std::string noThread =
        "OsHdr.CheckThread(): thread " + std::to_string(static_cast<uint32_t>(handle)) + " is no pthread\n";
    ASSERT_TRUE(finishDetached(detached, blocks));

    std::string text = log.text();
    EXPECT_EQ(countOf(text, deadlock), 1) << text;
    EXPECT_EQ(countOf(text, noThread), 1) << text;
}

// Installs a SIGUSR2 handler for the test's life and restores the old one.
class ScopedUsr2Handler {
public:
    // The captureless lambda converts to a plain handler function; it only sets the flag.
    ScopedUsr2Handler() {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) { signalled = 1; };
        sigemptyset(&sa.sa_mask);
        // The previous handler is kept in old_ so the destructor can put it back.
        sigaction(SIGUSR2, &sa, &old_);
    }
    ~ScopedUsr2Handler() { sigaction(SIGUSR2, &old_, nullptr); }
    ScopedUsr2Handler(const ScopedUsr2Handler&) = delete;
    ScopedUsr2Handler& operator=(const ScopedUsr2Handler&) = delete;

    // Written by the handler and read in the sigsuspend loop, so it is a volatile sig_atomic_t.
    static volatile sig_atomic_t signalled;

private:
    struct sigaction old_;
};
volatile sig_atomic_t ScopedUsr2Handler::signalled = 0;

// Waits for SIGUSR2 without a window in which it could be missed.
void* waitForUsr2(void* started) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Only the probe's release flag and condition variable are used; the test waits on release,
    // not on ran.
    static_cast<ThreadProbe*>(started)->letGo();
    sigset_t waitMask;
    pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
    sigdelset(&waitMask, SIGUSR2);
    while (!ScopedUsr2Handler::signalled) {
        sigsuspend(&waitMask);
    }
    return nullptr;
}

TEST(OsHdrThread, KillThreadSignalsAndJoins) {
    LogCapture log(1);
    ScopedUsr2Handler handler;
    // The flag is static and keeps its value from earlier tests, so it is reset here.
    ScopedUsr2Handler::signalled = 0;
    // Keep SIGUSR2 away from this thread so it reaches only the target.
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    // The old mask is kept so it can be restored once the signal has been delivered.
    pthread_sigmask(SIG_BLOCK, &blocked, &old);

    ThreadProbe started;
    pthread_t id;
    ASSERT_EQ(pthread_create(&id, nullptr, waitForUsr2, &started), 0);
    {
        std::unique_lock<std::mutex> lock(started.m);
        ASSERT_TRUE(started.cv.wait_for(lock, std::chrono::seconds(10), [&] { return started.release; }));
    }
    // KillThread sends SIGUSR2 and joins, so by the time it returns the handler has run in the
    // target thread.
    KillThread(static_cast<OsThreadHandle>(id));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(ScopedUsr2Handler::signalled, 1);
    EXPECT_EQ(countOf(log.text(), "cannot kill thread"), 0) << log.text();
    // Handle 0 must return without doing anything.
    KillThread(0);
}

TEST(OsHdrThread, KillThreadReportsAThreadItCannotJoin) {
    LogCapture log(1);
    // SIGUSR2 would end the process by default, so the handler stays installed even though the
    // target cannot be joined.
    ScopedUsr2Handler handler;
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    int blocks = CountGlobalMemBlocks();
    ThreadProbe detached;
    OsThreadHandle handle = MakeThread(ThreadProbe::body, &detached);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(detached.waitRan());
    // The detached thread cannot be joined, so KillThread logs "cannot kill thread" with the
    // handle truncated to 32 bits.
    KillThread(handle);
    ASSERT_TRUE(finishDetached(detached, blocks));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(countOf(log.text(),
                      "OsHdr.KillThread(): cannot kill thread " + std::to_string(static_cast<uint32_t>(handle)) + "\n"),
              1)
        << log.text();
}

TEST(OsHdrModule, LoadsLooksUpAndUnloads) {
    LogCapture log(1);
    // Loads the library whose path QXJC_DELEGATE_LINE gives; it must export LogPrintf.
    OsDynamicModule module = LoadDynamicModule(QXJC_DELEGATE_LINE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetDynamicProcAdress(module, "LogPrintf", nullptr), nullptr);
    EXPECT_EQ(GetDynamicProcAdress(module, "LogPrintf", nullptr), LookupSymbol(module, "LogPrintf"));
    int fallback = 0;
    // A missing symbol gives back the supplied default and logs one line; LookupSymbol gives null
    // and logs nothing, as the single newline in the log confirms.
    EXPECT_EQ(GetDynamicProcAdress(module, "noSuchSymbol", &fallback), &fallback);
    EXPECT_EQ(LookupSymbol(module, "noSuchSymbol"), nullptr);
    // Freeing sets the handle to null; freeing again, or passing a null pointer, must be harmless.
    FreeDynamicModule(&module);
    EXPECT_EQ(module, nullptr);
    FreeDynamicModule(&module);
    FreeDynamicModule(nullptr);

    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OsHdr.GetDynamicProcAdress(noSuchSymbol): cannot load Function, error code "), 1) << text;
    EXPECT_EQ(countOf(text, "\n"), 1) << text;
}

TEST(OsHdrModule, FailuresReturnNullOrTheDefault) {
    LogCapture log(1);
    EXPECT_EQ(LoadDynamicModule("/nonexistent/libnothing.so"), nullptr);
    int fallback = 0;
    // No module means no lookup, not a search of every loaded object.
    EXPECT_EQ(GetDynamicProcAdress(nullptr, "malloc", &fallback), &fallback);
    EXPECT_EQ(LookupSymbol(nullptr, "malloc"), nullptr);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OsHdr.LoadDynamicModule(/nonexistent/libnothing.so): cannot load Module, error code "), 1)
        << text;
    EXPECT_EQ(countOf(text, "OsHdr.GetDynamicProcAdress(malloc): cannot load Function, error code no module\n"), 1)
        << text;
}

// OsCriticalSection is used directly as a pthread mutex pointer here, so its state can be probed
// with pthread_mutex_trylock.
TEST(OsHdrCriticalSection, IsRecursiveAndExcludesOtherThreads) {
    OsCriticalSection cs = nullptr;
    ASSERT_EQ(CreateCriticalSection(&cs), 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(StartCriticalSection(&cs), 0);
    EXPECT_EQ(StartCriticalSection(&cs), 0);
    // The probe runs on a separate thread, because on a recursive mutex a trylock by the owner
    // would succeed.
    auto otherThreadGets = [&cs] {
        int rc = -1;
        std::thread t([&] {
            rc = pthread_mutex_trylock(cs);
            if (rc == 0) {
                pthread_mutex_unlock(cs);
            }
        });
        t.join();
        return rc == 0;
    };
    EXPECT_FALSE(otherThreadGets());
    EXPECT_EQ(EndCriticalSection(&cs), 0);
    // After one end of two starts the lock is still held; only the second end releases it.
    EXPECT_FALSE(otherThreadGets());
    EXPECT_EQ(EndCriticalSection(&cs), 0);
    EXPECT_TRUE(otherThreadGets());
    DeleteCriticalSection(&cs);
    EXPECT_EQ(cs, nullptr);
    DeleteCriticalSection(&cs);
    DeleteCriticalSection(nullptr);
}

TEST(OsHdrCriticalSection, MisuseFailsWithLockCode) {
    LogCapture log(1);
    OsCriticalSection none = nullptr;
    // A null section cannot be locked and returns OSHDR_ERR_LOCK with one log line, as does ending
    // a null pointer; creating into a null pointer returns OSHDR_ERR_MUTEX.
    EXPECT_EQ(StartCriticalSection(&none), OSHDR_ERR_LOCK);
    EXPECT_EQ(EndCriticalSection(nullptr), OSHDR_ERR_LOCK);
    EXPECT_EQ(CreateCriticalSection(nullptr), OSHDR_ERR_MUTEX);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OsHdr.StartCriticalSection(): pthread_mutex_lock() failed\n"), 1) << text;
    EXPECT_EQ(countOf(text, "OsHdr.EndCriticalSection(): pthread_mutex_unlock() failed\n"), 1) << text;
}

#if defined(__SANITIZE_THREAD__)
// GCC defines __SANITIZE_THREAD__; Clang is asked through __has_feature, which the nested #if only
// uses where it exists.
#define QXJC_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QXJC_UNDER_TSAN 1
#endif
#endif

TEST(OsHdrCriticalSection, LeavingAnUnheldSectionFails) {
#ifdef QXJC_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer reports the deliberate misuse itself";
#endif
    LogCapture log(1);
    OsCriticalSection cs = nullptr;
    ASSERT_EQ(CreateCriticalSection(&cs), 0);
    // A recursive pthread mutex refuses an unlock by a thread that does not hold it, and that
    // refusal comes back as OSHDR_ERR_LOCK.
    EXPECT_EQ(EndCriticalSection(&cs), OSHDR_ERR_LOCK);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(countOf(log.text(), "OsHdr.EndCriticalSection(): pthread_mutex_unlock() failed\n"), 1) << log.text();
}

}  // namespace
