// Sends and receives PipeFrames over a pair of pipe fds. One reader thread hands
// every complete frame to received(); any number of threads may send, and the send
// lock keeps their frames whole. wake() makes every wait end at once: both fds are
// non-blocking and each wait is a poll together with an internal wake-up pipe.
//
// Lifecycle: constructed (nothing open) -> open() -> wake() (stopping: send()
// returns true without writing, the reader ends) -> close(). There is no re-open.
// A subclass must call close() in its own destructor, so that the reader thread is
// joined before the subclass's part (and its received()) is gone.
#pragma once

#include "channelaccess/PipeFrame.h"
#include "quorb/CriticalSection.h"
#include "quorb/NonCopyable.h"
#include "quorb/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class PipeReadThread;

class Pipe : public quorb::NonCopyable {
public:
    // name is not copied and appears in every trace line ("ServerPipe", "CitrixPipe").
    explicit Pipe(const char* name);
    virtual ~Pipe();

    // Keeps the fds (closed by close() when ownsFds), makes them non-blocking,
    // creates the wake-up pipe and starts the reader. Throws std::runtime_error:
    // "F_GETFL: %s", "F_SETFL: %s", "pipe(): %s", "cannot start thread", or
    // "%s::open(): already opened". The fds are kept even when it throws.
    void open(int readFd, int writeFd, bool ownsFds);

    // Writes one frame. True when it was written whole, or when the pipe is stopping
    // (what is left of the frame is dropped); false, after one level-1 trace line,
    // when the pipe is not open, the payload exceeds PipeFrame::kMaxPayload, or poll
    // or write fails (a peer that has gone gives EPIPE here, never SIGPIPE). With
    // timeoutMs 0 or more it also gives up (false, traced) when the frame is not written
    // whole by then; what went out of it stays sent, so a frame cut short that way
    // leaves the pipe unusable and every later send fails at once.
    bool send(std::uint8_t command, const void* data, std::size_t length, int timeoutMs = -1);

    // Called on the reader thread for every complete frame; data is valid during the
    // call only and is null for length 0. It must not call close() on its own pipe.
    // An exception from it is traced and the frame dropped.
    virtual void received(std::uint8_t command, const std::uint8_t* data, std::size_t length) = 0;

    // Sets the stop flag and wakes every waiting poll; never undone.
    void wake();
    // wake(), joins the reader, then closes the fds it owns (a read fd equal to the
    // write fd once) and the wake-up pipe. Safe to call more than once.
    void close();

    const char* name() const { return name_; }

    // F_GETFL then F_SETFL with O_NONBLOCK added; throws "F_GETFL: %s" or "F_SETFL: %s".
    static void setNonBlocking(int fd);

private:
    friend class PipeReadThread;
    void runReadThread();
    void readLoop();

    const char* name_;
    int readFd_ = -1;
    int writeFd_ = -1;
    int wakeReadFd_ = -1;
    int wakeWriteFd_ = -1;
    std::unique_ptr<PipeReadThread> readThread_;
    std::atomic<bool> stop_{false};
    bool ownsFds_ = false;
    // A frame was cut short: anything written behind it would be read as its rest.
    bool cutShort_ = false;
    quorb::CriticalSection sendLock_;
};

// Runs Pipe's reader loop. Its owner wakes the pipe before destroying it; the
// destructor joins.
class PipeReadThread : public quorb::Thread {
public:
    explicit PipeReadThread(Pipe* pipe) : pipe_(pipe) {}
    ~PipeReadThread() override;

protected:
    void run() override;

private:
    Pipe* pipe_;
};
