// Counting semaphore for hand-over and wake-up between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorb {

class FileAttributes;

class CountingSemaphore {
public:
    // timedWait with this waits without limit.
    static constexpr std::uint32_t kForever = 0xFFFFFFFFu;

    // Unnamed, process-private, count 0. Throws Exception on failure.
    CountingSemaphore();
    // The named semaphore "/" + name, created with count 0 and the attributes' mode
    // (0666 without attributes) unless it exists. It is closed, never unlinked, by
    // the destructor. Throws Exception on failure.
    explicit CountingSemaphore(const std::string& name, const FileAttributes* attributes = nullptr);
    ~CountingSemaphore();

    CountingSemaphore(const CountingSemaphore&) = delete;
    CountingSemaphore& operator=(const CountingSemaphore&) = delete;

    // Blocks until a count is taken; signals do not end the wait.
    void wait();
    // True when a count was taken within ms milliseconds; kForever always yields true.
    bool timedWait(std::uint32_t ms);
    bool post();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorb
