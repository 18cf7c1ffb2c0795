/*
 * Carries frames over a pair of fds. send() writes a PipeFrame header and then the payload under
 * sendLock_, polling the write fd and an internal wake pipe. A PipeReadThread polls and reads into
 * a PipeFrameReader, and it calls received() each time the reader reports a frame. wake() sets
 * stop_ and writes one byte to the wake pipe, which ends a waiting send and the reader's poll.
 * close() wakes, joins the reader, and then, under sendLock_, closes the owned fds and the wake
 * pipe. No send is in the middle of a frame when they close.
 */
#include "channelaccess/Pipe.h"

#include "channelaccess/Trace.h"
#include "quorb/FormatToMemory.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

// A write to a pipe whose reader has gone must fail with EPIPE instead of ending the
// process (the plug-in lives inside the client's process, whose disposition we must
// not change). SIGPIPE is blocked for this thread only while a frame is written, and
// one that our own write raised is taken off the thread before the mask returns.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &saved_);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A SIGPIPE that was pending before the block is not this write's to consume. wasPending_
        // stops discardRaised from taking it.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    void discardRaised() {
        if (wasPending_) {
            return;
        }
        const timespec zero{};
        // A zero timeout makes sigtimedwait take one pending SIGPIPE without waiting. Only EINTR
        // repeats the call; a taken signal or EAGAIN (none pending) ends the loop.
        while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }

private:
    sigset_t set_;
    sigset_t saved_;
    bool wasPending_ = false;
};

}  // namespace

Pipe::Pipe(const char* name) : name_(name != nullptr ? name : "Pipe") {}

Pipe::~Pipe() { close(); }

// With both fds non-blocking, send() and readLoop() wait only in poll(), where the wake pipe can
// interrupt them, and never in write() or read().
void Pipe::setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        throw std::runtime_error(quorb::formatString("F_GETFL: %s", std::strerror(errno)));
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        throw std::runtime_error(quorb::formatString("F_SETFL: %s", std::strerror(errno)));
    }
}

void Pipe::open(int readFd, int writeFd, bool ownsFds) {
    if (wakeReadFd_ != -1 || readThread_) {
        throw std::runtime_error(quorb::formatString("%s::open(): already opened", name_));
    }
    readFd_ = readFd;
    writeFd_ = writeFd;
    ownsFds_ = ownsFds;
    setNonBlocking(readFd_);
    setNonBlocking(writeFd_);
    int wakeFds[2];
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(quorb::formatString("pipe(): %s", std::strerror(errno)));
    }
    wakeReadFd_ = wakeFds[0];
    wakeWriteFd_ = wakeFds[1];
    auto thread = std::make_unique<PipeReadThread>(this);
    if (!thread->start()) {
        throw std::runtime_error("cannot start thread");
    }
    // If start fails and open throws, the fds and the wake pipe stay recorded, and close() still
    // releases them.
    readThread_ = std::move(thread);
}

bool Pipe::send(std::uint8_t command, const void* data, std::size_t length, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed before sendLock_ is taken, so time spent behind another sender counts
    // against timeoutMs. A negative timeoutMs means no limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Taken first, so that close() cannot take the fds away in the middle of a frame.
    quorb::CriticalSection::Lock hold(sendLock_);
    if (writeFd_ == -1 || wakeReadFd_ == -1) {
        traceError("%s::send(): not initialized", name_);
        return false;
    }
    std::uint8_t header[PipeFrame::kHeaderSize];
    if (!PipeFrame::encodeHeader(command, length, header)) {
        traceError("%s::send(): packet too big", name_);
        return false;
    }
    if (data == nullptr && length != 0) {
        traceError("%s::send(): no data", name_);
        return false;
    }
    // cutShort_ is set when a timeout struck after part of a frame was written. The byte stream is
    // then out of step with the frame boundaries, so later sends fail.
    if (cutShort_) {
        traceError("%s::send(): a frame was cut short", name_);
        return false;
    }
    const auto* payload = static_cast<const std::uint8_t*>(data);
    pollfd fds[2] = {{writeFd_, POLLOUT | POLLERR | POLLHUP, 0}, {wakeReadFd_, POLLIN, 0}};
    std::size_t headerSent = 0;
    std::size_t payloadSent = 0;
    SigpipeBlock sigpipe;
    for (;;) {
        // Once stop_ is set, send returns true without writing the rest, so a shutdown never waits
        // on a full pipe.
        if (stop_.load()) {
            return true;
        }
        if (headerSent == PipeFrame::kHeaderSize && payloadSent == length) {
            return true;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            // The remaining time is rounded up, so 0.3 ms left gives a 1 ms poll. A passed
            // deadline gives 0, and poll then returns at once; if nothing is ready, that leads to
            // the timeout branch.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        // fds[1] is the wake pipe. A byte from wake() ends the wait, and the stop_ check below
        // then returns.
        const int rc = poll(fds, 2, wait);
        if (rc == -1) {
            if (errno == EINTR) {
                continue;
            }
            traceError("%s::send(): poll(): %s", name_, std::strerror(errno));
            return false;
        }
        if (rc == 0) {
            traceError("%s::send(): timed out", name_);
            cutShort_ = headerSent != 0;
            return false;
        }
        if (stop_.load()) {
            return true;
        }
        ssize_t written;
        // The header may go out over several writes. Payload bytes follow only after all
        // kHeaderSize header bytes are out. A zero-length frame is done after the header.
        if (headerSent < PipeFrame::kHeaderSize) {
            written = write(writeFd_, header + headerSent, PipeFrame::kHeaderSize - headerSent);
        } else {
            written = write(writeFd_, payload + payloadSent, length - payloadSent);
        }
        if (written == -1) {
            const int err = errno;
            // A readiness report that another writer or a signal overtook: wait again.
            if (err == EAGAIN || err == EINTR) {
                continue;
            }
            // The SIGPIPE this write raised is still pending while it is blocked. It is taken off
            // here, before ~SigpipeBlock restores the mask.
            if (err == EPIPE) {
                sigpipe.discardRaised();
            }
            traceError("%s::send(): write(): %s", name_, std::strerror(err));
            return false;
        }
        if (headerSent < PipeFrame::kHeaderSize) {
            headerSent += static_cast<std::size_t>(written);
        } else {
            payloadSent += static_cast<std::size_t>(written);
        }
    }
}

void Pipe::wake() {
    // stop_ is set before the byte is written, so a thread woken by the byte finds it already set.
    stop_.store(true);
    if (wakeWriteFd_ != -1) {
        const std::uint8_t zero = 0;
        // The pipe is non-blocking and never drained: one byte in it is enough.
        [[maybe_unused]] const ssize_t n = write(wakeWriteFd_, &zero, 1);
    }
}

void Pipe::close() {
    wake();
    if (readThread_) {
        // Joining before the fds close means readLoop never polls or reads a closed or reused
        // descriptor.
        readThread_->join();
        readThread_.reset();
    }
    // This waits out a send in progress. Since wake() already set stop_, that send returns at its
    // next check.
    quorb::CriticalSection::Lock hold(sendLock_);
    if (ownsFds_) {
        if (writeFd_ != -1 && writeFd_ != readFd_) {
            ::close(writeFd_);
        }
        writeFd_ = -1;
        if (readFd_ != -1) {
            ::close(readFd_);
            readFd_ = -1;
        }
    }
    if (wakeReadFd_ != -1) {
        ::close(wakeReadFd_);
        wakeReadFd_ = -1;
    }
    if (wakeWriteFd_ != -1) {
        ::close(wakeWriteFd_);
        wakeWriteFd_ = -1;
    }
}

// Exceptions stop at the thread boundary: a throw from readLoop is traced and the thread ends
// quietly.
void Pipe::runReadThread() {
    try {
        readLoop();
    } catch (const std::exception& e) {
        traceError("%s::runReadThread(): caught exception: %s", name_, e.what());
    } catch (...) {
        traceError("%s::runReadThread(): caught exception", name_);
    }
}

void Pipe::readLoop() {
    if (readFd_ == -1 || wakeReadFd_ == -1) {
        return;
    }
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeReadFd_, POLLIN, 0}};
    PipeFrameReader reader;
    while (!stop_.load()) {
        const int rc = poll(fds, 2, -1);
        if (rc == -1) {
            if (errno == EINTR) {
                continue;
            }
            traceError("%s::runReadThread(): poll(): %s", name_, std::strerror(errno));
            return;
        }
        if (rc == 0) {
            traceError("%s::runReadThread(): poll() returned %d", name_, rc);
            return;
        }
        if (stop_.load()) {
            return;
        }
        // A hang-up or error is read too: read() then reports the end or the error.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        const ssize_t n = read(readFd_, reader.next(), reader.wanted());
        if (n == -1) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            traceError("%s::runReadThread(): read(): %s", name_, std::strerror(errno));
            return;
        }
        if (n == 0) {
            // The peer closed its end: nothing more can come, and polling on would spin.
            traceEvent("%s::runReadThread(): end of file", name_);
            return;
        }
        // received() runs only when advance() reports true. Otherwise the loop goes back to poll
        // for more bytes.
        if (!reader.advance(static_cast<std::size_t>(n))) {
            continue;
        }
        // A throw from received() is traced and reading goes on, so one failing handler call does
        // not end the reader.
        try {
            received(reader.command(), reader.data(), reader.length());
        } catch (const std::exception& e) {
            traceError("%s::received(): caught exception: %s", name_, e.what());
        } catch (...) {
            traceError("%s::received(): caught exception", name_);
        }
    }
}

PipeReadThread::~PipeReadThread() { join(); }

void PipeReadThread::run() { pipe_->runReadThread(); }
