/*
 * Runs a serial port on one worker thread: the constructor opens /dev/cuaN or /dev/ttySN in raw
 * mode with the owner's line settings and starts the thread. The thread polls the descriptor,
 * reads up to kReadChunk bytes per hit and drains an output buffer that trBuffered appends to.
 * Received, transmitted and error events reach the owner through sendEvent. portLock_ guards the
 * descriptor and termios records, outputLock_ the buffer counters, and tidLock_ the thread id that
 * wake signals with SIGINT to end the poll early. A reference-counted, process-wide do-nothing
 * handler keeps those signals from ending the process.
 */
#include "transport/SerLxThread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"
#include "transport/CSerial.h"
#include "transport/TransportHelpers.h"

namespace {

// ---------------------------------------------------------------------------
// Process-wide wake-up handler

// Its only job is to make the worker's wait return; nothing else is safe here.
void wakeHandler(int) {}

// One signal's slot: saved holds the disposition found when the first share installed the handler,
// and installed tells releaseSignals whether there is anything to put back.
struct SignalSlot {
    int number;
    const char* name;
    struct sigaction saved;
    bool installed;
};

std::mutex g_signalLock;
// Workers holding a share; acquireSignals installs on the step from 0 to 1 and releaseSignals
// restores on the step from 1 to 0.
int g_signalUsers = 0;                // guarded by g_signalLock
SignalSlot g_signals[] = {           // guarded by g_signalLock
    {SIGPIPE, "SIGPIPE", {}, false},
    {SIGIO, "SIGIO", {}, false},
    {SIGINT, "SIGINT", {}, false},
};

// Takes one share of the handlers; the first share installs them. True when
// SIGINT carries the handler, so that the worker may be woken with it.
bool acquireSignals(unsigned long tid) {
    std::lock_guard<std::mutex> hold(g_signalLock);
    // Only the first share installs, so a handler that could not be installed then stays missing
    // for every later worker until all shares are given back.
    if (g_signalUsers++ == 0) {
        for (SignalSlot& slot : g_signals) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = wakeHandler;
            sigemptyset(&action.sa_mask);
            // Calls of other threads resume; the worker's poll never does.
            action.sa_flags = SA_RESTART;
            slot.installed = sigaction(slot.number, &action, &slot.saved) == 0;
            if (!slot.installed) {
                const int error = errno;
                lprintf2("%s(0x%lx), cannot register signalhandler %s (%d, %s)\n", "run", tid, slot.name, error,
                         std::strerror(error));
            }
        }
    }
    // Index 2 is SIGINT, the signal wake sends; without its handler the worker records no thread
    // id, and wake then returns -1.
    return g_signals[2].installed;
}

// Gives one share back; the last one restores what was found, unless someone
// has replaced the handler since.
void releaseSignals() {
    std::lock_guard<std::mutex> hold(g_signalLock);
    // With no shares outstanding the call does nothing, so an extra release cannot drive the count
    // below zero.
    if (g_signalUsers == 0 || --g_signalUsers > 0)
        return;
    for (SignalSlot& slot : g_signals) {
        if (!slot.installed)
            continue;
        struct sigaction current;
        // Restores only while the plain wakeHandler is still installed; a handler set by someone
        // else meanwhile, or an SA_SIGINFO one, is left in place, and installed is cleared either
        // way.
        if (sigaction(slot.number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == wakeHandler)
            sigaction(slot.number, &slot.saved, nullptr);
        slot.installed = false;
    }
}

// ---------------------------------------------------------------------------

struct RateEntry {
    uint32_t rate;
    speed_t speed;
};

// Accepted baud rates, searched linearly both ways; any rate not listed, such as 14400, maps to B0
// and is refused by setBaudRateLocked.
const RateEntry kRates[] = {
    {75, B75},         {150, B150},       {300, B300},       {600, B600},       {1200, B1200},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
};

// Errors after which a read or write is simply tried again next round instead of counting as a
// port failure.
bool transientError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Scoped hold on the output CriticalSection that can be released early, as trBuffered does before
// logging; the destructor unlocks only while still held.
class OutputGuard {
public:
    explicit OutputGuard(quorb::CriticalSection& cs) : cs_(cs) { cs_.lock(); }
    ~OutputGuard() { unlock(); }
    void unlock() {
        if (locked_) {
            locked_ = false;
            cs_.unlock();
        }
    }
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

private:
    quorb::CriticalSection& cs_;
    bool locked_ = true;
};

// Turns the zero-based argument into the device number, e.g. 0 gives 1 for /dev/cua1; the 64-bit
// sum lets INT_MAX clamp to INT_MAX instead of overflowing, and open then rejects it as above
// kMaxPort.
int portNumberFor(int argument) {
    const long long number = static_cast<long long>(argument) + 1;
    return number > INT_MAX ? INT_MAX : static_cast<int>(number);
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

SerLxThread::SerLxThread(CSerial* owner, int port) : owner_(owner), port_(portNumberFor(port)) {
    // The port is opened before the thread starts, so the first round finds a descriptor; a start
    // failure closes it again, and isReady then returns false.
    open();
    if (!start()) {
        lprintf1("%s(): cannot start thread\n", "SerLxThread");
        startFailed_ = true;
        close();
    }
}

SerLxThread::~SerLxThread() {
    // The thread is joined first, so no read or write can overlap the close and the buffer release
    // below.
    stop();
    {
        std::lock_guard<std::mutex> hold(portLock_);
        closeLocked();
    }
    OutputGuard guard(outputLock_);
    if (buffer_ != nullptr) {
        void* block = buffer_;
        FreeMem(&block);
        buffer_ = nullptr;
    }
    sent_ = filled_ = reported_ = capacity_ = 0;
}

bool SerLxThread::isReady() {
    if (startFailed_)
        return false;
    // Waits at most kReadyRounds x kRoundMs = 200 ms for started_; the result then depends only on
    // whether the port is open.
    for (int round = 0; round < kReadyRounds && !started_.load(); ++round)
        quorb::Thread::sleep(kRoundMs);
    return isOpen();
}

void SerLxThread::stop() {
    if (!isRunning())
        return;
    flags_.fetch_or(StopRequested);
    // The SIGINT ends a pending poll, so the loop sees StopRequested now rather than after its
    // round.
    wake();
    const uint64_t begin = currentTickMs();
    // Up to kStopWaitMs in kRoundMs sleeps; join below then waits with no limit.
    while ((flags_.load() & ThreadEnded) == 0 && elapsedMs(begin) < kStopWaitMs)
        quorb::Thread::sleep(kRoundMs);
    if ((flags_.load() & ThreadEnded) == 0) {
        // The port and the buffer are still in use: wait for the thread however long it takes.
        lprintf1("%s(): thread does not end after %u msecs, waiting for it\n", "stop",
                 static_cast<unsigned>(kStopWaitMs));
    }
    join();
    // Only after the join; exchange makes a repeated stop skip giving the share back a second
    // time.
    if (holdsSignals_.exchange(false))
        releaseSignals();
}

int SerLxThread::wake(unsigned long* tid) {
    std::lock_guard<std::mutex> hold(tidLock_);
    // No id before the thread has started, when SIGINT could not be installed, or once it has left
    // its loop.
    if (!hasTid_)
        return -1;
    if (tid != nullptr)
        *tid = static_cast<unsigned long>(tid_);
    // Sends SIGINT to this thread only; the do-nothing handler runs there, and its poll returns
    // EINTR.
    return pthread_kill(tid_, SIGINT);
}

// ---------------------------------------------------------------------------
// The port

int SerLxThread::open() {
    // Re-armed so that the first trBuffered after an open wakes the thread.
    wakeOnTransmit_.store(true);
    // Opening makes the thread treat the port as closed until it clears; the wake ends a poll that
    // may still wait on the old descriptor.
    flags_.fetch_or(Opening);
    wake();

    int result = -1;
    {
        std::lock_guard<std::mutex> hold(portLock_);
        // An open port is let go first, so that a second open leaks nothing.
        closeLocked();
        // A number outside 0..kMaxPort leaves the port closed and returns -1 without a log line.
        if (port_ >= 0 && port_ <= kMaxPort) {
            char cua[32];
            char tty[32];
            std::snprintf(cua, sizeof cua, "%s%d", "/dev/cua", port_);
            std::snprintf(tty, sizeof tty, "%s%d", "/dev/ttyS", port_);
            // No controlling terminal, and no wait for the carrier of a modem line.
            const int mode = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
            const char* path = cua;
            // The cua device is tried first and ttyS only when it cannot be opened; both errors
            // are logged when neither opens.
            int fd = ::open(cua, mode);
            if (fd < 0) {
                const int cuaError = errno;
                path = tty;
                fd = ::open(tty, mode);
                if (fd < 0) {
                    const int ttyError = errno;
                    lprintf5("%s(), cannot access Port %s%d (%d, %s) or Port %s%d (%d, %s)\n", "open", "/dev/cua",
                             port_, cuaError, std::strerror(cuaError), "/dev/ttyS", port_, ttyError,
                             std::strerror(ttyError));
                }
            }
            if (fd >= 0) {
                // saved_ keeps the settings found, which closeLocked restores; working_ starts
                // from the same values and becomes the raw settings below.
                tcgetattr(fd, &saved_);
                tcgetattr(fd, &working_);
                if (!isatty(fd)) {
                    lprintf5("%s(), Port %s is no tty\n", "open", path);
                    ::close(fd);
                } else {
                    fd_ = fd;
                    portName_ = path;

                    termios raw = working_;
                    // Raw mode: no signal characters, line editing or echo, 8 bits without parity
                    // or hardware flow, no output processing, and a read returns as soon as one
                    // byte is there.
                    raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHONL | ECHOCTL);
#ifdef XCASE
                    raw.c_lflag &= ~static_cast<tcflag_t>(XCASE);
#endif
                    raw.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL | PARENB | CSIZE);
                    raw.c_cflag |= CLOCAL | CREAD | CS8;
                    raw.c_oflag = 0;
                    raw.c_iflag = IGNPAR;
                    raw.c_cc[VMIN] = 1;
                    raw.c_cc[VTIME] = 0;
                    for (int cc : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSUSP, VREPRINT, VWERASE})
                        raw.c_cc[cc] = 0;
                    working_ = raw;
                    // A refused raw mode is only logged; the port stays open and working_ keeps
                    // the raw values even then.
                    if (tcsetattr(fd_, TCSANOW, &working_) != 0) {
                        const int error = errno;
                        lprintf5("%s(), Port %s: cannot set raw mode (%d, %s)\n", "open", path, error,
                                 std::strerror(error));
                    }

                    // The owner's stored settings are applied one by one under the same lock;
                    // their results are ignored, so a refused one leaves that setting as it was.
                    if (owner_ != nullptr) {
                        setBaudRateLocked(owner_->baudRate_);
                        setDataBitsLocked(owner_->dataBits_);
                        setFlowControlLocked(owner_->flowControl_);
                        setParityLocked(owner_->parity_);
                        setStopBitsLocked(owner_->stopBits_);
                    }
                    result = 0;
                }
            }
        }
    }

    // Clearing Opening and waking lets the thread take up the new descriptor at once.
    flags_.fetch_and(~static_cast<uint32_t>(Opening));
    wake();
    return result;
}

int SerLxThread::close() {
    {
        std::lock_guard<std::mutex> hold(portLock_);
        // Closing a closed port returns 0 and sends no wake.
        if (fd_ < 0)
            return 0;
        closeLocked();
    }
    wake();
    return 0;
}

void SerLxThread::closeLocked() {
    if (fd_ < 0)
        return;
    // The settings found at open are put back before the close; fd_ = -1 then marks the port
    // closed for the thread and every setter.
    tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
    fd_ = -1;
}

bool SerLxThread::isOpen() const {
    std::lock_guard<std::mutex> hold(portLock_);
    return fd_ >= 0;
}

int SerLxThread::getPortName(char* buffer, size_t size) const {
    std::lock_guard<std::mutex> hold(portLock_);
    // size must also hold the terminator: the 10-character name /dev/ttyS1 needs size 11 or more.
    if (buffer == nullptr || portName_.size() >= size)
        return -1;
    std::memcpy(buffer, portName_.c_str(), portName_.size() + 1);
    return 0;
}

std::string SerLxThread::portName() const {
    std::lock_guard<std::mutex> hold(portLock_);
    return portName_;
}

// ---------------------------------------------------------------------------
// Line settings

speed_t SerLxThread::speedForRate(uint32_t rate) {
    for (const RateEntry& e : kRates)
        if (e.rate == rate)
            return e.speed;
    return B0;
}

int SerLxThread::rateForSpeed(speed_t speed) {
    for (const RateEntry& e : kRates)
        if (e.speed == speed)
            return static_cast<int>(e.rate);
    return -1;
}

// Applies wanted and reads the port back; if either call fails or the line bits, software flow
// bits or either speed differ, working_ is written back, so the port keeps the last accepted
// settings, and false is returned.
bool SerLxThread::applyLocked(const termios& wanted) {
    if (fd_ < 0)
        return false;
    // Some ports take only part of a change (a pseudo-terminal runs 8 bits
    // without parity): what the port did not take counts as refused.
    const tcflag_t lineBits = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    const tcflag_t flowBits = IXON | IXOFF | IXANY;
    termios actual{};
    if (tcsetattr(fd_, TCSANOW, &wanted) != 0 || tcgetattr(fd_, &actual) != 0 ||
        (actual.c_cflag & lineBits) != (wanted.c_cflag & lineBits) ||
        (actual.c_iflag & flowBits) != (wanted.c_iflag & flowBits) ||
        cfgetispeed(&actual) != cfgetispeed(&wanted) || cfgetospeed(&actual) != cfgetospeed(&wanted)) {
        tcsetattr(fd_, TCSANOW, &working_);
        return false;
    }
    // Only a confirmed change enters working_, which the getters read.
    working_ = wanted;
    return true;
}

int SerLxThread::setBaudRateLocked(uint32_t rate) {
    const speed_t speed = speedForRate(rate);
    // An unlisted rate gives B0 and -1 without touching the port.
    if (fd_ < 0 || speed == B0)
        return -1;
    termios t = working_;
    // Both speeds are set together; getBaudRate reads back the input speed only.
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    return applyLocked(t) ? static_cast<int>(rate) : -1;
}

int SerLxThread::setDataBitsLocked(uint32_t bits) {
    tcflag_t size = 0;
    switch (bits) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return -1;
    }
    if (fd_ < 0)
        return -1;
    termios t = working_;
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    return applyLocked(t) ? static_cast<int>(bits) : -1;
}

int SerLxThread::setFlowControlLocked(char flow) {
    if (fd_ < 0)
        return -1;
    termios t = working_;
    // Only flow is lower-cased, so 'X' and 'x' both select software flow; the character is
    // returned as given, e.g. 'X' returns 88.
    switch (std::tolower(static_cast<unsigned char>(flow))) {
    case 'n':
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY | IXOFF);
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        break;
    case 'x':
        // IXANY is left as it was here; 'n' and 'h' clear it.
        t.c_iflag |= IXON | IXOFF;
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        break;
    case 'h':
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY | IXOFF);
        t.c_cflag |= CRTSCTS;
        break;
    default:
        return -1;
    }
    return applyLocked(t) ? static_cast<unsigned char>(flow) : -1;
}

int SerLxThread::setParityLocked(char parity) {
    if (fd_ < 0)
        return -1;
    termios t = working_;
    // Compared as given, so only lower-case 'n', 'e' and 'o' are accepted.
    switch (parity) {
    case 'n':
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
        break;
    case 'e':
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(PARODD)) | PARENB;
        break;
    case 'o':
        t.c_cflag |= PARENB | PARODD;
        break;
    default:
        return -1;
    }
    return applyLocked(t) ? static_cast<unsigned char>(parity) : -1;
}

int SerLxThread::setStopBitsLocked(uint32_t tenths) {
    // Stop bits in tenths: 10 for one, 20 for two; any other value, such as 15, is refused.
    if (fd_ < 0 || (tenths != 10 && tenths != 20))
        return -1;
    termios t = working_;
    if (tenths == 20)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    return applyLocked(t) ? static_cast<int>(tenths) : -1;
}

int SerLxThread::setBaudRate(uint32_t rate) {
    std::lock_guard<std::mutex> hold(portLock_);
    return setBaudRateLocked(rate);
}

int SerLxThread::setDataBits(uint32_t bits) {
    std::lock_guard<std::mutex> hold(portLock_);
    return setDataBitsLocked(bits);
}

int SerLxThread::setFlowControl(char flow) {
    std::lock_guard<std::mutex> hold(portLock_);
    return setFlowControlLocked(flow);
}

int SerLxThread::setParity(char parity) {
    std::lock_guard<std::mutex> hold(portLock_);
    return setParityLocked(parity);
}

int SerLxThread::setStopBits(uint32_t tenths) {
    std::lock_guard<std::mutex> hold(portLock_);
    return setStopBitsLocked(tenths);
}

int SerLxThread::getBaudRate() const {
    std::lock_guard<std::mutex> hold(portLock_);
    return fd_ < 0 ? -1 : rateForSpeed(cfgetispeed(&working_));
}

int SerLxThread::getDataBits() const {
    std::lock_guard<std::mutex> hold(portLock_);
    if (fd_ < 0)
        return -1;
    switch (working_.c_cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

int SerLxThread::getFlowControl() const {
    std::lock_guard<std::mutex> hold(portLock_);
    if (fd_ < 0)
        return -1;
    if ((working_.c_cflag & CRTSCTS) != 0)
        return 'h';
    // Hardware flow is checked first; 'x' needs both IXON and IXOFF set.
    if ((working_.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF))
        return 'x';
    return 'n';
}

int SerLxThread::getParity() const {
    std::lock_guard<std::mutex> hold(portLock_);
    if (fd_ < 0)
        return -1;
    // PARODD without PARENB counts as no parity.
    switch (working_.c_cflag & (PARENB | PARODD)) {
    case PARENB:
        return 'e';
    case PARENB | PARODD:
        return 'o';
    default:
        return 'n';
    }
}

int SerLxThread::getStopBits() const {
    std::lock_guard<std::mutex> hold(portLock_);
    if (fd_ < 0)
        return -1;
    return (working_.c_cflag & CSTOPB) != 0 ? 20 : 10;
}

// ---------------------------------------------------------------------------
// Output

int SerLxThread::trBuffered(const uint8_t* data, uint32_t length) {
    // Zero length returns 0 even for null data; null data with a nonzero length returns -1.
    if (length == 0)
        return 0;
    if (data == nullptr)
        return -1;
    {
        OutputGuard guard(outputLock_);
        // Summed in 64 bits so that filled_ plus length cannot wrap the 32-bit counters.
        const uint64_t needed = static_cast<uint64_t>(filled_) + length;
        // Grows to exactly the size needed: with 100 bytes queued in a 100-byte block, appending
        // 20 allocates 120 and copies the 100 over; the block never shrinks, only the counters
        // restart once all is sent.
        if (needed > capacity_) {
            void* block = nullptr;
            // The debug heap takes an int size.
            if (needed > static_cast<uint64_t>(INT_MAX) || MallocMem(&block, static_cast<int>(needed)) != 0 ||
                block == nullptr) {
                guard.unlock();
                lprintf2("%s(): cannot allocate %lld bytes\n", "trBuffered", static_cast<long long>(needed));
                return -1;
            }
            if (filled_ != 0)
                std::memcpy(block, buffer_, filled_);
            if (buffer_ != nullptr) {
                void* old = buffer_;
                FreeMem(&old);
            }
            buffer_ = static_cast<uint8_t*>(block);
            capacity_ = static_cast<uint32_t>(needed);
        }
        std::memcpy(buffer_ + filled_, data, length);
        filled_ += length;
    }
    // Only the first append after the buffer drained, or after open, wakes the thread; later ones
    // rely on the thread asking for POLLOUT while filled_ is nonzero.
    if (wakeOnTransmit_.exchange(false)) {
        unsigned long tid = 0;
        const int rc = wake(&tid);
        // Negative means no thread id; positive is the pthread_kill error number.
        if (rc < 0)
            lprintf5("%s(): cannot kill thread (notify on transmit data), tid = 0\n", "trBuffered");
        else if (rc > 0)
            lprintf5("%s(): cannot kill thread 0x%lx, (%d, %s)\n", "trBuffered", tid, rc, std::strerror(rc));
    }
    return static_cast<int>(length);
}

bool SerLxThread::isTransmitPending() const {
    OutputGuard guard(outputLock_);
    return filled_ != sent_;
}

uint32_t SerLxThread::capacity() const {
    OutputGuard guard(outputLock_);
    return capacity_;
}

uint32_t SerLxThread::queued() const {
    OutputGuard guard(outputLock_);
    // Bytes not yet written; written bytes still awaiting their report are not counted.
    return filled_ - sent_;
}

// ---------------------------------------------------------------------------
// The thread

void SerLxThread::run() {
    // An exception from the loop is only logged, so the end flags below are set in every case.
    try {
        loop();
    } catch (...) {
        lprintf1("%s(): caught exception\n", "run");
    }
    {
        std::lock_guard<std::mutex> hold(tidLock_);
        // The id is dropped before ThreadEnded is set, so wake no longer signals a thread that has
        // left its loop.
        hasTid_ = false;
    }
    // Set here too, so that isReady stops waiting even when the loop threw before setting it.
    started_.store(true);
    flags_.fetch_or(ThreadEnded);
}

void SerLxThread::loop() {
    const pthread_t self = pthread_self();
    // The share is taken even when SIGINT could not be installed; holdsSignals_ makes stop give it
    // back after the join.
    const bool wakeable = acquireSignals(static_cast<unsigned long>(self));
    holdsSignals_.store(true);
    if (wakeable) {
        std::lock_guard<std::mutex> hold(tidLock_);
        tid_ = self;
        hasTid_ = true;
    }
    started_.store(true);

    while ((flags_.load() & StopRequested) == 0) {
        try {
            int fd = -1;
            {
                std::lock_guard<std::mutex> hold(portLock_);
                // While open runs, the port counts as closed and the thread sleeps one round.
                if ((flags_.load() & Opening) == 0)
                    fd = fd_;
            }
            if (fd < 0) {
                quorb::Thread::sleep(kRoundMs);
                continue;
            }
            // POLLOUT is asked for only while filled_ is nonzero; a writable port would otherwise
            // end every wait at once.
            short events = POLLIN;
            {
                OutputGuard guard(outputLock_);
                if (filled_ != 0)
                    events |= POLLOUT;
            }
            // The descriptor is used without the port lock while waiting: a
            // concurrent close only makes this round end early, and every read
            // and write checks it again under the lock.
            pollfd p{fd, events, 0};
            // At most kRoundMs; the SIGINT from wake ends it early with EINTR, which just starts
            // the next round.
            const int rc = ::poll(&p, 1, static_cast<int>(kRoundMs));
            if (rc < 0) {
                const int error = errno;
                if (error != EINTR) {
                    lprintf5("%s(): wakeup (%d, %s)\n", "run", error, std::strerror(error));
                    quorb::Thread::sleep(kRoundMs);
                }
                continue;
            }
            // A timeout, or a descriptor no longer valid because it was closed meanwhile, ends the
            // round with nothing done.
            if (rc == 0 || (p.revents & POLLNVAL) != 0)
                continue;
            bool failed = false;
            // Hang-up and error conditions go through read too, whose 0 or hard error marks the
            // port as failed.
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                readStep(fd, failed);
            if ((p.revents & POLLOUT) != 0)
                writableStep(fd, failed);
            if (failed)
                portFailed();
        } catch (...) {
            lprintf1("%s(): caught exception\n", "run");
            quorb::Thread::sleep(kRoundMs);
        }
    }
}

// Reads only if the descriptor is still the one polled and no open is running; the event is sent
// after portLock_ is released, so sendEvent runs without it.
void SerLxThread::readStep(int fd, bool& failed) {
    uint8_t bytes[kReadChunk];
    ssize_t n = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(portLock_);
        if (fd_ != fd || (flags_.load() & Opening) != 0)
            return;
        // At most kReadChunk (2) bytes; further input keeps the descriptor readable and is read in
        // the following rounds.
        n = ::read(fd, bytes, sizeof bytes);
        if (n < 0)
            error = errno;
    }
    if (n > 0) {
        portFailed_ = false;
        notify(CSerial::RECEIVE_CHAR_EVENT, bytes, static_cast<uint32_t>(n));
    } else if (n == 0 || !transientError(error)) {
        // End of file on a terminal: the far end hung up.
        failed = true;
    }
}

// Reports earlier writes before writing more: reported_ to sent_ is what the port has taken but
// the owner has not yet been told of.
void SerLxThread::writableStep(int fd, bool& failed) {
    std::vector<uint8_t> written;
    bool more = false;
    {
        OutputGuard guard(outputLock_);
        // Copied under the lock: transmit may move the buffer meanwhile.
        if (sent_ != reported_)
            written.assign(buffer_ + reported_, buffer_ + sent_);
        reported_ = sent_;
        if (sent_ == filled_) {
            // All written and reported: the counters restart at 0, and the next trBuffered wakes
            // the thread again.
            sent_ = filled_ = reported_ = 0;
            wakeOnTransmit_.store(true);
        }
        more = filled_ != 0;
    }
    if (!written.empty())
        notify(CSerial::TRANSMIT_CHAR_EVENT, written.data(), static_cast<uint32_t>(written.size()));
    if (more)
        writeStep(fd, failed);
}

void SerLxThread::writeStep(int fd, bool& failed) {
    ssize_t n = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(portLock_);
        // Port lock, then output lock, as the header requires; the buffer pointer is read under
        // outputLock_ because trBuffered may move the block.
        if (fd_ != fd || (flags_.load() & Opening) != 0)
            return;
        OutputGuard guard(outputLock_);
        if (filled_ == sent_)
            return;
        // A partial write advances sent_ by what was taken: 50 of 80 bytes leaves 30 for the next
        // round.
        n = ::write(fd, buffer_ + sent_, filled_ - sent_);
        if (n > 0)
            sent_ += static_cast<uint32_t>(n);
        else if (n < 0)
            error = errno;
    }
    // Success clears the failure state, so the next error is reported again.
    if (n > 0)
        portFailed_ = false;
    else if (n < 0 && !transientError(error))
        failed = true;  // the bytes stay queued for a later round
}

void SerLxThread::portFailed() {
    // PORT_ERROR_EVENT is sent once per run of failures; a successful read or write arms it again.
    if (!portFailed_) {
        portFailed_ = true;
        notify(CSerial::PORT_ERROR_EVENT, nullptr, 0);
    }
    // A port in error is ready at once on every round: pause instead of spinning.
    quorb::Thread::sleep(kRoundMs);
}

void SerLxThread::notify(uint32_t code, const uint8_t* data, uint32_t length) {
    // With a null owner every event is dropped.
    if (owner_ != nullptr)
        owner_->sendEvent(code, data, length);
}
