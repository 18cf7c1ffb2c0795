// A link that carries the device's requests straight to a simulated pad's
// model, without a bus: reads are answered with the pad's report, writes are
// applied and confirmed, as the USB link does. Replies go to the listener on
// the caller's thread, or, when deferred, on the link's own delivery thread
// (as input from a pad's worker thread would).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/WProtocol.h"
#include "support/SimPad.h"

class SimPadLink : public WProtocol {
public:
    using Bytes = std::vector<uint8_t>;

    struct Options {
        bool opens = true;
        int protocolType = eProtocolUsb;
        std::string deviceName = "dev_bus_001_00b";
        // Read replies come in a 256-byte zero-padded buffer, like the USB link's.
        bool usbBuffer = true;
        // Replies are handed over by a thread of the link, not inside sendMessage.
        bool deferred = false;
    };

    SimPadLink(WProtocolListener* listener, std::shared_ptr<simpad::SimPad> pad, Options options)
        : m_listener(listener), m_pad(std::move(pad)), m_options(std::move(options)) {
        if (m_options.deferred)
            m_thread = std::thread([this] { deliverLoop(); });
    }
    SimPadLink(WProtocolListener* listener, std::shared_ptr<simpad::SimPad> pad)
        : SimPadLink(listener, std::move(pad), Options{}) {}

    ~SimPadLink() override {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void start() override {
        std::lock_guard<std::mutex> hold(m_mutex);
        ++m_starts;
        m_open = m_options.opens;
    }
    bool isOpen() override {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_open;
    }
    void flushQueue() override {}
    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override {
        Bytes command(data, data + length);
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_sent.push_back({command, flags});
            if (!m_open)
                return;
        }
        if (length >= 2 && data[0] == 0x80) {
            simpad::Reply reply = m_pad->get(data[1], 256);
            if (reply.fault != simpad::Fault::None)
                return;  // a read that failed is not confirmed; the wait runs out
            Bytes report = reply.data;
            if (m_options.usbBuffer)
                report.resize(256, 0);
            hand([this, report] { m_listener->processMessage(report.data(), static_cast<uint32_t>(report.size())); });
        } else if (length >= 1) {
            simpad::Reply reply = m_pad->set(command);
            const uint32_t confirmed = reply.fault == simpad::Fault::None ? length : 1;
            hand([this, command, confirmed] { m_listener->messageConfirmed(command.data(), confirmed); });
        }
    }
    int getProtocolType() override { return m_options.protocolType; }
    int getDeviceName(std::string& out) override {
        out = m_options.deviceName;
        return 0;
    }
    uint32_t getQueueSize() override { return 0; }

    // Hands the pad's queued input reports to the listener (on the caller's
    // thread), as the USB worker would.
    size_t deliverInput() {
        size_t n = 0;
        while (std::optional<Bytes> report = m_pad->takeInput()) {
            m_listener->processMessage(report->data(), static_cast<uint32_t>(report->size()));
            ++n;
        }
        return n;
    }

    // Everything the device sent, in order: command bytes and flags.
    std::vector<std::pair<Bytes, uint32_t>> sent() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sent;
    }
    int starts() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_starts;
    }

private:
    void hand(std::function<void()> delivery) {
        if (!m_options.deferred) {
            delivery();
            return;
        }
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_pending.push_back(std::move(delivery));
        }
        m_wake.notify_all();
    }

    void deliverLoop() {
        std::unique_lock<std::mutex> hold(m_mutex);
        for (;;) {
            m_wake.wait(hold, [this] { return m_stop || !m_pending.empty(); });
            if (m_stop)
                return;
            std::function<void()> next = std::move(m_pending.front());
            m_pending.pop_front();
            hold.unlock();
            next();
            hold.lock();
        }
    }

    WProtocolListener* const m_listener;
    const std::shared_ptr<simpad::SimPad> m_pad;
    const Options m_options;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_open = false;
    int m_starts = 0;
    bool m_stop = false;
    std::vector<std::pair<Bytes, uint32_t>> m_sent;
    std::deque<std::function<void()>> m_pending;
    std::thread m_thread;  // last: it uses everything above
};
