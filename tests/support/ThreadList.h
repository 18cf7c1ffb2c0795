// The threads of the test's own process, for tests that check nothing is left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace threadlist {

inline std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ids.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
    }
    return ids;
}

// The threads not in `before` that are still listed once they have had `timeout` to go.
// A joined thread can stay listed for a moment: the kernel wakes its joiner before it
// takes the thread off the list, so a count taken at once may still include it.
inline std::vector<pid_t> newThreadsLeft(const std::set<pid_t>& before,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<pid_t> left;
        for (const pid_t id : threadIds()) {
            if (before.count(id) == 0) {
                left.push_back(id);
            }
        }
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) {
            return left;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace threadlist
