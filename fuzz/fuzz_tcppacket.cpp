// The TCP link's packet codec, without sockets or threads.
//
// Differential: the input describes what a pad sends (ACKs, NAKs, pen
// reports, replies to reads, bytes that start no message, quiet gaps); the
// stream made of it is cut into pieces of sizes the input also gives and fed
// to the reader, and what the reader hands on must be exactly what was sent,
// in order, each message once. Then the raw input goes through a reader of
// its own, which must stay within its bounds whatever it is fed. A command
// built from the input must give its exact SETUP packet.
#include "FuzzStream.h"
#include "FuzzSupport.h"
#include "device/WQXTransmitMessage.h"
#include "device/WTcpPacket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using fuzzstream::Cutter;
using fuzzstream::Input;
using fuzzsupport::require;
using Bytes = std::vector<uint8_t>;

struct Event {
    char kind;  // 'A' answered, 'N' refused, 'D' delivered
    Bytes bytes;
    bool operator==(const Event& o) const { return kind == o.kind && bytes == o.bytes; }
};

const uint8_t kPenIds[] = {0x01, 0x10, 0x30, 0x31, 0x33, 0x34};
// Ids the device reads, and one whose length the link does not know.
const uint8_t kReplyIds[] = {0x03, 0x08, 0x09, 0x0A, 0x0B, 0x14, 0x1A, 0x1B, 0x21,
                             0x22, 0x28, 0x29, 0x2A, 0x2B, 0x32, 0x40, 0x50, 0x04};

// Plays the link: waits for the replies in the order they were sent.
class ModelReceiver : public WTcpPacket::Receiver {
public:
    explicit ModelReceiver(std::vector<int> replies) : m_replies(std::move(replies)) {}
    void answer(uint8_t id) override { events.push_back({id == WTcpPacket::Nak ? 'N' : 'A', {}}); }
    void deliver(const uint8_t* data, uint32_t length) override {
        require(length > 0);
        if (m_next < m_replies.size() && data[0] == m_replies[m_next])
            ++m_next;
        events.push_back({'D', Bytes(data, data + length)});
    }
    int awaitedReply() override { return m_next < m_replies.size() ? m_replies[m_next] : WTcpPacket::NoReply; }

    std::vector<Event> events;

private:
    const std::vector<int> m_replies;
    size_t m_next = 0;
};

// Checks the reader's bounds on any stream: whole answers, pen reports of
// their lengths, replies only of the awaited id and never beyond their longest.
class BoundsReceiver : public WTcpPacket::Receiver {
public:
    explicit BoundsReceiver(int awaited) : m_awaited(awaited) {}
    void answer(uint8_t) override {}
    void deliver(const uint8_t* data, uint32_t length) override {
        require(length > 0);
        // Touch every byte handed over, so that an overrun is seen.
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < length; ++i)
            sink = sink + data[i];
        if (WTcpPacket::isPenData(data[0]))
            require(length == WTcpPacket::penLength(data[0]));
        else
            require(data[0] == (m_awaited & 0xFF) && length <= WTcpPacket::replySize(data[0]).longest);
    }
    int awaitedReply() override { return m_awaited; }

private:
    const int m_awaited;
};

void buildCommand(Input& in) {
    const size_t length = in.next() % 32;
    uint32_t flags = in.next() & 0x1F;
    const Bytes command = in.take(length);
    Bytes packet;
    const bool ok = WTcpPacket::build(length != 0 ? command.data() : nullptr, static_cast<uint32_t>(length), flags,
                                      packet);
    if (!ok) {
        require(packet.empty());
        return;
    }
    if (command[0] == WTcpPacket::ReadRequest) {
        require((flags & WQXTransmitMessage::IsGetFeature) != 0);
        require(packet[0] == 0xA1 && packet[1] == 0x01 && packet[2] == command[1]);
        if (length == 2)
            require(packet.size() == 8 && packet[6] == 0x12 && packet[7] == 0x00);
        else
            require(packet.size() == length + 1 && std::memcmp(packet.data() + 2, command.data() + 1, length - 1) == 0);
    } else {
        require(packet.size() == 8u + length);
        require(packet[0] == 0x21 && packet[1] == 0x09 && packet[2] == command[0] && packet[3] == 0x03);
        require((packet[6] | (packet[7] << 8)) == static_cast<int>(length));
        require(std::memcmp(packet.data() + 8, command.data(), length) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    Input in(data, size);
    const Bytes cutSizes = in.take(in.next() % 16);
    buildCommand(in);

    // What the pad sends, in bursts that end with a quiet gap.
    std::vector<Bytes> bursts(1);
    std::vector<Event> expected;
    std::vector<int> replies;
    while (!in.done()) {
        const uint8_t c = in.next();
        Bytes& burst = bursts.back();
        switch (c % 5) {
        case 0: {
            const uint8_t id = (c & 0x08) != 0 ? WTcpPacket::Nak : WTcpPacket::Ack;
            const Bytes rest = in.take(WTcpPacket::ConfirmLength - 1);
            burst.push_back(id);
            burst.insert(burst.end(), rest.begin(), rest.end());
            expected.push_back({id == WTcpPacket::Nak ? 'N' : 'A', {}});
            break;
        }
        case 1: {
            Bytes report{kPenIds[(c >> 3) % sizeof kPenIds]};
            const Bytes rest = in.take(WTcpPacket::penLength(report[0]) - 1);
            report.insert(report.end(), rest.begin(), rest.end());
            burst.insert(burst.end(), report.begin(), report.end());
            expected.push_back({'D', report});
            break;
        }
        case 2: {
            const uint8_t id = kReplyIds[(c >> 3) % sizeof kReplyIds];
            const WTcpPacket::ReplySize sizes = WTcpPacket::replySize(id);
            const uint32_t longest = std::min<uint32_t>(sizes.longest, 256);
            const uint32_t length = sizes.shortest + in.next() % (longest - sizes.shortest + 1);
            Bytes report{id};
            const Bytes rest = in.take(length - 1);
            report.insert(report.end(), rest.begin(), rest.end());
            burst.insert(burst.end(), report.begin(), report.end());
            replies.push_back(id);
            expected.push_back({'A', {}});
            expected.push_back({'D', report});
            // Shorter than its longest form: only a quiet stream ends it.
            if (length < sizes.longest)
                bursts.emplace_back();
            break;
        }
        case 3: {
            // Bytes no message starts with.
            const size_t n = 1 + in.next() % 8;
            for (size_t i = 0; i < n; ++i)
                burst.push_back(static_cast<uint8_t>(0x60 | (in.next() & 0x1F)));
            break;
        }
        default:
            bursts.emplace_back();
            break;
        }
    }

    ModelReceiver model(replies);
    WTcpPacket::Reader reader;
    Cutter cutter(cutSizes);
    uint64_t now = 0;
    for (const Bytes& burst : bursts) {
        cutter.cut(burst, [&](const uint8_t* piece, uint32_t n) {
            reader.push(piece, n, now, model);
            // Not yet quiet long enough: nothing may end here.
            const size_t before = model.events.size();
            reader.quiet(now + WTcpPacket::SettleMs - 1, model);
            require(model.events.size() == before);
            require(reader.held() <= WTcpPacket::MaxHeld);
        });
        now += WTcpPacket::SettleMs;
        reader.quiet(now, model);
        ++now;
    }
    require(reader.held() == 0);
    require(model.events == expected);

    // Any bytes at all, awaiting the reply the input's first byte names.
    Cutter rawCutter(cutSizes);
    BoundsReceiver bounds(size != 0 ? data[0] : WTcpPacket::NoReply);
    WTcpPacket::Reader raw;
    rawCutter.cut(Bytes(data, data + size), [&](const uint8_t* piece, uint32_t n) {
        raw.push(piece, n, 0, bounds);
        require(raw.held() <= WTcpPacket::MaxHeld);
    });
    raw.quiet(WTcpPacket::SettleMs, bounds);
    // Only an answer or a pen report can still be waiting for its rest.
    require(raw.held() < WTcpPacket::penLength(0x31));
    raw.reset();
    require(raw.held() == 0);
    return 0;
}
