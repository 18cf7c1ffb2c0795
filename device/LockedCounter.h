// A signed 64-bit counter under its own lock.
#pragma once

#include <cstdint>

#include "quorb/CriticalSection.h"

class LockedCounter {
public:
    explicit LockedCounter(int64_t value = 0) : m_value(value) {}
    LockedCounter(const LockedCounter&) = delete;
    LockedCounter& operator=(const LockedCounter&) = delete;

    void set(int64_t value) {
        quorb::CriticalSection::Lock hold(m_lock);
        m_value = value;
    }
    // The new value.
    uint32_t increment() {
        quorb::CriticalSection::Lock hold(m_lock);
        return static_cast<uint32_t>(++m_value);
    }
    uint32_t decrement() {
        quorb::CriticalSection::Lock hold(m_lock);
        return static_cast<uint32_t>(--m_value);
    }
    // Increments only when the value is `expected`; true when it did. Lets
    // two claimants back off instead of both waiting on a value the other
    // one raised.
    bool incrementFrom(int64_t expected) {
        quorb::CriticalSection::Lock hold(m_lock);
        if (m_value != expected)
            return false;
        ++m_value;
        return true;
    }
    bool greaterThan(int64_t n) {
        quorb::CriticalSection::Lock hold(m_lock);
        return m_value > n;
    }
    bool lessThan(int64_t n) {
        quorb::CriticalSection::Lock hold(m_lock);
        return m_value < n;
    }
    int64_t value() {
        quorb::CriticalSection::Lock hold(m_lock);
        return m_value;
    }

private:
    quorb::CriticalSection m_lock;
    int64_t m_value;  // guarded by m_lock
};
