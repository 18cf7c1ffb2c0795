/*
 * Implements a TCP client connection over a POSIX socket that is kept non-blocking, beside a pipe
 * whose read end is polled with the socket so that stop() from another thread can end a wait.
 * connectTo() or attach() installs the socket together with a fresh pipe. Each transfer makes one
 * attempt, then polls for readiness or stop, then tries once more. The "all" variants loop over
 * the "some" ones against one deadline. Failures go to onError() as text and to lastError() as a
 * number, and every call returns one of the e* codes.
 */
#include "quorb/TCPConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "quorb/MillisecondsCounter.h"

namespace quorb {

namespace {

// Size of the buffer report() formats into; vsnprintf truncates longer messages.
constexpr size_t kErrorTextSize = 512;
// Capacity of the text addressText() returns, enough for a numeric IPv4 or IPv6 address.
constexpr size_t kAddressTextSize = 64;

// Operation names that prefix the error messages passed to onError().
const char* const kRecvSome = "recvSomeOctets";
const char* const kSendSome = "sendSomeOctets";
const char* const kRecvAll = "recvAllOctets";
const char* const kSendAll = "sendAllOctets";
const char* const kConnectTo = "connectTo";

bool peerGone(int err) {
    // EPIPE is what a send to a reset peer reports once SIGPIPE is suppressed.
    return err == ECONNRESET || err == ENOTCONN || err == EPIPE;
}

// getaddrinfo takes a decimal service modulo 65536 and would quietly connect
// to an unrelated port.
bool decimalServiceOutOfRange(const char* service) {
    // An empty service is left to getaddrinfo to judge.
    if (*service == '\0') {
        return false;
    }
    unsigned long value = 0;
    bool tooBig = false;
    for (const char* p = service; *p != '\0'; ++p) {
        // A service with any non-digit is a name, not a number, and is left to getaddrinfo.
        if (*p < '0' || *p > '9') {
            return false;
        }
        // Accumulation stops once past 65535, so a long run of digits cannot wrap value back into
        // range; the loop still scans on to check that every character is a digit. "70000" gives
        // true, while "8080" gives false.
        if (!tooBig) {
            value = value * 10 + static_cast<unsigned long>(*p - '0');
            tooBig = value > 65535;
        }
    }
    return tooBig;
}

}  // namespace

// owner lets report() reach the onError() of the TCPConnection that holds this Impl.
struct TCPConnection::Impl {
    explicit Impl(TCPConnection& o) : owner(o) {}
    // Destruction closes both the socket and the pipe, so a connection destroyed while open
    // releases its descriptors.
    ~Impl() {
        closeSocket();
        closePipe();
    }

    TCPConnection& owner;
    int sock = -1;
    int64_t lastError = 0;
    // True once O_NONBLOCK is known to be set on sock, letting initNonBlocking skip the fcntl
    // calls. It is cleared whenever sock is replaced or setBlocking runs.
    bool nonBlockingDone = false;
    // Allocated on the first addressText() call and reused, so each call overwrites the text the
    // previous call returned.
    std::unique_ptr<char[]> addressText;

    // stop() runs on any thread while close(), connectTo(), attach() and
    // get() replace or close the pipe: both ends are read and written only
    // under this lock, so stop() never writes into a closed or reused fd.
    std::mutex pipeLock;
    int pipeRead = -1;   // guarded by pipeLock
    int pipeWrite = -1;  // guarded by pipeLock

    void report(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void reportCall(const char* op, const char* call, int err);
    void reportNotOpen(const char* op);

    void closeSocket();
    void closePipeLocked();
    void closePipe();
    int createPipe();
    int stopReadEnd();
    int pollSocket(short events, int timeoutMs, bool* stopped);
    int initNonBlocking();

    int transferSome(bool sending, void* buffer, size_t length, size_t* count, int timeoutMs);
    int transferAll(bool sending, void* buffer, size_t length, size_t* count, int timeoutMs);
    int connectTo(const char* host, const char* service, bool anyFamily, int timeoutMs);
};

void TCPConnection::Impl::report(const char* format, ...) {
    char text[kErrorTextSize];
    va_list args;
    va_start(args, format);
    // vsnprintf always terminates the text, so onError receives a valid string even when the
    // message is cut.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    owner.onError(text);
}

void TCPConnection::Impl::reportCall(const char* op, const char* call, int err) {
    char reason[256];
    lastError = err;
    // The char* result of the GNU strerror_r is used directly, since it may point to a static
    // message rather than to reason.
    report("%s: %s: %s", op, call, strerror_r(err, reason, sizeof reason));
}

void TCPConnection::Impl::reportNotOpen(const char* op) {
    // Zero in lastError marks failures that have no errno behind them.
    lastError = 0;
    report("%s: not open", op);
}

void TCPConnection::Impl::closeSocket() {
    if (sock >= 0) {
        ::close(sock);
        sock = -1;
    }
    // Cleared even when no socket was open, so the next socket has its flags checked again.
    nonBlockingDone = false;
}

// The caller must hold pipeLock.
void TCPConnection::Impl::closePipeLocked() {
    if (pipeRead >= 0) {
        ::close(pipeRead);
        pipeRead = -1;
    }
    if (pipeWrite >= 0) {
        ::close(pipeWrite);
        pipeWrite = -1;
    }
}

void TCPConnection::Impl::closePipe() {
    std::lock_guard<std::mutex> guard(pipeLock);
    closePipeLocked();
}

int TCPConnection::Impl::createPipe() {
    int err = 0;
    {
        std::lock_guard<std::mutex> guard(pipeLock);
        // Replacing any earlier pipe under the lock means a stop byte left over from an earlier
        // connection cannot end the first wait on the new one.
        closePipeLocked();
        int ends[2];
        // Non-blocking, so that repeated stops never block on a full pipe:
        // one byte already makes every wait end.
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            err = errno;
        } else {
            pipeRead = ends[0];
            pipeWrite = ends[1];
        }
    }
    // The report is made after the lock is released, so an onError() that calls stop() does not
    // deadlock on the non-recursive mutex.
    if (err != 0) {
        reportCall("createPipe", "pipe()", err);
        return eTryAgain;
    }
    return eSuccess;
}

// Returns -1 when no pipe exists. poll ignores a negative fd, so the wait then depends on the
// socket alone.
int TCPConnection::Impl::stopReadEnd() {
    std::lock_guard<std::mutex> guard(pipeLock);
    return pipeRead;
}

// Returns poll's result; *stopped tells whether the stop pipe had an event.
int TCPConnection::Impl::pollSocket(short events, int timeoutMs, bool* stopped) {
    // The second entry watches the stop pipe, so poll returns as soon as stop() writes its byte,
    // whatever the timeout.
    pollfd fds[2] = {{sock, events, 0}, {stopReadEnd(), POLLIN, 0}};
    // Any negative timeout becomes -1, which poll treats as waiting without limit.
    int n = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    *stopped = n > 0 && fds[1].revents != 0;
    return n;
}

int TCPConnection::Impl::initNonBlocking() {
    if (nonBlockingDone) {
        return eSuccess;
    }
    // Existing flags are kept, and F_SETFL runs only when O_NONBLOCK is missing.
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0) {
        reportCall("initNonBlocking", "fcntl(F_GETFL)", errno);
        return eError;
    }
    if ((flags & O_NONBLOCK) == 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        reportCall("initNonBlocking", "fcntl(F_SETFL)", errno);
        return eError;
    }
    nonBlockingDone = true;
    return eSuccess;
}

int TCPConnection::Impl::connectTo(const char* host, const char* service, bool anyFamily,
                                   int timeoutMs) {
    // timeoutMs -1 means no limit, and anything below it is refused. A decimal service above
    // 65535, such as "70000", is refused rather than resolved.
    if (host == nullptr || service == nullptr || timeoutMs < -1 ||
        decimalServiceOutOfRange(service)) {
        return eBadArgument;
    }
    // One connection per object: a held socket must be closed with close() first.
    if (sock >= 0) {
        lastError = 0;
        report("%s: already connected", kConnectTo);
        return eError;
    }
    // The pipe is made before the socket so that stop() can end the connect wait below.
    int result = createPipe();
    if (result != eSuccess) {
        return result;
    }

    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Without anyFamily only IPv4 addresses are resolved; AF_UNSPEC admits IPv6 as well.
    hints.ai_family = anyFamily ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        lastError = rc;
        report("%s: getaddrinfo() failed: %s", kConnectTo, gai_strerror(rc));
        // EAI_AGAIN is a temporary resolver failure and maps to eTryAgain. lastError then holds a
        // getaddrinfo code, not an errno.
        return rc == EAI_AGAIN ? eTryAgain : eError;
    }
    // freeaddrinfo now runs on every return below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(list, &freeaddrinfo);

    // Only the first resolved address is tried. SOCK_CLOEXEC keeps the socket out of processes
    // started by exec.
    sock = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (sock < 0) {
        reportCall(kConnectTo, "socket()", errno);
        return eError;
    }
    nonBlockingDone = false;
    result = initNonBlocking();
    if (result != eSuccess) {
        closeSocket();
        return result;
    }
    // On a non-blocking socket connect normally returns EINPROGRESS and completes in the
    // background, so only other errors fail at once.
    if (connect(sock, list->ai_addr, list->ai_addrlen) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN) {
        reportCall(kConnectTo, "connect()", errno);
        closeSocket();
        return eTryAgain;
    }
    // The address list is no longer needed once connect has been issued.
    addresses.reset();

    bool stopped = false;
    int n = pollSocket(POLLOUT, timeoutMs, &stopped);
    // errno is saved straight after poll, before closeSocket's close() can change it.
    int pollErr = errno;
    // Stop is checked first, so when the socket and the pipe are both ready, the stop wins.
    if (n > 0 && stopped) {
        lastError = 0;
        report("%s: stop()", kConnectTo);
        closeSocket();
        return eStopped;
    }
    if (n > 0) {
        int value = 0;
        socklen_t size = sizeof value;
        // Writability alone does not mean success, because a refused connect also makes the socket
        // writable; SO_ERROR holds the outcome.
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &value, &size) != 0) {
            reportCall(kConnectTo, "getsockopt(SO_ERROR)", errno);
            closeSocket();
            return eTryAgain;
        }
        if (value != 0) {
            reportCall(kConnectTo, "connect() SO_ERROR", value);
            closeSocket();
            return eTryAgain;
        }
        return eSuccess;
    }
    closeSocket();
    // A timeout (n == 0) returns without calling onError; a poll failure keeps poll's errno in
    // lastError.
    if (n == 0) {
        lastError = 0;
        return eTimeout;
    }
    lastError = pollErr;
    return eTryAgain;
}

int TCPConnection::Impl::transferSome(bool sending, void* buffer, size_t length, size_t* count,
                                      int timeoutMs) {
    const char* op = sending ? kSendSome : kRecvSome;
    const char* call = sending ? "send()" : "recv()";
    if (sock < 0) {
        reportNotOpen(op);
        return eError;
    }
    // This also covers sockets given by attach() or changed by setBlocking(), so the transfers
    // below never block.
    int result = initNonBlocking();
    if (result != eSuccess) {
        return result;
    }
    size_t ignored = 0;
    if (count == nullptr) {
        // A null count is allowed, and the result then goes to a local variable.
        count = &ignored;
    }
    *count = 0;
    // A zero-length transfer returns before any call, so recv's 0 cannot be mistaken for a peer
    // close.
    if (length == 0) {
        return eSuccess;
    }

    // MSG_NOSIGNAL: a send to a reset peer must fail with EPIPE, not raise
    // SIGPIPE and end the process.
    auto transfer = [&]() -> ssize_t {
        return sending ? send(sock, buffer, length, MSG_NOSIGNAL) : recv(sock, buffer, length, 0);
    };
    auto closedByPeer = [&]() {
        lastError = 0;
        report("%s: %s returned 0", op, call);
        return ePeerClosed;
    };

    // The first attempt skips poll, so data already buffered is moved without waiting.
    ssize_t n = transfer();
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return eSuccess;
    }
    // recv returning 0 means the peer shut down its side; send returning 0 is treated the same.
    if (n == 0) {
        return closedByPeer();
    }
    int err = errno;
    // Only EAGAIN leads to a wait. Other errors fail at once, and peerGone errors count as
    // ePeerClosed.
    if (err != EAGAIN) {
        reportCall(op, call, err);
        return peerGone(err) ? ePeerClosed : eError;
    }

    bool stopped = false;
    int ready = pollSocket(sending ? POLLOUT : POLLIN, timeoutMs, &stopped);
    if (ready < 0) {
        reportCall(op, "poll()", errno);
        return eError;
    }
    if (ready == 0) {
        lastError = 0;
        report("%s: timeout", op);
        return eTimeout;
    }
    // The stop byte is not read, so the pipe stays readable and every later wait on it ends as
    // stopped until createPipe replaces the pipe.
    if (stopped) {
        lastError = 0;
        report("%s: stop()", op);
        return eStopped;
    }

    // There is exactly one retry after poll; a second EAGAIN returns eTryAgain instead of waiting
    // again.
    n = transfer();
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return eSuccess;
    }
    if (n == 0) {
        return closedByPeer();
    }
    err = errno;
    reportCall(op, call, err);
    if (peerGone(err)) {
        return ePeerClosed;
    }
    return err == EAGAIN ? eTryAgain : eError;
}

int TCPConnection::Impl::transferAll(bool sending, void* buffer, size_t length, size_t* count,
                                     int timeoutMs) {
    const char* op = sending ? kSendAll : kRecvAll;
    if (sock < 0) {
        reportNotOpen(op);
        return eError;
    }
    // One counter spans the whole call, so timeoutMs bounds the total time, not each wait.
    MillisecondsCounter counter(false);
    if (!counter.start()) {
        reportCall(op, "gettimeofday()", errno);
        return eError;
    }
    size_t ignored = 0;
    if (count == nullptr) {
        count = &ignored;
    }
    *count = 0;
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    while (*count < length) {
        // With timeoutMs 1000 and 300 ms already spent, the next round waits at most 700 ms. At
        // 1000 ms or more, eTimeout returns before another attempt. With -1, every round waits
        // without limit.
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            uint32_t elapsed = 0;
            if (!counter.current(&elapsed)) {
                reportCall("computeTimeout", "gettimeofday()", errno);
                return eError;
            }
            if (elapsed >= static_cast<uint32_t>(timeoutMs)) {
                lastError = 0;
                return eTimeout;
            }
            wait = timeoutMs - static_cast<int>(elapsed);
        }
        size_t moved = 0;
        // Each round moves what it can, and *count keeps growing, so a failure still reports the
        // bytes already moved.
        int result = sending
                         ? owner.sendSomeOctets(bytes + *count, length - *count, &moved, wait)
                         : owner.recvSomeOctets(bytes + *count, length - *count, &moved, wait);
        *count += moved;
        // Any result other than success ends the loop and is passed through, including a timeout
        // or stop from the inner wait.
        if (result != eSuccess) {
            return result;
        }
    }
    return eSuccess;
}

TCPConnection::TCPConnection() : d_(new Impl(*this)) {}

TCPConnection::~TCPConnection() = default;

int TCPConnection::connectTo(const char* host, const char* service, bool anyFamily,
                             int timeoutMs) {
    return d_->connectTo(host, service, anyFamily, timeoutMs);
}

int TCPConnection::recvSomeOctets(void* buffer, size_t length, size_t* received, int timeoutMs) {
    return d_->transferSome(false, buffer, length, received, timeoutMs);
}

int TCPConnection::sendSomeOctets(const void* buffer, size_t length, size_t* sent,
                                  int timeoutMs) {
    // send() only reads the buffer.
    return d_->transferSome(true, const_cast<void*>(buffer), length, sent, timeoutMs);
}

int TCPConnection::recvAllOctets(void* buffer, size_t length, size_t* received, int timeoutMs) {
    return d_->transferAll(false, buffer, length, received, timeoutMs);
}

int TCPConnection::sendAllOctets(const void* buffer, size_t length, size_t* sent,
                                 int timeoutMs) {
    return d_->transferAll(true, const_cast<void*>(buffer), length, sent, timeoutMs);
}

// lastError is left as it was, and the call always succeeds.
int TCPConnection::close() {
    d_->closeSocket();
    d_->closePipe();
    return eSuccess;
}

// Under pipeLock this writes one byte, which ends a current or later poll on this pipe. With no
// pipe it does nothing.
void TCPConnection::stop() {
    std::lock_guard<std::mutex> guard(d_->pipeLock);
    if (d_->pipeWrite >= 0) {
        const char zero = 0;
        // A full pipe is already readable, so a failed write loses nothing.
        ssize_t written = write(d_->pipeWrite, &zero, 1);
        (void)written;
    }
}

// By default messages are dropped; report() passes each message here.
void TCPConnection::onError(const char*) {}

int64_t TCPConnection::lastError() const { return d_->lastError; }

// A failed setsockopt sets lastError but does not call onError.
int TCPConnection::setNoDelay(bool on) {
    if (d_->sock < 0) {
        d_->reportNotOpen("setNoDelay");
        return eError;
    }
    int value = on ? 1 : 0;
    if (setsockopt(d_->sock, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        d_->lastError = errno;
        return eTryAgain;
    }
    return eSuccess;
}

bool TCPConnection::isOpen() {
    if (d_->sock < 0) {
        d_->reportNotOpen("isOpen");
        return false;
    }
    if (d_->initNonBlocking() != eSuccess) {
        return false;
    }
    char byte;
    // MSG_PEEK leaves the byte in the socket for the next receive.
    ssize_t n = recv(d_->sock, &byte, 1, MSG_PEEK);
    if (n > 0) {
        return true;
    }
    // Pending data or EAGAIN means the connection is open. A 0 (peer shut down) or any other error
    // means it is not.
    return n < 0 && errno == EAGAIN;
}

// Refuses while a socket is held or when fd is negative. On success the connection owns fd, and
// close() or the destructor closes it.
int TCPConnection::attach(int fd) {
    if (d_->sock >= 0 || fd < 0) {
        return eBadArgument;
    }
    // Without its stop pipe the socket is not taken: the caller still owns it.
    int result = d_->createPipe();
    if (result != eSuccess) {
        return result;
    }
    d_->sock = fd;
    // The flags of the given fd are checked on its first transfer.
    d_->nonBlockingDone = false;
    return eSuccess;
}

// With release false the connection keeps ownership, and the caller must not close fd. With
// release true, ownership returns to the caller and the pipe is closed, so stop() then has no
// effect.
int TCPConnection::get(int& fd, bool release) {
    if (d_->sock < 0) {
        d_->reportNotOpen("get");
        return eError;
    }
    fd = d_->sock;
    if (release) {
        d_->sock = -1;
        d_->nonBlockingDone = false;
        d_->closePipe();
    }
    return eSuccess;
}

int TCPConnection::setBlocking(bool blocking) {
    if (d_->sock < 0) {
        d_->reportNotOpen("setBlocking");
        return eError;
    }
    // Clearing the flag makes the next transfer set O_NONBLOCK again, so blocking mode only
    // affects direct use of the descriptor.
    d_->nonBlockingDone = false;
    int flags = fcntl(d_->sock, F_GETFL);
    if (flags < 0) {
        d_->reportCall("setBlocking", "fcntl(F_GETFL)", errno);
        return eError;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(d_->sock, F_SETFL, flags) != 0) {
        d_->reportCall("setBlocking", "fcntl(F_SETFL)", errno);
        return eError;
    }
    return eSuccess;
}

// On entry *length is the room in address; on return it is the number of bytes written, 4 or 16.
int TCPConnection::getAddress(End end, void* address, int* length, uint32_t* port,
                              bool* isIPv6) {
    if (d_->sock < 0) {
        d_->reportNotOpen("getAddress");
        return eError;
    }
    sockaddr_storage storage;
    memset(&storage, 0, sizeof storage);
    socklen_t size = sizeof storage;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&storage);
    bool local = end == End::Local;
    if ((local ? getsockname(d_->sock, sa, &size) : getpeername(d_->sock, sa, &size)) != 0) {
        d_->reportCall("getAddress", local ? "getsockname()" : "getpeername()", errno);
        return eError;
    }
    // The arguments are checked only after the name call succeeds. Four bytes of room suffice
    // unless the address proves to be true IPv6.
    if (address == nullptr || length == nullptr || *length < 4) {
        return eBadArgument;
    }
    const void* bytes = nullptr;
    int count = 0;
    uint16_t netPort = 0;
    if (storage.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&storage);
        bytes = &in->sin_addr;
        count = 4;
        netPort = in->sin_port;
    } else if (storage.ss_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        netPort = in6->sin6_port;
        // A v4-mapped address such as ::ffff:a.b.c.d becomes its last 4 bytes, and isIPv6 then
        // reports false.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            bytes = in6->sin6_addr.s6_addr + 12;
            count = 4;
        } else {
            if (*length < 16) {
                return eBadArgument;
            }
            bytes = &in6->sin6_addr;
            count = 16;
        }
    } else {
        d_->lastError = 0;
        d_->report("%s: unsupported address family", "getAddress");
        return eError;
    }
    memcpy(address, bytes, static_cast<size_t>(count));
    *length = count;
    // The port arrives in network byte order and is returned in host order.
    if (port != nullptr) {
        *port = ntohs(netPort);
    }
    if (isIPv6 != nullptr) {
        *isIPv6 = count == 16;
    }
    return eSuccess;
}

// Accepts only lengths 4 and 16. The returned text lives in a buffer owned by this connection and
// is overwritten by the next call.
const char* TCPConnection::addressText(const void* address, int length) {
    if (address == nullptr) {
        return nullptr;
    }
    sockaddr_storage storage;
    memset(&storage, 0, sizeof storage);
    // getnameinfo needs the sockaddr length that matches the family set below.
    socklen_t size = 0;
    if (length == 4) {
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, address, 4);
        size = sizeof *in;
    } else if (length == 16) {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, address, 16);
        size = sizeof *in6;
    } else {
        return nullptr;
    }
    if (!d_->addressText) {
        d_->addressText.reset(new char[kAddressTextSize]);
    }
    // NI_NUMERICHOST yields the numeric text without any name lookup.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), size, d_->addressText.get(),
                    kAddressTextSize, nullptr, 0, NI_NUMERICHOST) != 0) {
        return nullptr;
    }
    return d_->addressText.get();
}

// Returns 0 without doing anything.
int TCPConnection::initSockets() { return 0; }

}  // namespace quorb
