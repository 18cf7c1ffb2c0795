// The TCP link's receive side and packet codec, without sockets or threads.
//
// The input describes what a pad sends (ACKs, NAKs, pen reports, replies of
// the lengths its model gives them) and, between any two bytes of it, what
// the transmit thread does (publish a read or a write, withdraw it). The
// stream is cut into pieces of sizes the input also gives and fed to the
// link's own receiver. Whatever the timing, every pen report must reach the
// listener once, whole and in order; nothing else may pass for one; every
// reply that reaches it must be one the pad sent, whole; a reply sent while a
// fresh read of its id waits must reach it. Then the raw input goes through a
// receiver of its own, which must stay within its bounds whatever it is fed.
// A command built from the input must give its exact SETUP packet.
#include "FuzzStream.h"
#include "FuzzSupport.h"
#include "device/WProtocolListener.h"
#include "device/WQXTransmitMessage.h"
#include "device/WTcpPacket.h"
#include "device/WTcpReceiver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using fuzzstream::Cutter;
using fuzzstream::Input;
using fuzzsupport::require;
using Bytes = std::vector<uint8_t>;

const uint8_t kPenIds[] = {0x01, 0x10, 0x30, 0x31, 0x33, 0x34};
// Replies of a length known for every model (the capabilities only once an
// information report named the model).
const uint8_t kReplyIds[] = {0x03, 0x09, 0x0A, 0x0B, 0x14, 0x1A, 0x1B, 0x21, 0x22,
                             0x28, 0x29, 0x2A, 0x2B, 0x32, 0x40, 0x50};
const char* const kModels[] = {"STU-300", "STU-430", "STU-500", "STU-520", "STU-530", "STU-540"};

// Records what the receiver hands the listener and the transmit thread.
class Recorder : public WProtocolListener, public WTcpReceiver::Answers {
public:
    int processMessage(const uint8_t* data, uint32_t length) override {
        require(length > 0);
        // Touch every byte handed over, so that an overrun is seen.
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < length; ++i)
            sink = sink + data[i];
        delivered.emplace_back(data, data + length);
        return static_cast<int>(length);
    }
    int messageConfirmed(const uint8_t*, uint32_t length) override { return static_cast<int>(length); }
    uint32_t getTimeout() override { return 200; }
    void getStatus() override {}
    void eventReceived(uint32_t) override {}
    void answer(State state) override { answers += state != eNone; }

    std::vector<Bytes> delivered;
    size_t answers = 0;
};

void buildCommand(Input& in) {
    const size_t length = in.next() % 32;
    uint32_t flags = in.next() & 0x1F;
    const uint32_t flagsBefore = flags;
    const Bytes command = in.take(length);
    Bytes packet;
    const bool ok = WTcpPacket::build(length != 0 ? command.data() : nullptr, static_cast<uint32_t>(length), flags,
                                      packet);
    if (!ok) {
        require(packet.empty());
        return;
    }
    const bool prefixed = command[0] == WTcpPacket::ReadRequest;
    require(flags == (prefixed ? flagsBefore | WQXTransmitMessage::IsGetFeature : flagsBefore));
    if (prefixed && length > 2) {
        require(packet.size() == length + 1 && packet[0] == 0xA1 && packet[1] == 0x01);
        require(std::memcmp(packet.data() + 2, command.data() + 1, length - 1) == 0);
    } else if ((flags & WQXTransmitMessage::IsGetFeature) != 0) {
        const Bytes read{0xA1, 0x01, prefixed ? command[1] : command[0], 0x03, 0x00, 0x00, 0x12, 0x00};
        require(packet == read);
    } else {
        require(packet.size() == 8u + length);
        require(packet[0] == 0x21 && packet[1] == 0x09 && packet[2] == command[0] && packet[3] == 0x03);
        require((packet[6] | (packet[7] << 8)) == static_cast<int>(length));
        require(std::memcmp(packet.data() + 8, command.data(), length) == 0);
    }
}

// One piece of the scenario: bytes the pad sends, or what the transmit thread
// does before the next of them.
struct Segment {
    enum Kind { eBytes, eRead, eWrite, eWithdraw } kind;
    Bytes bytes;
    uint8_t id = 0;
};

Bytes infoReport(Input& in, int32_t& model) {
    const char* name = kModels[in.next() % 6];
    Bytes r(WTcpPacket::InfoModelBytes, 0x08);
    std::memcpy(r.data() + 1, name, 7);
    model = WTcpPacket::modelOfInfo(r.data(), WTcpPacket::InfoModelBytes);
    r.resize(WTcpPacket::replyLength(0x08, model), 0);
    for (size_t i = 10; i < r.size(); ++i)
        r[i] = in.next();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    Input in(data, size);
    const Bytes cutSizes = in.take(in.next() % 16);
    buildCommand(in);

    std::vector<Segment> segments;
    std::vector<Bytes> pens, replies;
    std::vector<Bytes> mustArrive;  // replies sent while a fresh read of their id waited
    int32_t model = 0;
    int fresh = -1;  // a read published with nothing sent since but pen reports
    // Returns true when the message went out without the transmit thread acting inside it.
    auto send = [&](const Bytes& message) {
        // The transmit thread may act between any two of its bytes.
        const size_t split = message.size() > 1 && (in.next() & 1) ? 1 + in.next() % (message.size() - 1) : 0;
        if (split != 0) {
            segments.push_back({Segment::eBytes, Bytes(message.begin(), message.begin() + split)});
            const uint8_t op = in.next() % 3;
            segments.push_back({op == 0 ? Segment::eRead : op == 1 ? Segment::eWrite : Segment::eWithdraw, {},
                                kReplyIds[in.next() % sizeof kReplyIds]});
            fresh = -1;
            segments.push_back({Segment::eBytes, Bytes(message.begin() + split, message.end())});
            return false;
        }
        segments.push_back({Segment::eBytes, message});
        return true;
    };
    while (!in.done()) {
        const uint8_t c = in.next();
        switch (c % 6) {
        case 0: {
            const uint8_t id = kReplyIds[(c >> 3) % sizeof kReplyIds];
            segments.push_back({Segment::eRead, {}, id});
            fresh = id;
            break;
        }
        case 1:
            segments.push_back({(c & 0x08) != 0 ? Segment::eWrite : Segment::eWithdraw, {}, 0x20});
            fresh = -1;
            break;
        case 2: {
            Bytes confirm{(c & 0x08) != 0 ? WTcpPacket::Nak : WTcpPacket::Ack};
            const Bytes rest = in.take(WTcpPacket::ConfirmLength - 1);
            confirm.insert(confirm.end(), rest.begin(), rest.end());
            fresh = -1;
            send(confirm);
            break;
        }
        case 3: {
            Bytes report{kPenIds[(c >> 3) % sizeof kPenIds]};
            const Bytes rest = in.take(WTcpPacket::penLength(report[0]) - 1);
            report.insert(report.end(), rest.begin(), rest.end());
            pens.push_back(report);
            send(report);  // leaves a read fresh unless the transmit thread acts inside it
            break;
        }
        default: {
            Bytes report;
            if ((c >> 3) % 4 == 0 || model == 0) {
                report = infoReport(in, model);
            } else {
                const uint8_t id = kReplyIds[(c >> 3) % sizeof kReplyIds];
                report = Bytes(WTcpPacket::replyLength(id, model));
                report[0] = id;
                const Bytes rest = in.take(report.size() - 1);
                std::copy(rest.begin(), rest.end(), report.begin() + 1);
            }
            replies.push_back(report);
            const bool awaited = fresh == report[0];
            if (send(report) && awaited)
                mustArrive.push_back(report);
            fresh = -1;
            break;
        }
        }
    }

    Recorder recorder;
    {
        WTcpReceiver receiver(&recorder, recorder);
        Cutter cutter(cutSizes);
        size_t publishes = 0;
        for (const Segment& s : segments) {
            switch (s.kind) {
            case Segment::eRead:
            case Segment::eWrite:
                receiver.publish(s.kind == Segment::eRead, s.id);
                ++publishes;
                break;
            case Segment::eWithdraw:
                receiver.withdraw();
                break;
            case Segment::eBytes:
                cutter.cut(s.bytes, [&](const uint8_t* piece, uint32_t n) { receiver.received(piece, n); });
                break;
            }
        }
        require(receiver.connectionChanged() == 0);
        require(recorder.answers <= publishes);
    }
    // Pen reports exactly as sent; replies a subsequence of what was sent, in order.
    std::vector<Bytes> gotPens, gotReplies;
    for (const Bytes& m : recorder.delivered)
        (WTcpPacket::isPenData(m[0]) ? gotPens : gotReplies).push_back(m);
    require(gotPens == pens);
    size_t at = 0;
    for (const Bytes& m : gotReplies) {
        while (at < replies.size() && replies[at] != m)
            ++at;
        require(at < replies.size());
        ++at;
    }
    for (const Bytes& m : mustArrive)
        require(std::find(gotReplies.begin(), gotReplies.end(), m) != gotReplies.end());

    // Any bytes at all, with the transmit thread's moves taken from them too.
    Recorder raw;
    WTcpReceiver rawReceiver(&raw, raw);
    Cutter rawCutter(cutSizes);
    rawCutter.cut(Bytes(data, data + size), [&](const uint8_t* piece, uint32_t n) {
        if ((piece[0] & 0x03) == 0)
            rawReceiver.publish((piece[0] & 0x04) != 0, piece[n - 1]);
        else if ((piece[0] & 0x03) == 1)
            rawReceiver.withdraw();
        rawReceiver.received(piece, n);
    });
    for (const Bytes& m : raw.delivered) {
        if (WTcpPacket::isPenData(m[0]))
            require(m.size() == WTcpPacket::penLength(m[0]));
        require(m[0] != WTcpPacket::Ack && m[0] != WTcpPacket::Nak);
        require(m.size() <= size);
    }
    // Only the start of one message can still be held.
    require(rawReceiver.connectionChanged() < WTcpPacket::LongestKnown);
    return 0;
}
