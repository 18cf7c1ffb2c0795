// Base of every worker thread: run() executes on a new joinable POSIX thread.
//
// The owner calls start, join and the destructor, never concurrently. There is no
// stop request here: a subclass keeps its own stop flag or state, and its own
// destructor makes run() return and joins before this destructor runs. This
// destructor only detaches a thread that was started and never joined; the object
// must not be destroyed while run() still executes.
#pragma once

#include "quorb/NonCopyable.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorb {

class Thread : public NonCopyable {
public:
    Thread();
    virtual ~Thread();

    // Returns once the thread exists; run() begins only after start has recorded
    // the handle and the running state. False when running already or when the
    // thread cannot be created.
    bool start();
    // The same with the given stack size in bytes; 0 is the plain start. False also
    // when the size is refused.
    bool start(std::size_t stackSize);
    // When running, waits for the thread to end; afterwards it may be started again.
    void join();
    // Started and not yet joined (stays true after run() has returned).
    bool isRunning() const;
    // The handle of the last started thread.
    pthread_t getId() const;

    static pthread_t self();
    // True when the whole time elapsed, false when a signal cut it short.
    static bool sleep(std::uint32_t ms);
    // Ends the calling thread.
    static void exit();
    static void yield();

protected:
    virtual void run() = 0;

private:
    static void* threadMain(void* arg);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorb
