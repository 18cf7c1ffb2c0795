// The relay pieces on their own: the packet queue between two threads and the FIFO
// variant of the pipe over real named FIFOs.
#include "channelplugin/FIFO.h"
#include "channelplugin/PacketQueue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each drain offers queued packets to the callback, and every seventh call refuses with 1016;
// since the got list must still read 0 to 1999 in order, a refused packet has to be offered again
// on a later drain, neither dropped nor duplicated.
TEST(PacketQueue, ConsumerGetsEveryPacketOnceInOrderWhileTheProducerRuns) {
    PacketQueue queue;
    constexpr int kPackets = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kPackets; ++i) {
            const std::string text = std::to_string(i);
            queue.push(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        }
    });
    std::vector<std::string> got;
    int refuseEvery = 0;
    // Drain may find the queue empty while the producer is still pushing, so this loop keeps
    // calling it until all packets have arrived.
    while (got.size() < kPackets) {
        queue.drain([&](const std::uint8_t* data, std::uint32_t length) {
            if (++refuseEvery % 7 == 0) {
                return 1016;  // the client is full now and then
            }
            got.emplace_back(reinterpret_cast<const char*>(data), length);
            return 0;
        });
    }
    producer.join();
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    }
    // After the consumer has taken every packet and the producer is joined, nothing may remain
    // queued.
    EXPECT_EQ(queue.size(), 0u);
}

TEST(PacketQueue, AnEmptyPacketIsOfferedWithCountZeroAndAValidPointer) {
    PacketQueue queue;
    // A null pointer with length zero is accepted as a packet; the callback must still receive a
    // non-null pointer.
    ASSERT_TRUE(queue.push(nullptr, 0));
    int calls = 0;
    EXPECT_EQ(queue.drain([&](const std::uint8_t* data, std::uint32_t length) {
        ++calls;
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(length, 0u);
        return 0;
    }),
              21);
    EXPECT_EQ(calls, 1);
}

class RecordingFifo : public FIFO {
public:
    using FIFO::FIFO;
    // Closing here, before the members of this class are destroyed, keeps received from touching a
    // destroyed mutex or list.
    ~RecordingFifo() override { close(); }
    void received(std::uint8_t command, const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> hold(mutex);
        // A null data pointer is stored as an empty payload.
        frames.emplace_back(command, data ? Bytes(data, data + length) : Bytes());
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint8_t, Bytes>> frames;
};

class Fifo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters of this array in place, so the array holds the created
        // directory's name.
        char pattern[] = "/tmp/qp-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        toUs = dir + "/to-us";
        fromUs = dir + "/from-us";
        ASSERT_EQ(mkfifo(toUs.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(fromUs.c_str(), 0600), 0);
    }
    // remove_all deletes both FIFOs along with the directory.
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The directory iterator holds a descriptor of its own while counting, but it does so on every
    // call, so counts stay comparable.
    static std::size_t fdCount() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                      std::filesystem::directory_iterator()));
    }
    std::string dir, toUs, fromUs;
};

TEST_F(Fifo, FailuresThrowTheirTextAndLeaveNoFd) {
    struct Case {
        std::string readPath;
        std::string writePath;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir + "/missing", fromUs, dir + "/missing: No such file or directory"},
        {toUs, dir + "/missing", dir + "/missing: No such file or directory"},
        {toUs, fromUs, "timeout"},  // nobody reads fromUs; time-out 0 tries once
    };
    // Each failing open must close whatever it had opened, so the descriptor count has to match
    // this baseline after every case.
    const std::size_t before = fdCount();
    for (const Case& c : cases) {
        RecordingFifo fifo("TestFifo");
        try {
            fifo.open(c.readPath.c_str(), c.writePath.c_str(), 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(fdCount(), before) << c.message;
    }
    EXPECT_THROW(RecordingFifo("TestFifo", toUs.c_str(), fromUs.c_str(), 0), std::runtime_error);
    EXPECT_EQ(fdCount(), before);
}

TEST_F(Fifo, WaitsForAReaderAndThenCarriesFrames) {
    // The peer's blocking open of our write end returns once we open it.
    int peerReads = -1;
    std::thread peer([&] { peerReads = ::open(fromUs.c_str(), O_RDONLY | O_CLOEXEC); });
    // The peer thread is started first because opening the write end of a FIFO only completes once
    // a reader has opened it.
    RecordingFifo fifo("TestFifo", toUs.c_str(), fromUs.c_str(), -1);
    peer.join();
    ASSERT_GE(peerReads, 0);
    // Opening toUs for writing does not block here because the fifo already holds its read end.
    const int peerWrites = ::open(toUs.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(peerWrites, 0);

    ASSERT_TRUE(fifo.send(ePipeData, "hi", 2));
    std::uint8_t frame[6] = {};
    ASSERT_EQ(read(peerReads, frame, sizeof frame), 6);
    // A frame is one command byte, then a three-byte little-endian length, then the payload: "hi"
    // gives 00 02 00 00 'h' 'i'.
    EXPECT_EQ(Bytes(frame, frame + 6), (Bytes{0x00, 0x02, 0x00, 0x00, 'h', 'i'}));

    const std::uint8_t ping[4] = {0x80, 0, 0, 0};
    ASSERT_EQ(write(peerWrites, ping, sizeof ping), 4);
    {
        std::unique_lock<std::mutex> hold(fifo.mutex);
        // Frames arrive through received, hence the lock and condition variable; the 20-second
        // limit makes a missing frame fail the test instead of hanging it.
        ASSERT_TRUE(fifo.changed.wait_for(hold, std::chrono::seconds(20), [&] { return !fifo.frames.empty(); }));
        EXPECT_EQ(fifo.frames[0].first, ePipePing);
    }
    fifo.close();
    ::close(peerReads);
    ::close(peerWrites);
}

}  // namespace
