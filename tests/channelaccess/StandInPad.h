// A pad for the relay and channel logic without USB: requests are recorded and answered
// from a table, and the pad "opens" without a read thread.
#pragma once

#include "channelaccess/Scribot.h"
#include "channelaccess/VirtualChannelScribot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace channel_test {

using Bytes = std::vector<std::uint8_t>;

struct PadRequest {
    enum Kind { Get, Set, Bulk };
    Kind kind;
    Bytes data;  // get: the report id; set and bulk: what the pad received

    bool operator==(const PadRequest& o) const { return kind == o.kind && data == o.data; }
};

template <class Base>
class StandInPad : public Base {
public:
    template <class... Args>
    explicit StandInPad(Args&&... args) : Base(std::forward<Args>(args)...) {}

    // What the pad answers for a get of that id; a missing id stalls.
    void setReport(std::uint8_t id, Bytes report) {
        std::lock_guard<std::mutex> guard(mutex_);
        reports_[id] = std::move(report);
    }
    void failSet(std::uint8_t id) {
        std::lock_guard<std::mutex> guard(mutex_);
        failingSets_.insert(id);
    }
    void setBulk(bool supported) { bulk_ = supported; }
    void failBulk() { bulkFails_ = true; }

    std::vector<PadRequest> requests() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    void clearRequests() {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.clear();
    }

    void startReadThread() override { this->onOpenState(openOnStart); }
    bool isBulkSupported() const override { return bulk_; }

    bool sendCmd(int kind, std::uint8_t* buffer, std::size_t& length) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (length > Scribot::kReportSize) {
            return false;
        }
        if (kind == Scribot::eCmdGet) {
            requests_.push_back({PadRequest::Get, {buffer[0]}});
            auto it = reports_.find(buffer[0]);
            if (it == reports_.end()) {
                return false;
            }
            const std::size_t n = std::min(length, it->second.size());
            std::memcpy(buffer, it->second.data(), n);
            length = n;
            return true;
        }
        requests_.push_back({PadRequest::Set, Bytes(buffer, buffer + length)});
        return length == 0 || failingSets_.count(buffer[0]) == 0;
    }

    bool sendBulk(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back({PadRequest::Bulk, Bytes(data, data + length)});
        return !bulkFails_;
    }

    // As the read thread hands over an input report.
    void pushInput(const Bytes& report) { this->onInputReport(report.data(), report.size()); }

    bool openOnStart = true;

private:
    mutable std::mutex mutex_;
    std::map<std::uint8_t, Bytes> reports_;
    std::set<std::uint8_t> failingSets_;
    std::vector<PadRequest> requests_;
    bool bulk_ = false;
    bool bulkFails_ = false;
};

// The 256-byte image data reports that carry `data` to the pad, as sendImageSlices makes them.
inline std::vector<Bytes> imageSlices(const Bytes& data) {
    std::vector<Bytes> out;
    for (std::size_t offset = 0; offset < data.size(); offset += Scribot::kSliceData) {
        const std::size_t n = std::min(data.size() - offset, Scribot::kSliceData);
        Bytes report(Scribot::kReportSize, 0);
        report[0] = 0x26;
        report[1] = static_cast<std::uint8_t>(n & 0xff);
        report[2] = static_cast<std::uint8_t>(n >> 8);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, report.begin() + 3);
        out.push_back(std::move(report));
    }
    return out;
}

}  // namespace channel_test
