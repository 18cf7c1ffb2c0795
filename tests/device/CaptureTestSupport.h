// What the capture and image-upload tests share: a device over a simulated pad of any
// profile, with the pad's side of the key exchanges plugged in, over a link that can also
// carry bulk transfers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DeviceTestSupport.h"
#include "support/SimPad.h"
#include "support/SimPadExchange.h"
#include "support/SimPadUploads.h"

// SimPadLink plus what image upload and the RSA exchange need: a bulk transfer, as an open USB
// link has, and reads named by the report id alone (the read flag set, no 0x80 in front).
class ExchangeLink : public SimPadLink {
public:
    ExchangeLink(WProtocolListener* listener, std::shared_ptr<simpad::SimPad> pad, Options options, bool bulk)
        : SimPadLink(listener, pad, std::move(options)), m_listener(listener), m_pad(std::move(pad)), m_bulk(bulk) {}

    void sendMessage(const uint8_t* data, uint32_t length, uint32_t flags) override {
        if ((flags & WQXTransmitMessage::IsGetFeature) != 0 && length >= 1 && data[0] != 0x80) {
            const uint8_t read[2] = {0x80, data[0]};
            SimPadLink::sendMessage(read, sizeof read, flags);
            return;
        }
        SimPadLink::sendMessage(data, length, flags);
    }
    void sendBulk(uint8_t commandId, const uint8_t* data, uint32_t length, uint32_t) override {
        m_pad->bulk(simpad::Bytes(data, data + length));
        // As the USB link: confirmed whether or not the transfer went through.
        m_listener->messageConfirmed(&commandId, 1);
    }
    bool isBulkSupported() override { return m_bulk; }

private:
    WProtocolListener* const m_listener;
    const std::shared_ptr<simpad::SimPad> m_pad;
    const bool m_bulk;
};

inline simpad::PadProfile profileOf(const std::string& model) {
    return *simpad::findModel(model);
}

// A monochrome pad that agrees its key by Diffie-Hellman: an STU-500 with the long
// capabilities report (the short one leaves encryption off).
inline simpad::PadProfile dhMonochromeProfile() {
    simpad::PadProfile p = profileOf("STU-500");
    p.shortCaps = false;
    return p;
}

struct RigSetup {
    simpad::PadProfile profile = profileOf("STU-430");
    std::string config;  // memory configuration text
    uint32_t intent = 3;
    int port = -1;
    bool bulk = false;
    SimPadLink::Options link;
};

// A device over a simulated pad that plays its side of the key exchanges (`peer`). Every link
// the device makes (one more per USB reset of a colour pad) is listed in `links`.
class CaptureRig {
public:
    explicit CaptureRig(const RigSetup& setup)
        : pad(std::make_shared<simpad::SimPad>(setup.profile)), peer(std::make_shared<simpad::SimPadExchange>()) {
        pad->setResponder(peer);
        const PadConfig config(setup.config.empty() ? nullptr : setup.config.c_str(), nullptr, nullptr);
        const SimPadLink::Options options = setup.link;
        const bool bulk = setup.bulk;
        device = std::make_unique<TestDevice>(
            [this, options, bulk](WProtocolListener* listener, const std::string&) {
                auto made = std::make_unique<ExchangeLink>(listener, pad, options, bulk);
                links.push_back(made.get());
                return made;
            },
            setup.port, config, setup.intent, &sink);
    }

    ExchangeLink& link() { return *links.back(); }
    // Hands the pad's queued input reports to the device, as the USB worker does.
    size_t deliver() { return link().deliverInput(); }
    std::vector<simpad::Bytes> sets(uint8_t id) { return pad->sets(id); }

    ConfigSandbox sandbox;  // no stray "Tablet.ini" reaches the device
    std::shared_ptr<simpad::SimPad> pad;
    std::shared_ptr<simpad::SimPadExchange> peer;
    RecordingSink sink;
    std::vector<ExchangeLink*> links;
    std::unique_ptr<TestDevice> device;  // last: goes first
};

// --- Images and pen samples ---------------------------------------------------------------

namespace capture_test {

inline void put16(simpad::Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(simpad::Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

struct Rgb {
    uint8_t r, g, b;
};

// A 24-bit BMP of `width` x `height` (rows stored bottom first) and the pad's form of it:
// RGB565, high byte first, top row first.
struct ColourImage {
    simpad::Bytes bmp;
    simpad::Bytes rgb565;
};

inline ColourImage colourImage(uint32_t width, uint32_t height, Rgb (*pixel)(uint32_t x, uint32_t y)) {
    const uint32_t stride = (24 * width + 31) / 32 * 4;
    ColourImage out;
    simpad::Bytes& b = out.bmp;
    b = {'B', 'M'};
    put32(b, 54 + stride * height);
    put32(b, 0);
    put32(b, 54);
    put32(b, 40);
    put32(b, width);
    put32(b, height);
    put16(b, 1);
    put16(b, 24);
    for (int i = 0; i < 6; ++i)
        put32(b, 0);
    for (uint32_t stored = 0; stored < height; ++stored) {
        const uint32_t y = height - 1 - stored;
        simpad::Bytes row;
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb p = pixel(x, y);
            row.insert(row.end(), {p.b, p.g, p.r});
        }
        row.resize(stride, 0);
        b.insert(b.end(), row.begin(), row.end());
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Rgb p = pixel(x, y);
            const uint16_t v = static_cast<uint16_t>(((p.r & 0xF8) << 8) | ((p.g << 3) & 0x07E0) | (p.b >> 3));
            out.rgb565.push_back(static_cast<uint8_t>(v >> 8));
            out.rgb565.push_back(static_cast<uint8_t>(v));
        }
    }
    return out;
}

inline Rgb stripes(uint32_t x, uint32_t y) {
    return {static_cast<uint8_t>(x / 100 * 32), static_cast<uint8_t>(y * 60),
            static_cast<uint8_t>(255 - x / 100 * 32)};
}

// A colour pad with a display of only four rows, so that an image stays small.
inline simpad::PadProfile smallColour(const std::string& model) {
    simpad::PadProfile p = profileOf(model);
    p.lcdHeight = 4;
    return p;
}

inline simpad::PenSample sample(uint8_t state, uint16_t pressure, uint16_t x, uint16_t y,
                                uint16_t timestamp = 0, uint16_t sequence = 0) {
    simpad::PenSample s;
    s.state = state;
    s.pressure = pressure;
    s.x = x;
    s.y = y;
    s.timestamp = timestamp;
    s.sequence = sequence;
    return s;
}

inline void expectSample(const pad::PenSample& got, const simpad::PenSample& sent, int32_t timestamp,
                         uint32_t sequence) {
    EXPECT_EQ(-1, got.tag);
    EXPECT_EQ(sent.state, got.state);
    EXPECT_EQ(sent.pressure, got.pressure);
    EXPECT_EQ(sent.x, got.x);
    EXPECT_EQ(sent.y, got.y);
    EXPECT_EQ(timestamp, got.timestamp);
    EXPECT_EQ(sequence, got.sequence);
}

}  // namespace capture_test
