// Holds a quorb::CriticalSection for one scope.
#pragma once

#include "quorb/CriticalSection.h"

namespace device_detail {

class ScopedLock {
public:
    explicit ScopedLock(quorb::CriticalSection& cs) : m_cs(cs) { m_cs.lock(); }
    ~ScopedLock() { m_cs.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    quorb::CriticalSection& m_cs;
};

}  // namespace device_detail
