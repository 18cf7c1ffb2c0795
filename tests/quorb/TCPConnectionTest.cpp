/*
 * Tests TCPConnection against real loopback sockets, with helpers for the parts around it. Fd owns
 * raw descriptors, Listener listens on a port the system picks, and Background runs one blocking
 * connection call on a thread that stop() can end. RecordingConnection records every error text
 * the connection hands to its onError hook. The tests cover connect results and their texts,
 * transfers in both directions, time-outs, peer close, stop() and how long it lasts, SIGPIPE, and
 * attaching and releasing a descriptor. Fixture tests connect through connect() and drive the peer
 * end with plain system calls.
 */
#include "quorb/TCPConnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorb::Connection;
using quorb::TCPConnection;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Owns one descriptor and closes it on destruction or reset; with move operations only, a
// descriptor has one owner at a time.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Closes the held descriptor, if any, before taking fd; -1 means none.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Keeps every error text the connection hands to its hook.
class RecordingConnection : public TCPConnection {
public:
    // Locked because a Background thread's call can report errors while the test thread reads the
    // texts.
    void onError(const char* text) override {
        std::lock_guard<std::mutex> guard(lock_);
        texts_.push_back(text);
    }
    // Returns a copy, so the caller can inspect it without holding the lock.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }
    std::string lastText() {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_.empty() ? std::string() : texts_.back();
    }
    void clearTexts() {
        std::lock_guard<std::mutex> guard(lock_);
        texts_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
};

// Leaves the port at zero, so a bind lets the system choose one and a connect needs the port set
// afterwards. Any family but AF_INET gets the IPv6 loopback.
bool loopbackAddress(int family, sockaddr_storage* out, socklen_t* size) {
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *size = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        *size = sizeof *in6;
    }
    return true;
}

// Returns the bound port in host order, or 0 when getsockname fails.
uint16_t localPort(int fd) {
    sockaddr_storage ss;
    socklen_t size = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &size) != 0) {
        return 0;
    }
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A listening loopback socket on a port of the system's choice.
class Listener {
public:
    explicit Listener(int family = AF_INET, int backlog = 16) {
        // Held in a local Fd so that a failed bind or listen closes it on return; fd_ then stays
        // invalid and ok() false.
        Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss;
        socklen_t size;
        loopbackAddress(family, &ss, &size);
        if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), size) != 0 ||
            listen(fd.get(), backlog) != 0) {
            return;
        }
        // The port is read back after binding, since port 0 was asked for.
        port_ = localPort(fd.get());
        fd_ = std::move(fd);
    }
    bool ok() const { return fd_.get() >= 0; }
    std::string port() const { return std::to_string(port_); }
    uint16_t portNumber() const { return port_; }

    // The next pending connection, or an invalid Fd after five seconds.
    Fd accept() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return Fd();
        }
        // A failed accept4 gives an Fd holding -1, which callers check with get().
        return Fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd fd_;
    uint16_t port_ = 0;
};

bool ipv6LoopbackWorks() {
    // IPv6 counts as working when a listener can bind and listen on ::1.
    Listener probe(AF_INET6);
    return probe.ok();
}

// A port that was just bound and released, so nothing listens on it.
std::string refusedPort() {
    // The listener closes when it goes out of scope on return, so the port it held has no listener
    // when the test uses it.
    Listener gone;
    return gone.port();
}

// Reads exactly n bytes from a plain socket, waiting up to five seconds.
std::string readExactly(int fd, size_t n) {
    std::string data;
    auto start = Clock::now();
    while (data.size() < n && msSince(start) < 5000) {
        pollfd p{fd, POLLIN, 0};
        // Waits in 100 ms steps, so the five-second deadline is checked between them.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[4096];
        // Asks for no more than is still missing, so bytes beyond n stay in the socket for later
        // reads.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - data.size()), 0);
        // A closed peer or an error ends the loop, and the caller gets the shorter string.
        if (got <= 0) {
            break;
        }
        data.append(buf, static_cast<size_t>(got));
    }
    return data;
}

bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

// Shrinks the buffers between a sender and a peer that never reads, so that
// a large send blocks soon.
void shrinkBuffers(int sender, int receiver) {
    // 4096 bytes on both sides, so a multi-megabyte send fills the buffers after little data and
    // then has to wait.
    int small = 4096;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Runs one blocking operation on its own thread. The destructor stops the
// connection and joins, so a failed assertion never leaves the thread behind.
class Background {
public:
    Background(TCPConnection& conn, std::function<int()> op) : conn_(conn) {
        // The thread stores its own id for waitUntilBlocked and leaves result_ at -1 until op
        // returns; the join in result() makes that write visible to the caller.
        thread_ = std::thread([this, op] {
            tid_ = gettid();
            result_ = op();
        });
    }
    ~Background() {
        // Stopping first ends a call that would otherwise wait forever; after result() the thread
        // is already joined and nothing is done here.
        if (thread_.joinable()) {
            conn_.stop();
            thread_.join();
        }
    }
    // Waits until the thread sleeps in the kernel, i.e. is inside its wait.
    void waitUntilBlocked() {
        auto start = Clock::now();
        while (msSince(start) < 5000) {
            pid_t tid = tid_.load();
            if (tid != 0) {
                // The state is the field two characters after the last ')', since the thread name
                // in parentheses may itself contain one; 'S' means sleeping. An unreadable or
                // short line, as once the thread has gone, also counts as done.
                std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
                std::string line;
                std::getline(stat, line);
                size_t paren = line.rfind(')');
                if (paren == std::string::npos || paren + 2 >= line.size() ||
                    line[paren + 2] == 'S') {
                    return;
                }
            }
            // After five seconds it returns anyway and the test's own checks decide.
            sched_yield();
        }
    }
    int result() {
        thread_.join();
        return result_;
    }

private:
    TCPConnection& conn_;
    std::atomic<pid_t> tid_{0};
    int result_ = -1;
    std::thread thread_;
};

class TCPConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(listener.ok()); }

    // Connects conn to the listener and accepts the peer's end.
    void connect() {
        // false limits the lookup to IPv4 and 5000 is the time-out in ms; a failure prints the
        // last recorded text.
        ASSERT_EQ(conn.connectTo("127.0.0.1", listener.port().c_str(), false, 5000), 0)
            << conn.lastText();
        peer = listener.accept();
        ASSERT_GE(peer.get(), 0);
    }
    int connFd() {
        int fd = -1;
        // false leaves the socket with the connection; true would hand it over and leave the
        // connection without one.
        conn.get(fd, false);
        return fd;
    }

    Listener listener;
    RecordingConnection conn;
    Fd peer;
};

struct FamilyCase {
    const char* name;
    int family;
    const char* host;
    // Passed as connectTo's third argument; false limits the lookup to IPv4, as the resolver test
    // shows for ::1.
    bool anyFamily;
};

class TCPConnectionFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(TCPConnectionFamilyTest, TransfersBothWaysAndReportsAddresses) {
    const FamilyCase& c = GetParam();
    if (c.family == AF_INET6 && !ipv6LoopbackWorks()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    Listener listener(c.family);
    ASSERT_TRUE(listener.ok());
    RecordingConnection conn;
    ASSERT_EQ(conn.connectTo(c.host, listener.port().c_str(), c.anyFamily, 5000), 0)
        << conn.lastText();
    Fd peer = listener.accept();
    ASSERT_GE(peer.get(), 0);
    EXPECT_TRUE(conn.isOpen());

    std::string out(100000, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(i * 7);
    }
    std::string got;
    // The peer reads concurrently, so sendAllOctets can finish even when the socket buffers are
    // smaller than the data.
    std::thread reader([&] { got = readExactly(peer.get(), out.size()); });
    size_t sent = 0;
    EXPECT_EQ(conn.sendAllOctets(out.data(), out.size(), &sent, 5000), 0);
    reader.join();
    EXPECT_EQ(sent, out.size());
    EXPECT_TRUE(got == out);

    const std::string back = "answer from the peer";
    ASSERT_EQ(send(peer.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    std::string in(back.size(), '\0');
    size_t received = 0;
    EXPECT_EQ(conn.recvAllOctets(&in[0], in.size(), &received, 5000), 0);
    EXPECT_EQ(received, back.size());
    EXPECT_EQ(in, back);

    EXPECT_EQ(conn.setNoDelay(true), 0);
    int fd = -1;
    ASSERT_EQ(conn.get(fd, false), 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
    EXPECT_EQ(noDelay, 1);
    // The connected socket has close-on-exec set.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    const char* expectedText = c.family == AF_INET ? "127.0.0.1" : "::1";
    const int expectedLength = c.family == AF_INET ? 4 : 16;
    for (auto end : {TCPConnection::End::Local, TCPConnection::End::Peer}) {
        unsigned char address[16] = {};
        int length = sizeof address;
        uint32_t port = 0;
        // Starts as the wrong answer, so the check below shows that getAddress wrote it.
        bool isIPv6 = !(c.family == AF_INET6);
        ASSERT_EQ(conn.getAddress(end, address, &length, &port, &isIPv6), 0);
        EXPECT_EQ(length, expectedLength);
        EXPECT_EQ(isIPv6, c.family == AF_INET6);
        EXPECT_STREQ(conn.addressText(address, length), expectedText);
        // The peer's port is the listener's; the local port is the one the system gave the
        // connection's socket.
        EXPECT_EQ(port, end == TCPConnection::End::Peer ? listener.portNumber() : localPort(fd));
    }
    EXPECT_TRUE(conn.texts().empty()) << conn.lastText();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TCPConnectionFamilyTest,
                         ::testing::Values(FamilyCase{"IPv4", AF_INET, "127.0.0.1", false},
                                           FamilyCase{"IPv4AnyFamily", AF_INET, "127.0.0.1", true},
                                           FamilyCase{"IPv6", AF_INET6, "::1", true}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             // The case name becomes the suffix of each test's name.
                             return std::string(info.param.name);
                         });

TEST_F(TCPConnectionTest, ConnectRejectsBadArgumentsWithoutText) {
    const std::string port = listener.port();
    struct Case {
        const char* host;
        const char* service;
        int timeoutMs;
    };
    // A null host or service, a time-out of -2, and port numbers beyond 65535 are refused before
    // any lookup, with eBadArgument, no text and no socket.
    const Case cases[] = {
        {nullptr, port.c_str(), 1000},
        {"127.0.0.1", nullptr, 1000},
        {"127.0.0.1", port.c_str(), -2},
        {"127.0.0.1", "65536", 1000},  // the resolver would take it modulo 65536
        {"127.0.0.1", "99999999999999999999", 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conn.connectTo(c.host, c.service, false, c.timeoutMs), Connection::eBadArgument)
            << (c.service ? c.service : "null");
    }
    EXPECT_TRUE(conn.texts().empty()) << conn.lastText();
    int fd = -1;
    EXPECT_EQ(conn.get(fd, false), Connection::eError);  // no socket was created
}

TEST_F(TCPConnectionTest, ConnectReportsResolverFailures) {
    struct Case {
        const char* host;
        const char* service;
        int code;
    };
    // Each failure returns eError with the getaddrinfo code as lastError and gai_strerror's text
    // after a fixed prefix.
    const Case cases[] = {
        {"::1", "80", EAI_ADDRFAMILY},  // IPv6 literal while only IPv4 is asked for
        {"127.0.0.1", "no-such-service", EAI_SERVICE},
        {"127.0.0.1", "80x", EAI_SERVICE},
        {"127.0.0.1", "-1", EAI_SERVICE},
    };
    for (const Case& c : cases) {
        conn.clearTexts();
        EXPECT_EQ(conn.connectTo(c.host, c.service, false, 1000), Connection::eError) << c.service;
        EXPECT_EQ(conn.lastError(), c.code);
        EXPECT_EQ(conn.lastText(),
                  std::string("connectTo: getaddrinfo() failed: ") + gai_strerror(c.code));
    }
    // A failed lookup leaves the object ready for another connect.
    connect();
}

TEST_F(TCPConnectionTest, RefusedPortThenConnect) {
    // A refused connect returns eTryAgain with ECONNREFUSED as lastError and a text that starts
    // with the connect() prefix and includes strerror's message.
    EXPECT_EQ(conn.connectTo("127.0.0.1", refusedPort().c_str(), false, 5000),
              Connection::eTryAgain);
    EXPECT_EQ(conn.lastError(), ECONNREFUSED);
    const std::string text = conn.lastText();
    // rfind at position 0 checks for a prefix.
    EXPECT_EQ(text.rfind("connectTo: connect()", 0), 0u) << text;
    EXPECT_NE(text.find(strerror(ECONNREFUSED)), std::string::npos) << text;
    connect();
}

TEST_F(TCPConnectionTest, SecondConnectIsRejectedAndKeepsTheFirst) {
    connect();
    // A connected object refuses another connect with eError, no errno and a fixed text; the first
    // connection keeps working.
    EXPECT_EQ(conn.connectTo("127.0.0.1", listener.port().c_str(), false, 1000),
              Connection::eError);
    EXPECT_EQ(conn.lastText(), "connectTo: already connected");
    EXPECT_EQ(conn.lastError(), 0);
    size_t sent = 0;
    EXPECT_EQ(conn.sendAllOctets("hi", 2, &sent, 1000), 0);
    EXPECT_EQ(readExactly(peer.get(), 2), "hi");
}

// A listener with backlog 0 and one unaccepted connection drops further
// handshakes, so a connect to it stays pending.
class PendingConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.ok());
        sockaddr_storage ss;
        socklen_t size;
        loopbackAddress(AF_INET, &ss, &size);
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(listener.portNumber());
        filler.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&ss), size), 0);
    }
    Listener listener{AF_INET, 0};
    Fd filler;
    RecordingConnection conn;
};

TEST_F(PendingConnectTest, TimesOutWithoutText) {
    auto start = Clock::now();
    EXPECT_EQ(conn.connectTo("127.0.0.1", listener.port().c_str(), false, 200),
              Connection::eTimeout);
    long long elapsed = msSince(start);
    // 190 rather than 200 allows for clock granularity; the upper bound only catches a wait that
    // ignored the time-out.
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 10000);
    // A time-out reports no errno and no text, and leaves no socket behind.
    EXPECT_EQ(conn.lastError(), 0);
    EXPECT_TRUE(conn.texts().empty()) << conn.lastText();
    int fd = -1;
    EXPECT_EQ(conn.get(fd, false), Connection::eError);
}

TEST_F(PendingConnectTest, StopEndsAConnectWithoutLimit) {
    // A time-out of -1 means no limit, so only stop() can end this connect.
    Background connecting(conn, [this] {
        return conn.connectTo("127.0.0.1", listener.port().c_str(), false, -1);
    });
    connecting.waitUntilBlocked();
    conn.stop();
    EXPECT_EQ(connecting.result(), Connection::eStopped);
    EXPECT_EQ(conn.lastText(), "connectTo: stop()");
    EXPECT_EQ(conn.lastError(), 0);
    int fd = -1;
    EXPECT_EQ(conn.get(fd, false), Connection::eError);
}

TEST(TCPConnection, OperationsWithoutSocketSayNotOpen) {
    RecordingConnection conn;
    char buf[4];
    size_t n = 0;
    int fd = -1;
    unsigned char address[16];
    int length = sizeof address;
    // Each call returns eError with "<name>: not open" as its text; isOpen also records such a
    // text.
    const std::vector<std::pair<std::string, std::function<int()>>> cases = {
        {"recvSomeOctets", [&] { return conn.recvSomeOctets(buf, sizeof buf, &n, 10); }},
        {"sendSomeOctets", [&] { return conn.sendSomeOctets(buf, sizeof buf, &n, 10); }},
        {"recvAllOctets", [&] { return conn.recvAllOctets(buf, sizeof buf, &n, 10); }},
        {"sendAllOctets", [&] { return conn.sendAllOctets(buf, sizeof buf, &n, 10); }},
        {"setNoDelay", [&] { return conn.setNoDelay(true); }},
        {"get", [&] { return conn.get(fd, true); }},
        {"setBlocking", [&] { return conn.setBlocking(true); }},
        {"getAddress",
         [&] { return conn.getAddress(TCPConnection::End::Peer, address, &length, nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second(), Connection::eError) << c.first;
        EXPECT_EQ(conn.lastText(), c.first + ": not open");
    }
    EXPECT_FALSE(conn.isOpen());
    EXPECT_EQ(conn.lastText(), "isOpen: not open");
    // attach refuses -1 as a bad argument, while close on an empty object succeeds.
    EXPECT_EQ(conn.attach(-1), Connection::eBadArgument);
    conn.stop();  // no pipe yet: nothing happens
    EXPECT_EQ(conn.close(), 0);
    EXPECT_EQ(TCPConnection::initSockets(), 0);
}

TEST_F(TCPConnectionTest, ZeroLengthTransfersSucceedAtOnce) {
    connect();
    char buf[1];
    const std::vector<std::function<int(size_t*)>> calls = {
        [&](size_t* n) { return conn.recvSomeOctets(buf, 0, n, -1); },
        [&](size_t* n) { return conn.sendSomeOctets(buf, 0, n, -1); },
        [&](size_t* n) { return conn.recvAllOctets(buf, 0, n, -1); },
        [&](size_t* n) { return conn.sendAllOctets(buf, 0, n, -1); },
    };
    for (const auto& call : calls) {
        // Starts at 99, so the check shows each call sets the count to 0 at once, even with no
        // time limit.
        size_t n = 99;
        EXPECT_EQ(call(&n), 0);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_TRUE(conn.texts().empty());
}

TEST_F(TCPConnectionTest, WaitsEndAtTheirTimeOut) {
    connect();
    char buf[20];
    size_t n = 99;
    auto start = Clock::now();
    EXPECT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 100), Connection::eTimeout);
    EXPECT_GE(msSince(start), 90);
    EXPECT_EQ(n, 0u);
    // A receive time-out sets the count to 0 and records a text.
    EXPECT_EQ(conn.lastText(), "recvSomeOctets: timeout");

    // Half of what is awaited arrives, then nothing: the whole call ends after
    // its time-out with the half it has.
    ASSERT_EQ(send(peer.get(), "0123456789", 10, 0), 10);
    start = Clock::now();
    // recvAllOctets keeps the 10 bytes it got and reports them through n when it times out.
    EXPECT_EQ(conn.recvAllOctets(buf, 20, &n, 300), Connection::eTimeout);
    long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    shrinkBuffers(connFd(), peer.get());
    std::vector<char> big(8 << 20);
    start = Clock::now();
    // With shrunken buffers the 8 MiB send stalls; it returns eTimeout after at least 200 ms with
    // part sent. The text names sendSomeOctets, not sendAllOctets.
    EXPECT_EQ(conn.sendAllOctets(big.data(), big.size(), &n, 200), Connection::eTimeout);
    EXPECT_GE(msSince(start), 190);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, big.size());
    EXPECT_EQ(conn.lastText(), "sendSomeOctets: timeout");
    EXPECT_EQ(conn.lastError(), 0);
}

TEST_F(TCPConnectionTest, PeerCloseAfterDataIsReportedOnceDataIsRead) {
    connect();
    ASSERT_EQ(send(peer.get(), "abc", 3, 0), 3);
    peer.reset();
    // Waits until the data has arrived, so the first receive does not depend on its time-out.
    ASSERT_TRUE(waitReadable(connFd()));
    char buf[8];
    size_t n = 0;
    ASSERT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 1000), 0);
    EXPECT_EQ(std::string(buf, n), "abc");
    // Only after the buffered bytes are read does the close show, as ePeerClosed with no errno;
    // the connection then counts as closed.
    EXPECT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 1000), Connection::ePeerClosed);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(conn.lastText(), "recvSomeOctets: recv() returned 0");
    EXPECT_EQ(conn.lastError(), 0);
    EXPECT_FALSE(conn.isOpen());
}

TEST_F(TCPConnectionTest, PeerCloseDuringAWaitIsReported) {
    connect();
    char buf[8];
    size_t n = 0;
    // No time limit, so the receive can only end through the peer's close.
    Background receiving(conn, [&] { return conn.recvSomeOctets(buf, sizeof buf, &n, -1); });
    receiving.waitUntilBlocked();
    peer.reset();
    EXPECT_EQ(receiving.result(), Connection::ePeerClosed);
    EXPECT_EQ(conn.lastText(), "recvSomeOctets: recv() returned 0");
}

TEST_F(TCPConnectionTest, StopEndsBlockedReceiveAndSend) {
    connect();
    char buf[8];
    size_t n = 0;
    {
        Background receiving(conn, [&] { return conn.recvAllOctets(buf, sizeof buf, &n, -1); });
        receiving.waitUntilBlocked();
        conn.stop();
        EXPECT_EQ(receiving.result(), Connection::eStopped);
        // recvAllOctets reports its stop through the recvSomeOctets text.
        EXPECT_EQ(conn.lastText(), "recvSomeOctets: stop()");
        EXPECT_EQ(conn.lastError(), 0);
    }

    // Re-arm the pipe with a fresh connection, then block a send.
    conn.close();
    connect();
    shrinkBuffers(connFd(), peer.get());
    std::vector<char> big(8 << 20);
    size_t sent = 0;
    Background sending(conn, [&] { return conn.sendAllOctets(big.data(), big.size(), &sent, -1); });
    sending.waitUntilBlocked();
    conn.stop();
    EXPECT_EQ(sending.result(), Connection::eStopped);
    EXPECT_EQ(conn.lastText(), "sendSomeOctets: stop()");
    // Part of the 8 MiB may have been sent before the buffers filled.
    EXPECT_LT(sent, big.size());
}

TEST_F(TCPConnectionTest, StopLastsUntilTheNextConnect) {
    connect();
    conn.stop();
    // Data that is already there still arrives: the pipe is consulted only
    // when the socket is not ready.
    ASSERT_EQ(send(peer.get(), "xy", 2, 0), 2);
    ASSERT_TRUE(waitReadable(connFd()));
    char buf[8];
    size_t n = 0;
    ASSERT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 1000), 0);
    EXPECT_EQ(std::string(buf, n), "xy");
    auto start = Clock::now();
    // The stop from before the data is still in force, so both receives return at once instead of
    // waiting five seconds.
    EXPECT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 5000), Connection::eStopped);
    EXPECT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 5000), Connection::eStopped);
    EXPECT_LT(msSince(start), 4000);
    for (int i = 0; i < 100000; ++i) {
        conn.stop();  // a full pipe must not block stop()
    }

    conn.close();
    // close and a new connect clear the stop, so this receive waits out its 50 ms.
    connect();
    EXPECT_EQ(conn.recvSomeOctets(buf, sizeof buf, &n, 50), Connection::eTimeout);
}

// Restores the SIGPIPE disposition it found.
class DefaultSigpipe {
public:
    DefaultSigpipe() {
        // SIG_DFL for SIGPIPE ends the process; the previous handling is saved in saved_ and put
        // back by the destructor.
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, &saved_);
    }
    ~DefaultSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

private:
    struct sigaction saved_;
};

TEST_F(TCPConnectionTest, SendToAVanishedPeerFailsWithoutSignal) {
    DefaultSigpipe sigpipe;  // without MSG_NOSIGNAL this would end the process
    for (bool abortive : {true, false}) {
        SCOPED_TRACE(abortive ? "reset" : "orderly close");
        conn.close();
        connect();
        if (abortive) {
            // Linger on with zero time makes the close send a reset instead of an orderly FIN.
            linger hard{1, 0};
            setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        peer.reset();
        const char data[1024] = {};
        size_t sent = 0;
        int result = 0;
        auto start = Clock::now();
        // A send may still succeed after the peer has gone; the loop runs until a send reports the
        // close, within five seconds.
        while (result == 0 && msSince(start) < 5000) {
            result = conn.sendSomeOctets(data, sizeof data, &sent, 1000);
        }
        EXPECT_EQ(result, Connection::ePeerClosed) << conn.lastText();
        // Later sends hit EPIPE: still a result, never a signal.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(conn.sendSomeOctets(data, sizeof data, &sent, 1000), Connection::ePeerClosed);
            EXPECT_EQ(conn.sendAllOctets(data, sizeof data, &sent, 1000), Connection::ePeerClosed);
        }
        EXPECT_EQ(conn.lastText().rfind("sendSomeOctets: send(): ", 0), 0u) << conn.lastText();
    }
}

TEST(TCPConnection, StopRacesSafelyWithClose) {
    RecordingConnection conn;
    std::atomic<bool> done{false};
    // Calls stop() without pause while the main thread attaches and drops sockets, so some stops
    // overlap a close.
    std::thread stopper([&] {
        while (!done.load()) {
            conn.stop();
        }
    });
    int strayBytes = 0;
    for (int i = 0; i < 2000; ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        Fd other(pair[1]);
        ASSERT_EQ(conn.attach(pair[0]), 0);
        // Even rounds close through the connection; odd rounds release the descriptor with get and
        // close it outside. Both ways of losing the socket thus meet a concurrent stop.
        if (i % 2 == 0) {
            conn.close();
        } else {
            int fd = -1;
            ASSERT_EQ(conn.get(fd, true), 0);
            ::close(fd);
        }
        // A new pipe reuses the numbers just freed; a stop that wrote into a
        // closed descriptor would show up here.
        int probe[2];
        ASSERT_EQ(pipe2(probe, O_CLOEXEC | O_NONBLOCK), 0);
        char byte;
        if (read(probe[0], &byte, 1) == 1) {
            ++strayBytes;
        }
        ::close(probe[0]);
        ::close(probe[1]);
    }
    done = true;
    stopper.join();
    EXPECT_EQ(strayBytes, 0);
}

TEST_F(TCPConnectionTest, AttachGetAndBlockingMode) {
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    socklen_t size;
    loopbackAddress(AF_INET, &ss, &size);
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(listener.portNumber());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&ss), size), 0);
    peer = listener.accept();
    ASSERT_GE(peer.get(), 0);

    const int raw = client.get();
    ASSERT_EQ(conn.attach(raw), 0);
    Fd spare(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A second attach while a socket is attached is refused.
    EXPECT_EQ(conn.attach(spare.get()), Connection::eBadArgument);

    // setBlocking(true) clears O_NONBLOCK on the attached descriptor.
    ASSERT_EQ(conn.setBlocking(true), 0);
    EXPECT_EQ(fcntl(raw, F_GETFL) & O_NONBLOCK, 0);
    size_t n = 0;
    ASSERT_EQ(conn.sendSomeOctets("z", 1, &n, 1000), 0);
    EXPECT_NE(fcntl(raw, F_GETFL) & O_NONBLOCK, 0);  // the transfer made it non-blocking again
    EXPECT_EQ(readExactly(peer.get(), 1), "z");

    unsigned char address[16];
    // 3 is less than either address size, so getAddress refuses it.
    int length = 3;
    EXPECT_EQ(conn.getAddress(TCPConnection::End::Peer, address, &length, nullptr, nullptr),
              Connection::eBadArgument);

    int fd = -1;
    // true releases the descriptor: the same number comes back and the connection holds none
    // afterwards.
    ASSERT_EQ(conn.get(fd, true), 0);
    EXPECT_EQ(fd, raw);
    EXPECT_EQ(conn.get(fd, false), Connection::eError);
    EXPECT_EQ(fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // released, not closed
    conn.stop();  // the pipe went with the socket
    EXPECT_EQ(conn.attach(raw), 0);
    // Reattached, the receive times out instead of returning eStopped, so the stop after the
    // release did not carry over.
    EXPECT_EQ(conn.recvSomeOctets(address, 1, &n, 20), Connection::eTimeout);
    ASSERT_EQ(conn.get(fd, true), 0);  // hand it back to its owner
}

TEST(TCPConnection, AddressText) {
    TCPConnection conn;
    const unsigned char v4[4] = {10, 1, 0, 200};
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    // Four bytes give dotted IPv4 text and sixteen give compressed IPv6 text; any other length, or
    // a null pointer, gives nullptr.
    EXPECT_STREQ(conn.addressText(v4, 4), "10.1.0.200");
    EXPECT_STREQ(conn.addressText(v6, 16), "2001:db8::7");
    EXPECT_EQ(conn.addressText(v6, 5), nullptr);
    EXPECT_EQ(conn.addressText(nullptr, 4), nullptr);
}

TEST(TCPConnection, IPv6PeerAddressNeedsRoomForSixteenBytes) {
    if (!ipv6LoopbackWorks()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    Listener listener(AF_INET6);
    TCPConnection conn;
    ASSERT_EQ(conn.connectTo("::1", listener.port().c_str(), true, 5000), 0);
    unsigned char address[16];
    // The peer is ::1, sixteen bytes long, so room for four is refused.
    int length = 4;
    EXPECT_EQ(conn.getAddress(TCPConnection::End::Peer, address, &length, nullptr, nullptr),
              Connection::eBadArgument);
}

}  // namespace
