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

    // Holds the section from construction to destruction, on every path out of the
    // scope; unlock() may give it up earlier (once: later calls do nothing). Since
    // the section is recursive, a thread that holds it may nest a further Lock.
    class Lock {
    public:
        explicit Lock(CriticalSection& section) : section_(&section), held_(true) { section_->lock(); }
        ~Lock() { unlock(); }

        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        void unlock() {
            if (held_) {
                held_ = false;
                section_->unlock();
            }
        }

    private:
        CriticalSection* section_;
        bool held_;
    };

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorb
