/*
 * Tests Pipe through RecordingPipe from PipeTestSupport, using real OS pipes and a socketpair. The
 * tests cover the bytes a send puts on the wire, whole and ordered delivery however reads split
 * the stream, refused and timed-out sends, wake and close, which fds the pipe owns and their
 * flags, SIGPIPE being held off, and senders on several threads. The PipeTraced tests point the
 * trace at a scratch file and look in it for the messages the pipe writes.
 */
#include "channelaccess/Pipe.h"
#include "channelaccess/Trace.h"

#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

namespace {

using namespace pipetest;
using namespace std::chrono_literals;

// F_GETFD fails on a descriptor that is no longer open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Spins with yield rather than sleeping, until cond holds or the deadline passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Since i*31 repeats every 256 bytes, the i>>8 term shifts each later block. Byte 256 is
        // seed+1 while byte 0 is seed, so a block out of place would show.
        b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    }
    return b;
}

// Two Pipes facing each other over two real pipes, as the plug-in and qxvchelper do.
struct Linked {
    // The released ends are handed to Pipes opened with owns=true, and each Pipe closes them
    // itself.
    PipeFds ab;  // a writes, b reads
    PipeFds ba;  // b writes, a reads
    RecordingPipe a{"PipeA"};
    RecordingPipe b{"PipeB"};
    Linked() {
        a.open(ba.releaseRead(), ab.releaseWrite(), true);
        b.open(ab.releaseRead(), ba.releaseWrite(), true);
    }
};

TEST(Pipe, CarriesFramesOfEverySizeBothWays) {
    Linked link;
    // The sizes cover an empty payload, one byte, one past 16 bits of length and the largest
    // payload allowed.
    const std::vector<std::size_t> sizes = {0, 1, 300, 65537, PipeFrame::kMaxPayload};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(link.a.send(ePipeData, pattern(sizes[i], static_cast<std::uint8_t>(i)).data(), sizes[i]));
    }
    // b sends while it is also receiving, so both directions are carried at once.
    ASSERT_TRUE(link.b.send(ePipePing, nullptr, 0));
    ASSERT_TRUE(link.b.waitFor(sizes.size()));
    ASSERT_TRUE(link.a.waitFor(1));

    const std::vector<Frame> got = link.b.frames();
    ASSERT_EQ(got.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i].command, ePipeData);
        EXPECT_EQ(got[i].payload.size(), sizes[i]);
        EXPECT_TRUE(got[i].payload == pattern(sizes[i], static_cast<std::uint8_t>(i))) << "frame " << i;
        // nullData is set exactly for the frame with no payload.
        EXPECT_EQ(got[i].nullData, sizes[i] == 0);
    }
    EXPECT_EQ(link.a.frames()[0].command, ePipePing);
}

TEST(Pipe, WritesExactlyTheFrameBytes) {
    PipeFds out;
    PipeFds unused;
    RecordingPipe pipe;
    pipe.open(unused.read, out.write, false);

    ASSERT_TRUE(pipe.send(ePipeStop, nullptr, 0));
    EXPECT_EQ(readBytes(out.read, 4), (Bytes{0x2a, 0x00, 0x00, 0x00}));

    const Bytes chunk = pattern(300, 7);
    ASSERT_TRUE(pipe.send(ePipeData, chunk.data(), chunk.size()));
    // 300 bytes of payload give the length bytes 0x2c 0x01 0x00.
    Bytes expected = {0x00, 0x2c, 0x01, 0x00};
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(readBytes(out.read, expected.size()), expected);
}

// An unopened pipe, a payload one byte too large, and a null pointer with a nonzero length are all
// refused. In each case not a single byte reaches the pipe.
TEST(Pipe, RefusesWhatItCannotSendAndWritesNothing) {
    RecordingPipe unopened;
    EXPECT_FALSE(unopened.send(ePipePing, nullptr, 0));

    PipeFds out;
    PipeFds unused;
    RecordingPipe pipe;
    pipe.open(unused.read, out.write, false);
    const Bytes tooBig(PipeFrame::kMaxPayload + 1);
    EXPECT_FALSE(pipe.send(ePipeData, tooBig.data(), tooBig.size()));
    EXPECT_FALSE(pipe.send(ePipeData, nullptr, 5));
    EXPECT_EQ(readable(out.read), 0u);
}

TEST(Pipe, DeliversFramesWholeAndInOrderHoweverTheBytesArrive) {
    PipeFds in;
    PipeFds unused;
    RecordingPipe pipe;
    pipe.open(in.read, unused.write, false);

    const Bytes first = frameBytes(ePipeData, pattern(20, 1));
    // The reader has to keep a partial frame across 24 reads of one byte each. The next single
    // write then holds two frames.
    for (std::uint8_t byte : first) {
        writeAll(in.write, Bytes{byte});  // one byte per write
    }
    Bytes burst = frameBytes(ePipePing, {});
    const Bytes second = frameBytes(ePipeData, pattern(5, 2));
    burst.insert(burst.end(), second.begin(), second.end());
    writeAll(in.write, burst);  // two frames in one write

    ASSERT_TRUE(pipe.waitFor(3));
    const std::vector<Frame> got = pipe.frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, pattern(20, 1));
    EXPECT_EQ(got[1].command, ePipePing);
    EXPECT_TRUE(got[1].nullData);
    EXPECT_EQ(got[2].payload, pattern(5, 2));
}

class PipeTraced : public ::testing::Test {
protected:
    void SetUp() override { setTraceFile(dir.file("trace.log").c_str(), kTraceEvent); }
    void TearDown() override { setTraceFile(nullptr, 0); }
    bool traced(const std::string& text) { return readFile(dir.file("trace.log")).find(text) != std::string::npos; }
    TempDir dir;
};

TEST_F(PipeTraced, ReaderEndsWhenThePeerClosesAndSendingGoesOn) {
    PipeFds in;
    PipeFds out;
    RecordingPipe pipe;
    pipe.open(in.read, out.write, false);

    Bytes stream = frameBytes(ePipeData, pattern(10, 3));
    const Bytes partial = frameBytes(ePipeData, pattern(10, 4));
    // Six bytes of the second frame are its 4-byte header and 2 payload bytes, so that frame is
    // left unfinished when end of file comes.
    stream.insert(stream.end(), partial.begin(), partial.begin() + 6);
    writeAll(in.write, stream);
    in.closeWrite();

    ASSERT_TRUE(waitUntil([&] { return traced("TestPipe::runReadThread(): end of file"); }));
    EXPECT_EQ(pipe.frames().size(), 1u);  // the cut frame is not delivered
    EXPECT_TRUE(pipe.send(ePipePing, nullptr, 0));
    EXPECT_EQ(readBytes(out.read, 4), (Bytes{0x80, 0, 0, 0}));
}

TEST_F(PipeTraced, ExceptionFromReceivedIsTracedAndTheNextFrameArrives) {
    PipeFds in;
    PipeFds unused;
    RecordingPipe pipe;
    // For command 0x55, received() throws. The reader thread must catch this and go on to the next
    // frame.
    pipe.throwOn(0x55);
    pipe.open(in.read, unused.write, false);
    Bytes stream = frameBytes(0x55, {1});
    const Bytes next = frameBytes(ePipeData, {2});
    stream.insert(stream.end(), next.begin(), next.end());
    writeAll(in.write, stream);
    ASSERT_TRUE(pipe.waitFor(2));
    EXPECT_EQ(pipe.frames()[1].payload, Bytes{2});
    EXPECT_TRUE(traced("TestPipe::received(): caught exception: refused by the test"));
}

// A pipe opened on two fresh pipes that nobody else reads or writes.
struct OpenPipe {
    OpenPipe() { pipe.open(in.read, out.write, false); }
    // F_GETPIPE_SZ gives -1 on error, and the max turns that into 0, which the tests assert
    // against.
    std::size_t capacity() const { return static_cast<std::size_t>(std::max(fcntl(out.read, F_GETPIPE_SZ), 0)); }

    PipeFds out;
    PipeFds in;
    RecordingPipe pipe;
};

TEST_F(PipeTraced, ASendWithATimeOutGivesUpOnAFullPipe) {
    OpenPipe link;
    RecordingPipe& pipe = link.pipe;
    const Bytes filler(link.capacity());
    ASSERT_FALSE(filler.empty());
    // Filling stops only when write fails with EAGAIN. That shows the pipe made the write end
    // non-blocking when it opened it.
    while (::write(link.out.write, filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pipe.send(ePipeStop, nullptr, 0, 200));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(traced("TestPipe::send(): timed out"));
    // With room again the same call goes through, whole.
    readBytes(link.out.read, filler.size());
    EXPECT_TRUE(pipe.send(ePipeStop, nullptr, 0, 200));
}

TEST_F(PipeTraced, AFrameCutShortByItsTimeOutEndsSending) {
    OpenPipe link;
    RecordingPipe& pipe = link.pipe;
    // The frame is larger than the pipe can hold, so the 200 ms time-out cuts it off partway.
    // After that, the pipe refuses to send any more frames.
    const Bytes big(link.capacity() + 100, 0x42);
    EXPECT_FALSE(pipe.send(ePipeData, big.data(), big.size(), 200));
    EXPECT_TRUE(traced("TestPipe::send(): timed out"));
    // What went out is the start of that frame; with room again nothing is added behind it.
    int queued = -1;
    ASSERT_EQ(ioctl(link.out.read, FIONREAD, &queued), 0);
    ASSERT_GT(queued, 4);
    const Bytes sent = readBytes(link.out.read, static_cast<std::size_t>(queued));
    const Bytes whole = frameBytes(ePipeData, big);
    ASSERT_LT(sent.size(), whole.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), whole.begin()));
    EXPECT_FALSE(pipe.send(ePipePing, nullptr, 0, 200));
    EXPECT_TRUE(traced("TestPipe::send(): a frame was cut short"));
    ASSERT_EQ(ioctl(link.out.read, FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
}

TEST(Pipe, WakeReleasesABlockedSenderAndTheReader) {
    OpenPipe link;
    RecordingPipe& pipe = link.pipe;
    PipeFds& out = link.out;
    ASSERT_GT(link.capacity(), 0u);
    // Four times the capacity guarantees the sender blocks, because nothing reads the other end.
    const Bytes big(link.capacity() * 4);
    auto sender = std::async(std::launch::async, [&] { return pipe.send(ePipeData, big.data(), big.size()); });
    // Stuck for certain once the pipe takes nothing more and nobody reads it.
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        pollfd writable{out.write, POLLOUT, 0};
        return ioctl(out.read, FIONREAD, &queued) == 0 && queued > 0 && poll(&writable, 1, 0) == 0;
    }));
    pipe.wake();
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
    // Once woken, the send reports success without writing the rest. Every later send also writes
    // nothing, as the readable() check shows.
    EXPECT_TRUE(sender.get());  // stopping counts as done: the rest is dropped

    int queued = 0;
    ASSERT_EQ(ioctl(out.read, FIONREAD, &queued), 0);
    readBytes(out.read, static_cast<std::size_t>(queued));
    EXPECT_TRUE(pipe.send(ePipeData, big.data(), 10));
    EXPECT_EQ(readable(out.read), 0u);  // nothing more was written

    auto closing = std::async(std::launch::async, [&] { pipe.close(); });
    EXPECT_EQ(closing.wait_for(20s), std::future_status::ready);  // the reader left its poll
}

TEST(Pipe, CreatesOnlyCloseOnExecFdsAndClosesWhatItOwns) {
    // Both ownership modes are checked. Any fd the pipe creates for itself must be close-on-exec,
    // and both given fds must be switched to non-blocking.
    for (bool owns : {true, false}) {
        PipeFds in;
        PipeFds out;
        const int readFd = in.read;
        const int writeFd = out.write;
        std::vector<int> before = openFds();
        {
            RecordingPipe pipe;
            pipe.open(readFd, writeFd, owns);
            for (int fd : openFds()) {
                if (std::find(before.begin(), before.end(), fd) == before.end()) {
                    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
                }
            }
            EXPECT_TRUE(fcntl(readFd, F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fcntl(writeFd, F_GETFL) & O_NONBLOCK);
            pipe.close();
            pipe.close();  // a second close does nothing
        }
        EXPECT_EQ(isOpen(readFd), !owns);
        EXPECT_EQ(isOpen(writeFd), !owns);
        // After the pipe has closed them, the PipeFds release these ends so they do not close the
        // same numbers a second time.
        if (owns) {
            in.releaseRead();
            out.releaseWrite();
        }
        EXPECT_EQ(openFds().size(), before.size() - (owns ? 2 : 0));
    }
}

TEST(Pipe, OneFdCanCarryBothWays) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        RecordingPipe pipe;
        // One socket serves for both reading and writing. It is closed once when the owning pipe
        // is destroyed, and the peer socket stays open.
        pipe.open(sv[0], sv[0], true);
        ASSERT_TRUE(pipe.send(ePipeData, pattern(3, 9).data(), 3));
        Bytes expected = frameBytes(ePipeData, pattern(3, 9));
        EXPECT_EQ(readBytes(sv[1], expected.size()), expected);
        writeAll(sv[1], frameBytes(ePipePing, {}));
        ASSERT_TRUE(pipe.waitFor(1));
    }
    EXPECT_FALSE(isOpen(sv[0]));
    EXPECT_TRUE(isOpen(sv[1]));
    ::close(sv[1]);
}

// An fd of -1 fails at F_GETFL with EBADF. A half-valid open throws but keeps its valid fd for the
// destructor to close. A second open on the same pipe throws.
TEST(Pipe, OpenFailuresThrowAndKeepTheFdsForClose) {
    RecordingPipe bad;
    try {
        bad.open(-1, -1, true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "F_GETFL: Bad file descriptor");
    }

    PipeFds in;
    const int readFd = in.releaseRead();
    {
        RecordingPipe half;
        EXPECT_THROW(half.open(readFd, -1, true), std::runtime_error);
        EXPECT_TRUE(isOpen(readFd));
    }
    EXPECT_FALSE(isOpen(readFd));  // the destructor closed what the pipe owned

    PipeFds a;
    PipeFds b;
    RecordingPipe twice;
    twice.open(a.read, b.write, false);
    try {
        twice.open(a.read, b.write, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TestPipe::open(): already opened");
    }
}

TEST(Pipe, AGoneReaderGivesFalseInsteadOfSigpipe) {
    struct sigaction previous{};
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    // With the default action in place, any SIGPIPE that got through would end the test. The
    // checks afterwards show none is pending and the thread's mask is unchanged.
    sigaction(SIGPIPE, &dfl, &previous);  // a SIGPIPE would end this test program

    PipeFds out;
    PipeFds unused;
    RecordingPipe pipe;
    pipe.open(unused.read, out.write, false);
    out.closeRead();
    EXPECT_FALSE(pipe.send(ePipePing, nullptr, 0));

    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE));  // the thread's mask is as it was
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Pipe, FramesOfConcurrentSendersNeverMix) {
    Linked link;
    constexpr int kThreads = 4;
    constexpr int kFrames = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFrames; ++i) {
                // Sizes run from 1 to 90000 bytes, for example 7920 for t=0 and i=1. Every byte is
                // the sender's index, so a mixed frame would contain a foreign byte.
                const Bytes payload(static_cast<std::size_t>(1 + (i * 7919 + t * 104729) % 90000),
                                    static_cast<std::uint8_t>(t));
                EXPECT_TRUE(link.a.send(ePipeData, payload.data(), payload.size()));
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    ASSERT_TRUE(link.b.waitFor(kThreads * kFrames));
    int perThread[kThreads] = {};
    for (const Frame& f : link.b.frames()) {
        ASSERT_FALSE(f.payload.empty());
        const std::uint8_t owner = f.payload[0];
        ASSERT_LT(owner, kThreads);
        EXPECT_TRUE(std::all_of(f.payload.begin(), f.payload.end(), [&](std::uint8_t v) { return v == owner; }));
        ++perThread[owner];
    }
    for (int count : perThread) {
        EXPECT_EQ(count, kFrames);
    }
}

}  // namespace
