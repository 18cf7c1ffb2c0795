// The optional consumer of a pad's pen data and events, supplied by an
// embedding program. The device never owns or deletes it and calls it on the
// link's receiving thread.
#pragma once

#include <cstdint>

#include "device/PadReports.h"

class SampleSink {
public:
    SampleSink() = default;
    SampleSink(const SampleSink&) = delete;
    SampleSink& operator=(const SampleSink&) = delete;
    virtual ~SampleSink() = default;

    // Free for the consumer's own use; the device never calls them.
    virtual void reserved1() {}
    virtual void reserved2() {}

    // One decoded sample; the pointer is valid only during the call.
    virtual void penSample(const pad::PenSample* sample) = 0;
    // A device event, e.g. (1024, -24) for pen data of a foreign session.
    virtual void deviceEvent(int32_t event, int32_t value) = 0;
};
