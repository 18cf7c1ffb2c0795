// What the device tests share: a sink that records, a device with its
// protected capture and busy hooks opened up, and a device built over a
// simulated pad's model through SimPadLink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ConfigSandbox.h"
#include "SimPadLink.h"
#include "device/PadConfig.h"
#include "device/SampleSink.h"
#include "device/WQXDevice.h"
#include "support/SimPad.h"

class RecordingSink : public SampleSink {
public:
    void penSample(const pad::PenSample* sample) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_samples.push_back(*sample);
        m_changed.notify_all();
    }
    void deviceEvent(int32_t event, int32_t value) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.emplace_back(event, value);
    }
    std::vector<pad::PenSample> samples() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_samples;
    }
    std::vector<std::pair<int32_t, int32_t>> events() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_events;
    }
    // True once at least n samples have arrived.
    bool waitSamples(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_changed.wait_for(hold, limit, [&] { return m_samples.size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<pad::PenSample> m_samples;
    std::vector<std::pair<int32_t, int32_t>> m_events;
};

// Its link must answer on the caller's thread: a link thread calling in while
// this class is still being built (or already torn down) would race with it.
class TestDevice : public WQXDevice {
public:
    using WQXDevice::WQXDevice;
    using WQXDevice::acquireBusy;
    using WQXDevice::pollUntilReady;
    using WQXDevice::releaseBusy;
    using WQXDevice::setCapturing;
};

struct DeviceSetup {
    std::string model = "STU-540";
    uint32_t intent = 3;
    std::string config;  // memory configuration text
    int port = -1;
    SimPadLink::Options link;

    static DeviceSetup of(std::string model, uint32_t intent = 3, std::string config = {}, int port = -1) {
        DeviceSetup s;
        s.model = std::move(model);
        s.intent = intent;
        s.config = std::move(config);
        s.port = port;
        return s;
    }
};

// A device over a simulated pad of one model. Every link the device makes
// (the first, and one per USB reset of a colour pad) is listed in `links`.
class DeviceOnSimPad {
public:
    explicit DeviceOnSimPad(DeviceSetup setup) : pad(simpad::SimPad::create(setup.model)) {
        const PadConfig config(setup.config.empty() ? nullptr : setup.config.c_str(), nullptr, nullptr);
        const SimPadLink::Options options = setup.link;
        device = std::make_unique<TestDevice>(
            [this, options](WProtocolListener* listener, const std::string&) {
                auto made = std::make_unique<SimPadLink>(listener, pad, options);
                links.push_back(made.get());
                return made;
            },
            setup.port, config, setup.intent, &sink);
    }
    explicit DeviceOnSimPad(const std::string& model) : DeviceOnSimPad(DeviceSetup::of(model)) {}

    SimPadLink& link() { return *links.back(); }

    // The SET reports of one id the pad received, in order.
    std::vector<simpad::Bytes> sets(uint8_t id) { return pad->sets(id); }

    ConfigSandbox sandbox;  // no stray "Tablet.ini" reaches the device
    std::shared_ptr<simpad::SimPad> pad;
    RecordingSink sink;
    std::vector<SimPadLink*> links;
    std::unique_ptr<TestDevice> device;  // last: goes first
};
