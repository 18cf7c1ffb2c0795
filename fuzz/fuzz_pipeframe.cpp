// Bytes that qxvchelper writes into the plug-in's pipe, up to the client. The input's first
// byte picks the read sizes and the client's answers; the rest is the byte stream. It is
// taken the way the plug-in's reader takes it (the frame reader, in pieces), each frame goes
// to the plug-in's pipe side, which queues data frames, and the queue is drained the way
// DriverPoll drains it, with a client that sometimes refuses. The client must get exactly
// the data frames a plain reference parse finds, in order, whole, each once, and nothing of
// a frame cut off at the end.
#include "channelaccess/PipeFrame.h"
#include "channelplugin/CitrixPipe.h"
#include "channelplugin/IcaInterface.h"
#include "channelplugin/PacketQueue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"

using fuzzsupport::require;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Frame {
    std::uint8_t command;
    Bytes payload;
};

std::vector<Frame> reference(const std::uint8_t* data, std::size_t size) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (size - at >= 4) {
        const std::size_t length = data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16;
        if (size - at - 4 < length)
            break;
        frames.push_back({data[at], Bytes(data + at + 4, data + at + 4 + length)});
        at += 4 + length;
    }
    return frames;
}

// The client: refuses a packet now and then (busy, or no link yet), as the seed says.
class Client {
public:
    explicit Client(std::uint8_t seed) : seed_(seed) {}

    int write(const std::uint8_t* data, std::uint32_t length) {
        require(length == 0 || data != nullptr);
        const unsigned turn = calls_++;
        if ((seed_ & 0x80) && ((seed_ + turn * 7u) % 5u) == 0)
            return turn % 2 ? 1016 : kIcaNoClientLink;
        got.emplace_back(data, data + length);
        return 0;
    }

    std::vector<Bytes> got;

private:
    std::uint8_t seed_;
    unsigned calls_ = 0;
};

void poll(PacketQueue& queue, Client& client) {
    const int rc = queue.drain([&](const std::uint8_t* data, std::uint32_t length) { return client.write(data, length); });
    require(rc == kIcaNothingToSend || rc == kIcaClientBusy || rc == kIcaNoClientLink);
    require((rc == kIcaNothingToSend) == (queue.size() == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t seed = data[0];
    ++data;
    --size;

    PacketQueue queue;
    CitrixPipe pipe(queue);  // never opened: only its frame handling is used
    Client client(seed);
    // One reader for the whole run, as one serves a pipe for its whole life: its buffer
    // keeps the size of the largest claim, so a claim of megabytes costs once, not per input.
    static PipeFrameReader reader;
    std::size_t frames = 0;
    std::size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        const std::size_t piece = 1 + ((seed * 131u + step++ * 17u) % 64u);
        const std::size_t n = std::min({piece, reader.wanted(), size - at});
        require(n > 0);
        std::memcpy(reader.next(), data + at, n);
        at += n;
        if (reader.advance(n)) {
            require((reader.data() == nullptr) == (reader.length() == 0));
            pipe.received(reader.command(), reader.data(), reader.length());
            ++frames;
            if ((seed & 0x40) || frames % 4 == 0)
                poll(queue, client);
        }
    }
    for (std::size_t round = 0; queue.size() != 0; ++round) {
        require(round <= frames);
        poll(queue, client);
    }

    const std::vector<Frame> expected = reference(data, size);
    require(frames == expected.size());
    std::size_t consumed = 0;
    for (const Frame& f : expected)
        consumed += 4 + f.payload.size();
    require(reader.pending() == size - consumed);
    std::vector<Bytes> wanted;
    for (const Frame& f : expected) {
        if (f.command == ePipeData)
            wanted.push_back(f.payload);
    }
    require(client.got == wanted);
    // Completes a frame cut off at the end (its bytes do not matter) for the next input.
    while (reader.pending() != 0)
        reader.advance(reader.wanted());
    return 0;
}
