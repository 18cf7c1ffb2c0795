// A listener that records what a link hands it and lets a test wait, with a
// deadline, until something has arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "device/WProtocolListener.h"

class RecordingListener : public WProtocolListener {
public:
    using Bytes = std::vector<uint8_t>;

    // Copies the message under the lock, wakes any waiter, and reports the whole length as
    // handled.
    int processMessage(const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.emplace_back(data, data + length);
        m_changed.notify_all();
        return static_cast<int>(length);
    }

    // Records confirmations the same way as messages, in a separate list.
    int messageConfirmed(const uint8_t* command, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_confirmed.emplace_back(command, command + length);
        m_changed.notify_all();
        return static_cast<int>(length);
    }

    // Read by the link, possibly while the test changes m_timeout from another thread.
    uint32_t getTimeout() override { return m_timeout; }
    void getStatus() override {}

    void eventReceived(uint32_t code) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(code);
        m_changed.notify_all();
    }

    // Returns a copy taken under the lock, so the caller can inspect it while the link keeps
    // appending.
    std::vector<Bytes> messages() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    std::vector<Bytes> confirmed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_confirmed;
    }
    std::vector<uint32_t> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // The wait helpers compare absolute counts, so clearing lets a test wait for new arrivals from
    // zero.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
        m_confirmed.clear();
        m_events.clear();
    }

    // Waits until at least n messages / confirmations have arrived.
    bool waitMessages(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The predicate runs under m_mutex inside waitFor. Returns false if the count is not
        // reached by the limit.
        return waitFor(limit, [&] { return m_messages.size() >= n; });
    }
    bool waitConfirmed(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return waitFor(limit, [&] { return m_confirmed.size() >= n; });
    }

    // Atomic because the test thread may set it while the link reads it.
    std::atomic<uint32_t> m_timeout{200};

private:
    bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate form rechecks after spurious wakeups and returns its final value when the
        // limit expires.
        return m_changed.wait_for(lock, limit, done);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_messages;
    std::vector<Bytes> m_confirmed;
    std::vector<uint32_t> m_events;
};
