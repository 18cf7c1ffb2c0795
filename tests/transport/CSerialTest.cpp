// The serial front and its worker against real pseudo-terminals, reached at the device paths the
// worker opens through private /dev nodes (see support/SerialNodes.h).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "support/SerialNodes.h"
#include "transport/CSerial.h"
#include "transport/SerLxThread.h"

namespace {

using Bytes = std::vector<uint8_t>;
using simpad::Pty;
using simpad::SerialNode;
using transport_test::LogCapture;
using std::chrono::milliseconds;

// Upper bound for every wait in this file: the condition waits in RecordingSerial and the poll
// loops of readFarEnd and writeFarEnd all give up after ten seconds, so a stuck worker fails a
// test instead of hanging it.
const milliseconds kDeadline(10000);

// A front that records what its worker reports and lets a test wait for it.
class RecordingSerial : public CSerial {
public:
    // Passes 115200 baud, 8 data bits, 'n' flow control, 'n' parity and 20 for stop bits; the
    // tests read these back as the front's settings, and 20 shows up on the line as CSTOPB.
    RecordingSerial() : CSerial(115200, 8, 'n', 'n', 20) {}
    // Closing here stops the worker while the recording members still exist, since the worker's
    // slots write into them and they are destroyed before the CSerial base.
    ~RecordingSerial() override { close(); }

    // Called by the worker with each piece of incoming data. When armed, it disarms first, counts
    // the throw and notifies before throwing, so exactly one delivery fails and its bytes are
    // never recorded.
    void received(const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (throwOnReceive) {
            throwOnReceive = false;
            ++m_thrown;
            m_changed.notify_all();
            throw std::runtime_error("slot failure");
        }
        m_received.insert(m_received.end(), data, data + length);
        m_changed.notify_all();
    }
    // Records what the worker reports as written, in report order, so a test can compare it with
    // what it passed to transmit.
    void transmitted(const uint8_t* data, uint32_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transmitted.insert(m_transmitted.end(), data, data + length);
        m_changed.notify_all();
    }
    // Counts the worker's error reports; the hung-up line test expects this to reach exactly one.
    void portError() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_errors;
        m_changed.notify_all();
    }

    // Returns a copy made under the lock, so the caller can compare it while the worker keeps
    // appending.
    Bytes receivedBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    Bytes transmittedBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_transmitted;
    }
    int errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }
    // Blocks on m_changed until done() holds or kDeadline passes. done runs with m_mutex held, so
    // predicates read the members directly; it is checked once before waiting, so a condition
    // already true returns at once. False means the deadline passed.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, done);
    }
    bool waitReceived(size_t n) {
        // n counts everything received since the front was made, not since the last wait.
        return waitFor([&] { return m_received.size() >= n; });
    }
    bool waitTransmitted(size_t n) {
        return waitFor([&] { return m_transmitted.size() >= n; });
    }
    bool waitErrors(int n) {
        return waitFor([&] { return m_errors >= n; });
    }

    // The next receive slot throws.
    void failNextReceive() {
        // Set under the same mutex that received() reads it with, so the next delivery on the
        // worker sees it.
        std::lock_guard<std::mutex> lock(m_mutex);
        throwOnReceive = true;
    }
    bool waitThrown(int n) {
        return waitFor([&] { return m_thrown >= n; });
    }

private:
    // Guards every field below and is held for the whole of each slot, so the worker's reports and
    // the test thread's reads never interleave.
    std::mutex m_mutex;
    // Notified after each change; waitFor re-checks its predicate on every wake.
    std::condition_variable m_changed;
    Bytes m_received;
    Bytes m_transmitted;
    int m_errors = 0;
    // Armed by failNextReceive and cleared by the first received() call that sees it.
    bool throwOnReceive = false;
    int m_thrown = 0;
};

// Reads n bytes from the line's far end, or what came before the deadline.
Bytes readFarEnd(int fd, size_t n) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    // Each poll waits at most 100 ms, so the deadline is checked regularly; data may come in any
    // number of pieces, so each read is appended.
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        // Reads up to 4096 bytes at a time, so the result can hold more than n if more was
        // waiting.
        uint8_t buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Writes the whole buffer from the far end, resuming after short writes; when write takes nothing
// it polls for writability for up to 100 ms before trying again, until the deadline.
void writeFarEnd(int fd, const Bytes& bytes) {
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (done < bytes.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
    ASSERT_EQ(bytes.size(), done);
}

// The same seed always gives the same bytes, so a failing comparison repeats; each byte is the low
// 8 bits of one mt19937 output.
Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

// A failing tcgetattr is recorded as a non-fatal failure and the zeroed struct is returned.
termios attributes(int fd) {
    termios t{};
    EXPECT_EQ(0, tcgetattr(fd, &t));
    return t;
}

// --- Without a port ------------------------------------------------------------------

TEST(SerialFront, PortNumbersOutOfRangeTouchNothing) {
    // Each argument is taken as out of range, including both ends of int. The worker, built
    // directly with a null front, must be neither ready nor open, must overwrite the name buffer
    // with an empty string and return 0, and must answer -1 for both baud calls.
    for (int argument : {32, -2, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(argument);
        SerLxThread worker(nullptr, argument);
        EXPECT_FALSE(worker.isReady());
        EXPECT_FALSE(worker.isOpen());
        char name[64] = "unchanged";
        EXPECT_EQ(0, worker.getPortName(name, sizeof name));
        EXPECT_STREQ("", name);
        EXPECT_EQ(-1, worker.getBaudRate());
        EXPECT_EQ(-1, worker.setBaudRate(9600));

        // For the same argument the front's open returns 0 and leaves it without a worker.
        RecordingSerial front;
        EXPECT_EQ(0, front.open(argument));
        EXPECT_FALSE(front.hasWorker());
    }
}

// Without open() the front keeps its settings itself: transmit takes nothing and returns 0,
// getPortName returns -1 and leaves the string alone, setters store and return their value, even
// the 'x' flow control, and the sequence and signal calls just return.
TEST(SerialFront, WithoutWorkerItKeepsTheSettingsAndSendsNothing) {
    RecordingSerial front;
    const uint8_t byte = 0x80;
    EXPECT_EQ(0, front.transmit(&byte, 1));
    EXPECT_FALSE(front.isTransmitPending());
    std::string name = "unchanged";
    EXPECT_EQ(-1, front.getPortName(name));
    EXPECT_EQ("unchanged", name);
    EXPECT_EQ(115200, front.getBaudRate());
    EXPECT_EQ(57600, front.setBaudRate(57600));
    EXPECT_EQ(57600, front.getBaudRate());
    EXPECT_EQ('x', front.setFlowControl('x'));
    EXPECT_EQ('x', front.getFlowControl());
    EXPECT_EQ(20, front.getStopBits());
    front.signalLine();
    front.beginSequence();
    front.endSequence();
}

// --- On a terminal -------------------------------------------------------------------

// Each test reaches its terminals through nodes in a private /dev; where none can be made
// (not root), the tests that need one are skipped.
class SerialPort : public ::testing::Test {
protected:
    // An empty reason means private /dev nodes can be made; any other reason skips the test with
    // that text.
    void SetUp() override {
        const std::string why = SerialNode::unavailableReason();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

// The port argument maps to a number one higher in both device names, so open(2) looks for
// /dev/cua3 before /dev/ttyS3; the same mapping gives the node names in every test below.
TEST_F(SerialPort, OpensCuaFirstAndTtySWhenThereIsNoCua) {
    Pty cuaLine, ttyLine;
    // Held in a unique_ptr so the cua node can be removed mid-test while the ttyS node stays to
    // the end.
    auto cua = std::make_unique<SerialNode>("/dev/cua3", cuaLine.terminalPath());
    SerialNode tty("/dev/ttyS3", ttyLine.terminalPath());
    RecordingSerial front;
    ASSERT_EQ(1, front.open(2));
    std::string name;
    EXPECT_EQ(0, front.getPortName(name));
    EXPECT_EQ("/dev/cua3", name);

    // Removes /dev/cua3, leaving /dev/ttyS3 as the only candidate for the second open.
    cua.reset();
    ASSERT_EQ(1, front.open(2));
    EXPECT_EQ(0, front.getPortName(name));
    EXPECT_EQ("/dev/ttyS3", name);
    // The port really is that terminal.
    const Bytes ping{0x80, 0x01};
    // transmit returns the count taken; reading both bytes at ttyLine's master shows the
    // descriptor belongs to that terminal.
    EXPECT_EQ(2, front.transmit(ping.data(), 2));
    EXPECT_EQ(ping, readFarEnd(ttyLine.master(), 2));
}

TEST_F(SerialPort, UnusablePortsAreRefusedAndNamed) {
    // LogCapture takes a level (5 here; 1 to 5 across these tests) and collects the log text that
    // log.contains and log.text search.
    LogCapture log(5);
    RecordingSerial front;
    // open(6) looks for /dev/cua7 and /dev/ttyS7, which no test creates, so both fail with errno 2
    // and the log names both paths.
    EXPECT_EQ(0, front.open(6));
    EXPECT_FALSE(front.hasWorker());
    EXPECT_TRUE(log.contains("open(), cannot access Port /dev/cua7 (2, No such file or directory) or Port "
                             "/dev/ttyS7 (2, No such file or directory)"))
        << log.text();

    // A regular file linked as /dev/ttyS8 opens at the file level but is rejected as not a
    // terminal.
    char file[] = "/tmp/qn-serial-file-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // The node exists only in this block, so it is gone before the file is unlinked.
        SerialNode notATerminal("/dev/ttyS8", file);
        EXPECT_EQ(0, front.open(7));
        EXPECT_FALSE(front.hasWorker());
    }
    ::unlink(file);
    EXPECT_TRUE(log.contains("open(), Port /dev/ttyS8 is no tty")) << log.text();
}

TEST_F(SerialPort, OpenSetsRawModeWithTheFrontsSettingsAndCloseRestoresTheLine) {
    Pty line;
    // A cooked line, as a terminal is before anyone sets it up.
    termios cooked = attributes(line.terminal());
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_oflag |= OPOST;
    cooked.c_iflag |= ICRNL;
    cfsetispeed(&cooked, B9600);
    cfsetospeed(&cooked, B9600);
    ASSERT_EQ(0, tcsetattr(line.terminal(), TCSANOW, &cooked));
    // Read back rather than taken from cooked, since the terminal may not keep every flag asked
    // for; close is compared with what was actually stored.
    const termios before = attributes(line.terminal());

    SerialNode node("/dev/ttyS4", line.terminalPath());
    RecordingSerial front;  // 115200 baud, 8 bits, no flow control, no parity, two stop bits
    ASSERT_EQ(1, front.open(3));
    const termios t = attributes(line.terminal());
    // Raw input: no signal characters, no line editing, no echo of any kind.
    EXPECT_EQ(0u, t.c_lflag & (ISIG | ICANON | ECHO | ECHONL | ECHOCTL));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    // Of these input flags only IGNPAR stays: no CR translation, software flow control, stripping
    // or parity check, matching flow 'n' and parity 'n'.
    EXPECT_EQ(static_cast<tcflag_t>(IGNPAR), t.c_iflag & (IGNPAR | ICRNL | IXON | IXOFF | ISTRIP | INPCK));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    // CLOCAL and CREAD are set and CSTOPB comes from stop bits 20; parity and hardware flow
    // control are off.
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD | CSTOPB), t.c_cflag & (CLOCAL | CREAD | CSTOPB | PARENB | CRTSCTS));
    // VMIN 1 with VTIME 0: a read waits for at least one byte with no inter-byte timer.
    EXPECT_EQ(1, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
    EXPECT_EQ(0, t.c_cc[VINTR]);
    EXPECT_EQ(static_cast<speed_t>(B115200), cfgetispeed(&t));
    EXPECT_EQ(static_cast<speed_t>(B115200), cfgetospeed(&t));
    EXPECT_EQ(115200, front.getBaudRate());
    EXPECT_EQ(8, front.getDataBits());
    EXPECT_EQ('n', front.getFlowControl());
    EXPECT_EQ('n', front.getParity());
    EXPECT_EQ(20, front.getStopBits());

    // close must restore what open replaced: all four flag words and the input speed must equal
    // the values read before open.
    front.close();
    const termios after = attributes(line.terminal());
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
}

TEST_F(SerialPort, LineSettingsAreAppliedOrRefusedByTable) {
    Pty line;
    SerialNode node("/dev/ttyS5", line.terminalPath());
    RecordingSerial front;
    // open(4) reaches /dev/ttyS5.
    ASSERT_EQ(1, front.open(4));

    // Each row calls set and expects result (the value set, or -1 for a refusal), then expects get
    // to return value, then, unless onLine is null, checks the terminal's attributes.
    struct Case {
        const char* what;
        std::function<int()> set;
        int result;
        std::function<int()> get;
        int value;
        std::function<bool(const termios&)> onLine;
    };
    // Rows run in order on one open port and build on each other: after "baud 110 refused" the
    // line still runs 115200, "flow q refused" expects the 'x' left by the row before it, and 'H'
    // is accepted but read back as 'h'.
    const Case cases[] = {
        {"baud 110 refused", [&] { return front.setBaudRate(110); }, -1, [&] { return front.getBaudRate(); }, 115200,
         [](const termios& t) { return cfgetispeed(&t) == B115200; }},
        {"baud 460800", [&] { return front.setBaudRate(460800); }, 460800, [&] { return front.getBaudRate(); },
         460800, [](const termios& t) { return cfgetispeed(&t) == B460800 && cfgetospeed(&t) == B460800; }},
        {"baud 75", [&] { return front.setBaudRate(75); }, 75, [&] { return front.getBaudRate(); }, 75,
         [](const termios& t) { return cfgetispeed(&t) == B75; }},
        {"stop bits 15 refused", [&] { return front.setStopBits(15); }, -1, [&] { return front.getStopBits(); }, 20,
         [](const termios& t) { return (t.c_cflag & CSTOPB) != 0; }},
        {"stop bits 10", [&] { return front.setStopBits(10); }, 10, [&] { return front.getStopBits(); }, 10,
         [](const termios& t) { return (t.c_cflag & CSTOPB) == 0; }},
        {"stop bits 20", [&] { return front.setStopBits(20); }, 20, [&] { return front.getStopBits(); }, 20,
         [](const termios& t) { return (t.c_cflag & CSTOPB) != 0; }},
        {"flow H", [&] { return front.setFlowControl('H'); }, 'H', [&] { return front.getFlowControl(); }, 'h',
         [](const termios& t) { return (t.c_cflag & CRTSCTS) != 0 && (t.c_iflag & (IXON | IXOFF)) == 0; }},
        {"flow x", [&] { return front.setFlowControl('x'); }, 'x', [&] { return front.getFlowControl(); }, 'x',
         [](const termios& t) { return (t.c_cflag & CRTSCTS) == 0 && (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF); }},
        {"flow q refused", [&] { return front.setFlowControl('q'); }, -1, [&] { return front.getFlowControl(); }, 'x',
         [](const termios& t) { return (t.c_iflag & IXON) != 0; }},
        {"flow n", [&] { return front.setFlowControl('n'); }, 'n', [&] { return front.getFlowControl(); }, 'n',
         [](const termios& t) { return (t.c_cflag & CRTSCTS) == 0 && (t.c_iflag & (IXON | IXOFF | IXANY)) == 0; }},
        // A pseudo-terminal runs 8 bits without parity and takes no other: the worker reports
        // the refusal and keeps what the line has.
        {"parity e refused by the line", [&] { return front.setParity('e'); }, -1, [&] { return front.getParity(); },
         'n', [](const termios& t) { return (t.c_cflag & PARENB) == 0; }},
        {"parity m refused", [&] { return front.setParity('m'); }, -1, [&] { return front.getParity(); }, 'n',
         nullptr},
        {"parity n", [&] { return front.setParity('n'); }, 'n', [&] { return front.getParity(); }, 'n',
         [](const termios& t) { return (t.c_cflag & (PARENB | PARODD)) == 0; }},
        {"data bits 7 refused by the line", [&] { return front.setDataBits(7); }, -1,
         [&] { return front.getDataBits(); }, 8, [](const termios& t) { return (t.c_cflag & CSIZE) == CS8; }},
        {"data bits 9 refused", [&] { return front.setDataBits(9); }, -1, [&] { return front.getDataBits(); }, 8,
         nullptr},
        {"data bits 8", [&] { return front.setDataBits(8); }, 8, [&] { return front.getDataBits(); }, 8,
         [](const termios& t) { return (t.c_cflag & CSIZE) == CS8; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, c.set());
        EXPECT_EQ(c.value, c.get());
        if (c.onLine) {
            EXPECT_TRUE(c.onLine(attributes(line.terminal())));
        }
    }

    // Without the worker the front reports what it keeps: the accepted values, never a refusal.
    front.close();
    // 75 is from the "baud 75" row, 'n' flow and 8 data bits from their last accepted rows, and 20
    // from "stop bits 20"; the refused parity and data-bit values are not kept.
    EXPECT_EQ(75, front.getBaudRate());
    EXPECT_EQ('n', front.getFlowControl());
    EXPECT_EQ(8, front.getDataBits());
    EXPECT_EQ(20, front.getStopBits());
}

TEST_F(SerialPort, BytesFlowBothWaysInOrder) {
    Pty line;
    SerialNode node("/dev/ttyS6", line.terminalPath());
    RecordingSerial front;
    ASSERT_EQ(1, front.open(5));

    // From the far end: every byte arrives, in order, whatever the pieces.
    const Bytes incoming = randomBytes(3000, 1);
    // The 3000 bytes may reach received() in several pieces; waitReceived counts them all.
    writeFarEnd(line.master(), incoming);
    ASSERT_TRUE(front.waitReceived(incoming.size()));
    EXPECT_EQ(incoming, front.receivedBytes());

    // To the far end: nothing for no bytes; two transmits in a row and a large one arrive whole.
    EXPECT_EQ(0, front.transmit(incoming.data(), 0));
    // The far end must read while the worker writes; readFarEnd drains until all 5 + 7 + 70000 =
    // 70012 bytes arrive, in transmit order.
    const Bytes first = randomBytes(5, 2), second = randomBytes(7, 3), large = randomBytes(70000, 4);
    EXPECT_EQ(5, front.transmit(first.data(), 5));
    EXPECT_EQ(7, front.transmit(second.data(), 7));
    EXPECT_EQ(70000, front.transmit(large.data(), 70000));
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), large.begin(), large.end());
    EXPECT_EQ(expected, readFarEnd(line.master(), expected.size()));
    // The worker reports what it wrote, once each.
    ASSERT_TRUE(front.waitTransmitted(expected.size()));
    EXPECT_EQ(expected, front.transmittedBytes());
    // The predicate runs with the recording mutex held and is checked at once and after each
    // report, so it passes immediately if the queue already drained.
    EXPECT_TRUE(front.waitFor([&] { return !front.isTransmitPending(); }));
}

TEST_F(SerialPort, AFailingReceiveSlotIsLoggedAndTheWorkerGoesOn) {
    LogCapture log(1);
    Pty line;
    SerialNode node("/dev/ttyS7", line.terminalPath());
    RecordingSerial front;
    ASSERT_EQ(1, front.open(6));
    // Armed before any byte is written, so the delivery of 0x01 is the one that throws.
    front.failNextReceive();
    writeFarEnd(line.master(), {0x01});
    // The thrown byte 0x01 is never recorded; the worker must then deliver 0x02 0x03 as usual.
    ASSERT_TRUE(front.waitThrown(1));
    writeFarEnd(line.master(), {0x02, 0x03});
    ASSERT_TRUE(front.waitReceived(2));
    EXPECT_EQ((Bytes{0x02, 0x03}), front.receivedBytes());
    // The failure is logged from sendEvent with its first argument, followed by a note that an
    // exception was caught.
    EXPECT_TRUE(log.contains("sendEvent(0x1, 0x")) << log.text();
    EXPECT_TRUE(log.contains("caught exception")) << log.text();
}

TEST_F(SerialPort, AHungUpLineIsReportedOnceAndTheFrontStillCloses) {
    Pty line;
    SerialNode node("/dev/ttyS9", line.terminalPath());
    RecordingSerial front;
    ASSERT_EQ(1, front.open(8));
    // Closing the master hangs up the terminal; the worker reports it through one portError.
    line.closeMaster();
    ASSERT_TRUE(front.waitErrors(1));
    // Output is still taken; it stays queued, since nobody reads it.
    const Bytes bytes{0x80, 0x02, 0x01};
    // transmit still takes the three bytes and they stay pending.
    EXPECT_EQ(3, front.transmit(bytes.data(), 3));
    EXPECT_TRUE(front.isTransmitPending());
    // close must return although the queue never drains, and the error count stays at one through
    // and after it.
    front.close();
    EXPECT_FALSE(front.hasWorker());
    EXPECT_EQ(1, front.errors());
}

TEST_F(SerialPort, TracedBytesAreDumped) {
    LogCapture log(4);
    Pty line;
    SerialNode node("/dev/ttyS10", line.terminalPath());
    RecordingSerial front;
    // Set before open, so the worker dumps both directions from the start.
    front.setTrace(CSerial::TRACE_RECEIVED | CSerial::TRACE_TRANSMITTED);
    ASSERT_EQ(1, front.open(9));
    const Bytes out{0x80, 0x01, 0x7f};
    EXPECT_EQ(3, front.transmit(out.data(), 3));
    EXPECT_EQ(out, readFarEnd(line.master(), 3));
    writeFarEnd(line.master(), {0x81, 0x02});
    ASSERT_TRUE(front.waitReceived(2));
    ASSERT_TRUE(front.waitTransmitted(3));
    front.close();
    // Each dump is the label, the count, "bytes: ", then a space and two hex digits per byte.
    EXPECT_TRUE(log.contains("transmit - 3 bytes:  80 01 7f")) << log.text();
    // Incoming bytes may be reported in one piece or two, so only the prefix of that dump is
    // checked.
    EXPECT_TRUE(log.contains("CSerial::sendEvent(RECEIVE_CHAR_EVENT) - ")) << log.text();
    EXPECT_TRUE(log.contains("CSerial::sendEvent(TRANSMIT_CHAR_EVENT) - 3 bytes:  80 01 7f")) << log.text();
}

// --- The process-wide handler --------------------------------------------------------

class DefaultDisposition {
public:
    // Sets the signal to SIG_DFL and saves the action it had; the destructor puts that back, so
    // the test starts from defaults and leaves the process as it found it.
    explicit DefaultDisposition(int signal) : signal_(signal) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signal_, &dfl, &saved_);
    }
    ~DefaultDisposition() { sigaction(signal_, &saved_, nullptr); }
    // Copying would restore the saved action twice.
    DefaultDisposition(const DefaultDisposition&) = delete;
    DefaultDisposition& operator=(const DefaultDisposition&) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
};

// True only for a plain SIG_DFL handler; SA_SIGINFO is checked first because then the handler is
// read through sa_sigaction, not sa_handler.
bool isDefault(int signal) {
    struct sigaction current {};
    sigaction(signal, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

TEST_F(SerialPort, SignalsAreHarmlessWhileAWorkerLivesAndRestoredAfterTheLast) {
    // All three are at their defaults before any worker exists.
    DefaultDisposition intr(SIGINT), pipe(SIGPIPE), io(SIGIO);
    Pty firstLine, secondLine;
    SerialNode first("/dev/ttyS11", firstLine.terminalPath());
    SerialNode second("/dev/ttyS12", secondLine.terminalPath());
    RecordingSerial a, b;
    // open(10) and open(11) reach /dev/ttyS11 and /dev/ttyS12.
    ASSERT_EQ(1, a.open(10));
    ASSERT_EQ(1, b.open(11));
    // While a worker lives, none of the three signals is left at its default.
    for (int s : {SIGINT, SIGPIPE, SIGIO})
        EXPECT_FALSE(isDefault(s)) << s;
    // A SIGINT to the process no longer ends it while a worker lives.
    ASSERT_EQ(0, raise(SIGINT));

    a.close();
    EXPECT_FALSE(isDefault(SIGINT));  // b's worker still needs it
    const Bytes bytes{0x80, 0x01, 0x22};
    // b's worker still carries bytes to its far end after a's close.
    EXPECT_EQ(3, b.transmit(bytes.data(), 3));
    EXPECT_EQ(bytes, readFarEnd(secondLine.master(), 3));
    b.close();
    // Only after the last worker closes are all three back at SIG_DFL.
    for (int s : {SIGINT, SIGPIPE, SIGIO})
        EXPECT_TRUE(isDefault(s)) << s;
}

}  // namespace
