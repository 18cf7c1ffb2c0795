// The pad's answers on their way to the host: interrupt reports and get-feature replies,
// through qxvchelper's relay (the read thread's hand-over of a finished interrupt read, the
// reply patches, the channel packet and the ServerPipe's frame) into a real pipe, read back
// here. A stand-in pad answers the requests (no USB, no read thread); the host's packets go
// in as the plug-in's data frames would hand them over.
//
// Input: a flag byte (bit 0: the pad offers bulk), then steps, each an operation byte, a
// length byte and that many bytes:
//   op % 4 == 0: an interrupt read ends with result (op / 4) % 3 of {0, time-out, no device}
//                and the bytes as what was read (the length as the count the read gives);
//   op % 4 == 1: the host asks for feature report bytes[0]; the pad fails when bytes[1] is
//                odd, else answers with the bytes behind;
//   op % 4 == 2: the host starts an image of mode bytes[0];
//   op % 4 == 3: the host ends the image.
// Checked against the relay's rules read here on their own: each step puts exactly the
// expected frames on the pipe (whole, in order, of bounded size), the report as the pad
// sent it, cut to its pen-data length, and the replies patched only where they must be.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "channelaccess/ChannelPacket.h"
#include "channelaccess/HelperMain.h"
#include "channelaccess/PipeFrame.h"
#include "channelaccess/Scribot.h"
#include "channelaccess/VirtualChannelScribot.h"
#include "FuzzSupport.h"

namespace {

using fuzzsupport::require;
using Bytes = std::vector<std::uint8_t>;

constexpr int kTimedOut = -7;   // LIBUSB_ERROR_TIMEOUT
constexpr int kNoDevice = -4;   // LIBUSB_ERROR_NO_DEVICE

// What the pad does for the step in hand.
struct PadScript {
    bool bulk = false;
    bool failGet = false;
    Bytes answer;
};
PadScript g_script;

class StandInPad : public ClientScribot {
public:
    explicit StandInPad(VirtualChannelScribot::Impl& owner) : ClientScribot(owner) {}

    void startReadThread() override { onOpenState(true); }
    bool isBulkSupported() const override { return g_script.bulk; }

    bool sendCmd(int kind, std::uint8_t* buffer, std::size_t& length) override {
        require(length <= kReportSize);
        if (kind != eCmdGet)
            return true;
        if (g_script.failGet)
            return false;
        length = std::min(length, g_script.answer.size());
        if (length > 0)
            std::memcpy(buffer, g_script.answer.data(), length);
        return true;
    }
    bool sendBulk(const std::uint8_t* data, std::size_t length) override {
        return fuzzsupport::takeBulk(data, length, kMaxCollected);
    }

    // A finished interrupt read, with the read thread's buffer of kInputSize bytes.
    bool interruptRead(int rc, const Bytes& read, int transferred) {
        std::uint8_t buffer[kInputSize] = {};
        if (!read.empty())
            std::memcpy(buffer, read.data(), std::min(read.size(), sizeof buffer));
        return takeInterruptInput(rc, buffer, transferred);
    }
};

StandInPad* g_pad = nullptr;

// qxvchelper's server with its pipe open on two pipes of ours: one that never brings
// anything, one whose frames we read. Kept for the whole run, like the program's own.
struct Relay {
    Relay() : server(stop, [](VirtualChannelScribot::Impl& owner) {
                  auto pad = std::make_unique<StandInPad>(owner);
                  g_pad = pad.get();
                  return pad;
              }) {
        int toHelper[2];
        int toHost[2];
        require(::pipe2(toHelper, O_CLOEXEC) == 0 && ::pipe2(toHost, O_CLOEXEC) == 0);
        idle = toHelper[1];
        host = toHost[0];
        require(::fcntl(host, F_SETFL, O_NONBLOCK) == 0);
        server.pipe.open(toHelper[0], toHost[1], true);
    }
    ~Relay() {
        ::close(idle);
        ::close(host);
    }

    quorb::CountingSemaphore stop;
    HelperServer server;
    int idle = -1;
    int host = -1;
};

Relay& relay() {
    static Relay r;
    return r;
}

// Everything on the pipe to the host now, as data frames read by a plain parse; no bytes
// of a frame may be missing (the relay writes whole frames before it returns).
std::vector<Bytes> framesToHost() {
    Bytes bytes;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(relay().host, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        require(bytes.size() - at >= 4 && bytes[at] == ePipeData);
        const std::size_t length = bytes[at + 1] | bytes[at + 2] << 8 | bytes[at + 3] << 16;
        require(length >= 1 && length <= 1 + Scribot::kReportSize && bytes.size() - at - 4 >= length);
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return frames;
}

void host(const Bytes& packet, const std::vector<Bytes>& expected) {
    relay().server.client.received(packet.data(), packet.size());
    require(framesToHost() == expected);
}

// How much of a pen data report goes on; other reports go whole.
std::size_t penDataLength(const Bytes& r) {
    if (r.empty())
        return 0;
    struct Cut {
        std::uint8_t id;
        std::size_t longerThan;
        std::size_t kept;
    };
    static const Cut cuts[] = {{0x01, 6, 7}, {0x10, 16, 17}, {0x30, 8, 9}, {0x31, 20, 21}, {0x33, 16, 17}, {0x34, 10, 11}};
    for (const Cut& c : cuts) {
        if (r[0] == c.id)
            return r.size() > c.longerThan ? c.kept : r.size();
    }
    return r.size();
}

Bytes typed(std::uint8_t type, const Bytes& body) {
    Bytes p{type};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 8192)
        return 0;
    g_script = PadScript{};
    g_script.bulk = (data[0] & 1) != 0;
    host({ePacketControl, eControlStartAccess}, {{ePacketControl, eControlStartAccess, 1}});
    require(g_pad != nullptr);

    int collecting = -1;  // the image mode being collected
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::uint8_t op = data[at];
        const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
        const Bytes bytes(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        switch (op % 4) {
        case 0: {
            const int rc = (op / 4) % 3 == 0 ? 0 : (op / 4) % 3 == 1 ? kTimedOut : kNoDevice;
            const Bytes read(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, Scribot::kInputSize)));
            const bool going = g_pad->interruptRead(rc, read, static_cast<int>(n));
            require(going == (rc != kNoDevice));
            std::vector<Bytes> expected;
            if (rc == 0)
                expected.push_back(typed(ePacketInputReport, Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(penDataLength(read)))));
            require(framesToHost() == expected);
            break;
        }
        case 1: {
            g_script.failGet = n >= 2 && (bytes[1] & 1) != 0;
            g_script.answer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 2)), bytes.end());
            Bytes reply = g_script.answer;
            const std::uint8_t id = n > 0 ? bytes[0] : 0;
            if (id == 0x09 && !reply.empty()) {
                if (reply.size() <= 16)
                    reply.resize(17, 0);
                reply[15] |= 0x01;
                if (g_script.bulk)
                    reply[16] |= 0x40;
            } else if (id == 0x03 && collecting >= 0 && reply.size() > 1) {
                reply[1] = 1;
            }
            std::vector<Bytes> expected;
            if (n > 0 && !g_script.failGet)
                expected.push_back(typed(ePacketGetFeature, reply));
            host(typed(ePacketGetFeature, n > 0 ? Bytes{bytes[0]} : Bytes{}), expected);
            break;
        }
        case 2: {
            const std::uint8_t mode = n > 0 ? bytes[0] : 0x0f;
            if (mode == 0x0f || (g_script.bulk && mode > 1))
                collecting = mode;
            host({ePacketSetFeature, 0x25, mode}, {{ePacketSetFeature, 0x25, 1}});
            break;
        }
        default: {
            // Nothing was collected: a compressed image cannot be inflated, a raw one is empty.
            const bool inflates = collecting == 0x0f || (collecting == 3 && g_script.bulk);
            const std::uint8_t ok = collecting >= 0 && inflates ? 0 : 1;
            collecting = -1;
            host({ePacketSetFeature, 0x27}, {{ePacketSetFeature, 0x27, ok}});
            break;
        }
        }
    }
    host({ePacketControl, eControlStopAccess}, {{ePacketControl, eControlStopAccess, 1}});
    g_pad = nullptr;
    return 0;
}
