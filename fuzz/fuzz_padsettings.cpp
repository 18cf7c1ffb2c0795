// The pad settings the device reads, from "Tablet.ini" and from memory text, through the
// configuration path the device uses: the caller's PadConfig is copied by the device, which
// opens "Tablet.ini" along the reader's search path (USERPROFILE names a private folder of
// the input, which holds the file), and the device applies what it reads while it sets up a
// colour pad. The pad is a stand-in link that answers every request at once (no bus).
// USBMap has its own target.
//
// Input: a flag byte (bit 0: the pad is opened without a device number, which keeps the
// default reply time-out), the pad's maximum pressure (2 bytes, big-endian), then for
// each key in the order of kKeys a form byte:
//   form % 4 == 0: absent;
//   form % 4 == 1 or 2: a decimal number (4 bytes follow, the top bit dropped) in the file
//                       (1) or in the memory text (2); with form & 4 the other place holds
//                       another number too, and the one in the memory text must win;
//   form % 4 == 3: a value of raw text in the file (a length byte and the text follow; line
//                  ends, NULs and backslashes become blanks).
// Checked against the settings rules read here on their own, for the numbers written and, for
// raw text, for whatever number a fresh PadConfig reads from it: the reply time-out the
// device takes, and the brightness, background, pen colour, pen thickness and ink threshold
// reports the pad receives.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/PadConfig.h"
#include "device/PadReports.h"
#include "device/WProtocol.h"
#include "device/WQXDevice.h"
#include "device/WQXTransmitMessage.h"
#include "FuzzScratch.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::expect;
using Bytes = std::vector<std::uint8_t>;

// The last three are only read (the key-exchange limits when EncryptData is set): nothing
// that this set-up does shows them.
enum Key {
    kTimeout,
    kBrightness,
    kBackground,
    kForeground,
    kThickness,
    kInkThreshold,
    kEncrypt,
    kCalcKeyTime,
    kCreateKeyTime,
    kKeyCount
};
const char* const kKeys[kKeyCount] = {"ScribotTimeout", "LcdBrightness", "BackgroundColor",
                                      "ForegroundColor", "PenThickness",  "InkThreshold",
                                      "EncryptData",     "CalcKeyTime",   "CreateKeyTime"};

// An STU-540 as the device reads it: a 12-byte information report, an 11-byte capabilities
// report (no encryption is set up for it), and short answers to the rest.
class AnsweringPad : public WProtocol {
public:
    AnsweringPad(WProtocolListener* listener, std::uint16_t maxPressure) : listener_(listener), maxP_(maxPressure) {}

    void start() override {}
    bool isOpen() override { return true; }
    void flushQueue() override {}
    int getProtocolType() override { return eProtocolUsb; }
    int getDeviceName(std::string& out) override {
        out = "dev_bus_001_002";
        return 0;
    }
    std::uint32_t getQueueSize() override { return 0; }

    void sendMessage(const std::uint8_t* data, std::uint32_t length, std::uint32_t flags) override {
        expect(length > 0);
        if ((flags & WQXTransmitMessage::IsGetFeature) != 0) {
            expect(length == 2 && data[0] == pad::READ_REQUEST);
            const Bytes r = answer(data[1]);
            listener_->processMessage(r.data(), static_cast<std::uint32_t>(r.size()));
            return;
        }
        written[data[0]].emplace_back(data, data + length);
        listener_->messageConfirmed(data, length);
    }

    // Every report the pad was given, by report id, in order.
    std::map<std::uint8_t, std::vector<Bytes>> written;

private:
    Bytes answer(std::uint8_t id) const {
        switch (id) {
        case 0x08:
            return {0x08, 'S', 'T', 'U', '-', '5', '4', '0', 0, 0, 1, 8};
        case 0x09:
            return {0x09, 0x25, 0x80, 0x16, 0x80, static_cast<std::uint8_t>(maxP_ >> 8),
                    static_cast<std::uint8_t>(maxP_), 0x03, 0x20, 0x01, 0xe0};
        case 0x0b:
            return {0x0b, '5', '4', '0', '0', 'F', '7', 'A', '8', 'B', '9'};
        default:
            return {id, 0, 0, 0, 0};
        }
    }

    WProtocolListener* const listener_;
    const std::uint16_t maxP_;
};

Bytes rgb565(std::uint8_t id, std::uint32_t colour) {
    const std::uint32_t r = (colour >> 16) & 0xff, g = (colour >> 8) & 0xff, b = colour & 0xff;
    const std::uint32_t v = (r & 0xf8) * 256 + (g & 0xfc) * 8 + b / 8;
    return {id, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

Bytes penColour(std::uint32_t colour, int thickness) {
    Bytes r = rgb565(0x28, colour);
    r.push_back(static_cast<std::uint8_t>(thickness & 3));
    return r;
}

// One line's value: a backslash at its end would join the next key's line to it.
std::string cleanText(const std::uint8_t* data, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(data), n);
    for (char& c : s) {
        if (c == '\n' || c == '\r' || c == '\0' || c == '\\')
            c = ' ';
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || size > 4096)
        return 0;
    const std::uint16_t maxP = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    std::string file;
    std::string memory;
    bool known[kKeyCount] = {};
    bool raw[kKeyCount] = {};
    int value[kKeyCount] = {};
    std::size_t at = 3;
    for (int k = 0; k < kKeyCount && at < size; ++k) {
        const std::uint8_t form = data[at++];
        if (form % 4 == 1 || form % 4 == 2) {
            if (size - at < 4)
                return 0;
            const std::uint32_t number =
                (data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24) & 0x7fffffffu;
            at += 4;
            const std::string line = std::string(kKeys[k]) + " = ";
            known[k] = true;
            value[k] = static_cast<int>(number);
            (form % 4 == 1 ? file : memory) += line + std::to_string(number) + "\n";
            // The other place holds another number: memory text is looked at first.
            if (form & 4) {
                (form % 4 == 1 ? memory : file) += line + std::to_string(number ^ 0x55) + "\n";
                if (form % 4 == 1)
                    value[k] = static_cast<int>(number ^ 0x55);
            }
        } else if (form % 4 == 3) {
            if (at >= size)
                return 0;
            const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
            file += std::string(kKeys[k]) + " = " + cleanText(data + at + 1, n) + "\n";
            at += 1 + n;
            raw[k] = true;
        }
    }
    fuzzsupport::ScratchFolder folder("fuzz_padsettings");
    {
        FILE* f = std::fopen((folder.path() + "/" + PadConfig::FileName).c_str(), "we");
        expect(f != nullptr);
        expect(std::fwrite(file.data(), 1, file.size(), f) == file.size());
        std::fclose(f);
    }
    static fuzzsupport::EnvironmentSlot<256> userProfile("USERPROFILE");
    userProfile.set(folder.path() + "/");
    const PadConfig given(memory.empty() ? nullptr : memory.c_str(), nullptr, nullptr);
    // Raw text: whatever number the configuration makes of it.
    for (int k = 0; k < kKeyCount; ++k) {
        if (raw[k])
            known[k] = PadConfig(given).getValue(kKeys[k], value[k]) == 0;
    }

    AnsweringPad* pad = nullptr;
    std::unique_ptr<WQXDevice> device;
    device = std::make_unique<WQXDevice>(
        [&](WProtocolListener* listener, const std::string&) {
            auto link = std::make_unique<AnsweringPad>(listener, maxP);
            pad = link.get();
            return link;
        },
        (data[0] & 1) != 0 ? 0 : 1, given, 0, nullptr);
    expect(pad != nullptr && device->getModel() == 6);

    const bool timeoutRead = known[kTimeout] && (data[0] & 1) == 0;
    expect(device->getTimeout() ==
           static_cast<std::uint32_t>(timeoutRead ? value[kTimeout] : WQXDevice::kDefaultReplyTimeoutMs));

    std::map<std::uint8_t, std::vector<Bytes>> expected;
    if (known[kBrightness]) {
        const int level = ((value[kBrightness] & 0xff) + 42) / 85;
        if (level != 3)
            expected[0x2b].push_back({0x2b, static_cast<std::uint8_t>(level), 0});
    }
    expected[0x29].push_back(rgb565(0x29, known[kBackground] ? static_cast<std::uint32_t>(value[kBackground]) : 0xffffff));
    std::uint32_t colour = 0;
    int thickness = 1;
    expected[0x28].push_back(penColour(colour, thickness));
    if (known[kForeground]) {
        colour = static_cast<std::uint32_t>(value[kForeground]);
        expected[0x28].push_back(penColour(colour, thickness));
    }
    if (known[kThickness]) {
        thickness = ((value[kThickness] & 0xff) + 84) / 85;
        expected[0x28].push_back(penColour(colour, thickness == 0 ? 1 : thickness));
    }
    if (known[kInkThreshold]) {
        const double scaled = std::trunc(value[kInkThreshold] * static_cast<double>(maxP) / 1000.0);
        const int t = scaled >= maxP ? maxP - 1 : static_cast<int>(std::max(scaled, 0.0));
        if (t > 0)
            expected[0x22].push_back({0x22, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8),
                                      static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)});
    }
    for (std::uint8_t id : {0x2b, 0x29, 0x28, 0x22})
        expect(pad->written[id] == expected[id]);
    userProfile.clear();
    return 0;
}
