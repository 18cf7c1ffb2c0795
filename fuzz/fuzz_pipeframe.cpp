// Bytes arriving on a pipe, read by the frame reader. The input's first byte picks
// the read sizes for the codec pass; the whole input then goes through a real pipe
// into a Pipe's reader thread. Both must deliver exactly the frames that a plain
// reference parse finds, and nothing of a frame cut off at the end.
#include "channelaccess/Pipe.h"
#include "channelaccess/PipeFrame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Frame {
    std::uint8_t command;
    std::vector<std::uint8_t> payload;
    bool operator==(const Frame& o) const { return command == o.command && payload == o.payload; }
};

std::vector<Frame> reference(const std::uint8_t* data, std::size_t size) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (size - at >= 4) {
        const std::size_t length = data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16;
        if (size - at - 4 < length) {
            break;
        }
        frames.push_back({data[at], std::vector<std::uint8_t>(data + at + 4, data + at + 4 + length)});
        at += 4 + length;
    }
    return frames;
}

std::vector<Frame> throughReader(const std::uint8_t* data, std::size_t size, std::uint8_t seed) {
    std::vector<Frame> frames;
    PipeFrameReader reader;
    std::size_t at = 0;
    unsigned step = 0;
    while (at < size) {
        const std::size_t piece = 1 + ((seed * 131u + step++ * 17u) % 64u);
        const std::size_t n = std::min({piece, reader.wanted(), size - at});
        check(n > 0);
        std::memcpy(reader.next(), data + at, n);
        at += n;
        if (reader.advance(n)) {
            check((reader.data() == nullptr) == (reader.length() == 0));
            frames.push_back({reader.command(), reader.length() != 0
                                                    ? std::vector<std::uint8_t>(reader.data(),
                                                                                reader.data() + reader.length())
                                                    : std::vector<std::uint8_t>()});
        }
    }
    return frames;
}

class CollectingPipe : public Pipe {
public:
    CollectingPipe() : Pipe("FuzzPipe") {}
    ~CollectingPipe() override { close(); }
    void received(std::uint8_t command, const std::uint8_t* data, std::size_t length) override {
        check((data == nullptr) == (length == 0));
        std::lock_guard<std::mutex> hold(mutex);
        frames.push_back(
            {command, length != 0 ? std::vector<std::uint8_t>(data, data + length) : std::vector<std::uint8_t>()});
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames;
};

void throughPipe(const std::uint8_t* data, std::size_t size, const std::vector<Frame>& expected) {
    int in[2];
    int unused[2];
    check(pipe2(in, O_CLOEXEC) == 0);
    check(pipe2(unused, O_CLOEXEC) == 0);
    check(fcntl(in[1], F_SETPIPE_SZ, 1 << 20) >= 0 || size <= 65536);
    std::size_t at = 0;
    while (at < size) {
        const ssize_t w = write(in[1], data + at, size - at);
        check(w > 0);
        at += static_cast<std::size_t>(w);
    }
    ::close(in[1]);  // the reader meets the end after the last byte
    {
        CollectingPipe pipe;
        pipe.open(in[0], unused[1], true);
        std::unique_lock<std::mutex> hold(pipe.mutex);
        check(pipe.changed.wait_for(hold, std::chrono::seconds(20),
                                    [&] { return pipe.frames.size() >= expected.size(); }));
        check(pipe.frames == expected);
    }
    ::close(unused[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Frame> expected = reference(data, size);
    check(throughReader(data, size, size != 0 ? data[0] : 0) == expected);
    if (size <= 65536) {
        throughPipe(data, size, expected);
    }
    return 0;
}
