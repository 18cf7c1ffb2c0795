// Helpers for tests that must know a thread is blocked, or must interrupt it with
// a signal, without sleeping.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace qtest {

inline pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Polls cond until it holds or the timeout passes (measured on the monotonic clock).
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// True while the thread sleeps in the kernel (state 'S'), as in a futex or nanosleep.
inline bool isBlocked(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Runs a clean-up when a test leaves early, so that no thread is left blocked.
class OnExit {
public:
    explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> f_;
};

// Counts deliveries of SIGUSR1 while alive; installed without SA_RESTART so that
// every delivery interrupts the call it lands in. The old disposition comes back.
class ScopedSignalCounter {
public:
    ScopedSignalCounter() {
        count().store(0);
        struct sigaction sa {};
        sa.sa_handler = &ScopedSignalCounter::onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
    }
    ~ScopedSignalCounter() { sigaction(SIGUSR1, &old_, nullptr); }
    ScopedSignalCounter(const ScopedSignalCounter&) = delete;
    ScopedSignalCounter& operator=(const ScopedSignalCounter&) = delete;

    int delivered() const { return count().load(); }

    // Waits until the thread blocks, signals it and waits for the handler to run.
    bool interruptWhenBlocked(pthread_t thread, const std::atomic<pid_t>& tid) {
        const int before = delivered();
        if (!waitUntil([&] { return tid.load() != 0 && isBlocked(tid.load()); })) {
            return false;
        }
        pthread_kill(thread, SIGUSR1);
        return waitUntil([&] { return delivered() > before; });
    }

private:
    static std::atomic<int>& count() {
        static std::atomic<int> n{0};
        return n;
    }
    static void onSignal(int) { count().fetch_add(1); }

    struct sigaction old_ {};
};

}  // namespace qtest
