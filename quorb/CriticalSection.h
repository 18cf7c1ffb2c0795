// Recursive lock: the thread that holds it may lock it again; each lock needs its
// unlock.
#pragma once

#include <memory>

namespace quorb {

class CriticalSection {
public:
    // Throws Exception when the mutex cannot be created.
    CriticalSection();
    ~CriticalSection();

    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void lock();
    void unlock();
    // True when the lock was free or already held by the caller, and is now held.
    bool tryLock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorb
