// The TCP link's receive side and packet codec, without sockets or threads.
//
// The input describes what a pad sends (ACKs, NAKs, pen reports, replies in
// either of the forms the decode table gives their id, ReplyForms.h) and,
// between any two bytes of it, what the transmit thread does (publish a read
// or a write, withdraw it). Bodies hold no byte that starts a message, and a
// reply sent short is never followed by messages that add up to its longer
// form, so that the stream has one reading only; it is cut into pieces of
// sizes the input gives, never where another form of a reply would end (there
// the piece ends the reply, and no reader can know better). Fed to the link's
// own reader, every message must come out as sent; fed to its receiver, every
// pen report reaches the listener once, whole and in order, nothing else
// passes for one, every reply that reaches it is one the pad sent, whole, and
// a reply sent while a fresh read of its id waits reaches it.
// Then the raw input goes through a reader and a receiver of their own: each
// message must end at one of its id's lengths or with its piece, never before
// its shortest form, nothing may be lost or made up, and no more than a reply
// and one unfinished message may be held. A command built from the input must
// give its exact SETUP packet.
#include "FuzzStream.h"
#include "FuzzSupport.h"
#include "device/WProtocolListener.h"
#include "device/WQXTransmitMessage.h"
#include "device/WTcpPacket.h"
#include "device/WTcpReceiver.h"
#include "tests/support/ReplyForms.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using fuzzstream::Cutter;
using fuzzstream::Input;
using fuzzsupport::require;
using Bytes = std::vector<uint8_t>;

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

// Body bytes: none starts a message.
Bytes body(Input& in, size_t n) {
    Bytes b = in.take(n);
    b.resize(n, 0);
    for (uint8_t& x : b)
        x |= 0x80;
    return b;
}

struct Sent {
    Bytes message;
    bool shortForm = false;  // a reply of two forms, sent in the shorter
};

// A reply sent short must not be followed by messages that end where its longer form would:
// then both readings hold. Such a reply is sent in its longer form instead (its own body then
// rules the shorter out).
void oneReadingOnly(std::vector<Sent>& sent, Input& in) {
    for (size_t i = sent.size(); i-- > 0;) {
        if (!sent[i].shortForm)
            continue;
        const replyforms::Forms& f = *replyforms::reply(sent[i].message[0]);
        size_t sum = 0;
        for (size_t j = i + 1; j < sent.size() && sum < f.full - f.minimum; ++j)
            sum += sent[j].message.size();
        if (sum == f.full - f.minimum) {
            const Bytes more = body(in, f.full - f.minimum);
            sent[i].message.insert(sent[i].message.end(), more.begin(), more.end());
            sent[i].shortForm = false;
        }
    }
}

// Records the messages a bare reader hands on and where each piece ended.
class Cuts : public WTcpPacket::Sink {
public:
    void message(const uint8_t* data, uint32_t length) override {
        require(length > 0);
        messages.emplace_back(data, data + length);
        ends.push_back(pieceEnd);
    }
    std::vector<Bytes> messages;
    std::vector<size_t> ends;  // the stream offset where the piece each message ended in ended
    size_t pieceEnd = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384)
        return 0;
    Input in(data, size);
    const Bytes cutSizes = in.take(in.next() % 16);
    buildCommand(in);

    // What the pad sends, message by message, with what the transmit thread does before each.
    struct Planned {
        Segment::Kind before = Segment::eBytes;  // eBytes: nothing
        uint8_t readId = 0;
        Sent sent;
        size_t split = 0;  // the transmit thread acts after this many bytes (0: not inside)
        Segment::Kind inside = Segment::eBytes;
        uint8_t insideId = 0;
    };
    std::vector<Planned> plan;
    while (!in.done()) {
        const uint8_t c = in.next();
        Planned p;
        switch (c % 6) {
        case 0:
            p.before = Segment::eRead;
            p.readId = replyforms::kReplies[(c >> 3) % std::size(replyforms::kReplies)].id;
            break;
        case 1:
            p.before = (c & 0x08) != 0 ? Segment::eWrite : Segment::eWithdraw;
            break;
        case 2:
            p.sent.message = {(c & 0x08) != 0 ? WTcpPacket::Nak : WTcpPacket::Ack};
            break;
        case 3:
            p.sent.message = {replyforms::kPens[(c >> 3) % std::size(replyforms::kPens)].id};
            break;
        default: {
            const replyforms::Forms& f = replyforms::kReplies[(c >> 3) % std::size(replyforms::kReplies)];
            p.sent.shortForm = f.minimum != f.full && (in.next() & 1) != 0;
            p.sent.message = {f.id};
            break;
        }
        }
        if (!p.sent.message.empty()) {
            const uint8_t id = p.sent.message[0];
            const replyforms::Forms* f = replyforms::reply(id);
            const size_t length =
                f == nullptr ? replyforms::fixedLength(id) : p.sent.shortForm ? f->minimum : f->full;
            const Bytes rest = body(in, length - 1);
            p.sent.message.insert(p.sent.message.end(), rest.begin(), rest.end());
            if (length > 1 && (in.next() & 1) != 0) {
                p.split = 1 + in.next() % (length - 1);
                const uint8_t op = in.next() % 3;
                p.inside = op == 0 ? Segment::eRead : op == 1 ? Segment::eWrite : Segment::eWithdraw;
                p.insideId = replyforms::kReplies[in.next() % std::size(replyforms::kReplies)].id;
            }
        }
        plan.push_back(std::move(p));
    }
    {
        std::vector<Sent> sent;
        for (const Planned& p : plan)
            if (!p.sent.message.empty())
                sent.push_back(p.sent);
        oneReadingOnly(sent, in);
        size_t k = 0;
        for (Planned& p : plan)
            if (!p.sent.message.empty()) {
                p.sent = sent[k++];
                p.split = std::min(p.split, p.sent.message.size() - 1);
            }
    }

    // The stream, where its pieces may not end, and the segments the receiver is fed.
    std::vector<Bytes> sentMessages;
    for (const Planned& p : plan)
        if (!p.sent.message.empty())
            sentMessages.push_back(p.sent.message);
    const std::vector<size_t> noCut = replyforms::formEnds(sentMessages);
    std::vector<Segment> segments;
    std::vector<Bytes> pens, replies;
    std::vector<Bytes> mustArrive;  // replies sent while a fresh read of their id waited
    int fresh = -1;  // a read published with nothing sent since but pen reports
    size_t offset = 0;
    std::vector<size_t> segmentStart;  // stream offset of each byte segment
    for (const Planned& p : plan) {
        if (p.before != Segment::eBytes) {
            segments.push_back({p.before, {}, p.readId});
            fresh = p.before == Segment::eRead ? p.readId : -1;
        }
        if (p.sent.message.empty())
            continue;
        const Bytes& m = p.sent.message;
        const uint8_t id = m[0];
        const bool reply = replyforms::reply(id) != nullptr;
        const bool pen = !reply && id != WTcpPacket::Ack && id != WTcpPacket::Nak;
        // The transmit thread may act between two bytes, unless a piece may not end there.
        const bool split = p.split != 0 && std::find(noCut.begin(), noCut.end(), offset + p.split) == noCut.end();
        if (split) {
            segmentStart.push_back(offset);
            segments.push_back({Segment::eBytes, Bytes(m.begin(), m.begin() + static_cast<long>(p.split))});
            segments.push_back({p.inside, {}, p.insideId});
            segmentStart.push_back(offset + p.split);
            segments.push_back({Segment::eBytes, Bytes(m.begin() + static_cast<long>(p.split), m.end())});
            fresh = -1;
        } else {
            segmentStart.push_back(offset);
            segments.push_back({Segment::eBytes, m});
        }
        if (pen) {
            pens.push_back(m);
        } else if (reply) {
            replies.push_back(m);
            if (!split && fresh == id)
                mustArrive.push_back(m);
            fresh = -1;
        } else {
            fresh = -1;
        }
        offset += m.size();
    }

    // Pieces: each byte segment cut in turn by the input's sizes, never where noCut says.
    auto pieces = [&](const std::function<void(const Segment&, const uint8_t*, uint32_t)>& feed) {
        size_t s = 0, turn = 0;
        for (const Segment& seg : segments) {
            if (seg.kind != Segment::eBytes) {
                feed(seg, nullptr, 0);
                continue;
            }
            const size_t base = segmentStart[s++];
            for (size_t at = 0; at < seg.bytes.size();) {
                size_t n = cutSizes.empty() ? seg.bytes.size() - at : cutSizes[turn++ % cutSizes.size()] + 1u;
                n = std::min(n, seg.bytes.size() - at);
                while (at + n < seg.bytes.size() &&
                       std::find(noCut.begin(), noCut.end(), base + at + n) != noCut.end())
                    ++n;
                // Each piece in a block of its own size, so that a read past it is seen.
                std::unique_ptr<uint8_t[]> piece(new uint8_t[n]);
                std::memcpy(piece.get(), seg.bytes.data() + at, n);
                feed(seg, piece.get(), static_cast<uint32_t>(n));
                at += n;
            }
        }
    };

    // The bare reader gives back every message as sent.
    {
        WTcpPacket::Reader reader;
        Cuts cuts;
        pieces([&](const Segment&, const uint8_t* piece, uint32_t n) {
            if (piece != nullptr)
                reader.push(piece, n, cuts);
        });
        require(cuts.messages == sentMessages);
        require(reader.held() == 0);
    }

    Recorder recorder;
    {
        WTcpReceiver receiver(&recorder, recorder);
        size_t publishes = 0;
        pieces([&](const Segment& seg, const uint8_t* piece, uint32_t n) {
            switch (seg.kind) {
            case Segment::eRead:
            case Segment::eWrite:
                receiver.publish(seg.kind == Segment::eRead, seg.id);
                ++publishes;
                break;
            case Segment::eWithdraw:
                receiver.withdraw();
                break;
            case Segment::eBytes:
                receiver.received(piece, n);
                break;
            }
        });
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
    WTcpPacket::Reader rawReader;
    Cuts rawCuts;
    Cutter rawCutter(cutSizes);
    size_t fed = 0;
    rawCutter.cut(Bytes(data, data + size), [&](const uint8_t* piece, uint32_t n) {
        if ((piece[0] & 0x03) == 0)
            rawReceiver.publish((piece[0] & 0x04) != 0, piece[n - 1]);
        else if ((piece[0] & 0x03) == 1)
            rawReceiver.withdraw();
        rawReceiver.received(piece, n);
        fed += n;
        rawCuts.pieceEnd = fed;
        rawReader.push(piece, n, rawCuts);
    });
    for (const Bytes& m : raw.delivered) {
        if (WTcpPacket::isPenData(m[0]))
            require(m.size() == replyforms::fixedLength(m[0]));
        require(m[0] != WTcpPacket::Ack && m[0] != WTcpPacket::Nak);
        require(m.size() <= size);
    }
    // Nothing lost or made up; each message at one of its lengths, or to the end of its piece
    // (a reply never before its shortest form).
    size_t consumed = 0;
    for (size_t i = 0; i < rawCuts.messages.size(); ++i) {
        const Bytes& m = rawCuts.messages[i];
        require(std::equal(m.begin(), m.end(), data + consumed));
        consumed += m.size();
        const bool toPieceEnd = consumed == rawCuts.ends[i];
        if (const size_t fixed = replyforms::fixedLength(m[0]); fixed != 0) {
            require(m.size() == fixed);
        } else if (const replyforms::Forms* f = replyforms::reply(m[0])) {
            require(m.size() >= f->minimum);
            require(m.size() == f->minimum || m.size() == f->full || toPieceEnd);
        } else {
            require(toPieceEnd);
        }
    }
    require(consumed + rawReader.held() == size);
    // Only a reply and one unfinished message behind it can still be held.
    require(rawReader.held() < WTcpPacket::MostHeld);
    require(rawReceiver.connectionChanged() < WTcpPacket::MostHeld);
    return 0;
}
