// The worker thread of the serial front (see CSerial.h). Exposed so that tests
// can drive the port and its line settings on their own.
//
// The constructor opens the port and starts the thread; the destructor stops
// and joins the thread before it closes the port and frees the buffer. The
// thread owns the descriptor's reads and writes; other threads only append to
// the output buffer or change line settings, each under its own lock.
//
// Wake-up: the thread waits at most 10 ms per round, and a SIGINT sent to it
// (pthread_kill) ends the wait at once. While at least one worker exists, a
// do-nothing handler is installed process-wide for SIGPIPE, SIGIO and SIGINT,
// so such a signal never ends the process; the dispositions found before the
// first worker are restored once the last worker has been joined.
#pragma once

#include <pthread.h>
#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "quorb/CriticalSection.h"
#include "quorb/Thread.h"

class CSerial;

class SerLxThread : public quorb::Thread {
public:
    enum Flag : uint32_t {
        StopRequested = 0x1,
        ThreadEnded = 0x2,
        Opening = 0x4,
    };
    // Ports "/dev/cua0" to "/dev/cua32" (or the ttyS of the same number).
    static constexpr int kMaxPort = 32;
    // Longest wait per round of the thread, and its pause after a port error.
    static constexpr uint32_t kRoundMs = 10;
    // How long stop waits for the thread before it logs and waits on.
    static constexpr uint32_t kStopWaitMs = 999;
    // isReady: rounds of kRoundMs until the thread has started.
    static constexpr int kReadyRounds = 20;
    // Most bytes read per round.
    static constexpr size_t kReadChunk = 2;

    // owner: whose settings are applied and whose sendEvent is called; not
    // owned, may be null. port: the port number minus 1.
    SerLxThread(CSerial* owner, int port);
    // Stops the thread, closes the port (restoring its settings), frees the buffer.
    ~SerLxThread() override;

    // Waits until the thread has started (at most kReadyRounds rounds), then
    // true when the port is open.
    bool isReady();
    // Opens the port again: 0, or -1 (logged) when it cannot be used.
    int open();
    // Restores the saved settings and closes the port; 0.
    int close();
    // Ends the thread and joins it; idempotent.
    void stop();

    // Appends to the output buffer and wakes the thread: the length, 0 for no
    // bytes, -1 (logged) when the buffer cannot grow.
    int trBuffered(const uint8_t* data, uint32_t length);

    // -1 when the name has `size` characters or more, else copied with its
    // terminator and 0.
    int getPortName(char* buffer, size_t size) const;
    std::string portName() const;
    bool isOpen() const;
    int getPortNumber() const { return port_; }
    uint32_t getFlags() const { return flags_.load(); }

    // Each returns the value (as given), or -1 when the port is closed, the
    // value refused or the port does not take it; a refused value leaves the
    // setting as it was.
    int setBaudRate(uint32_t rate);
    int setDataBits(uint32_t bits);
    int setFlowControl(char flow);  // compared in lower case
    int setParity(char parity);
    int setStopBits(uint32_t tenths);
    // From the applied settings; -1 when the port is closed.
    int getBaudRate() const;
    int getDataBits() const;
    int getFlowControl() const;
    int getParity() const;
    int getStopBits() const;

    // True while queued bytes have not all been written.
    bool isTransmitPending() const;
    // Line actions; they have no effect.
    void signalLine() {}
    void beginSequence() {}
    void endSequence() {}

    // Output buffer figures, read under its lock.
    uint32_t capacity() const;
    uint32_t queued() const;

    // The termios speed of an accepted baud rate, or B0 for any other.
    static speed_t speedForRate(uint32_t rate);
    // The baud rate of an accepted termios speed, or -1.
    static int rateForSpeed(speed_t speed);

protected:
    void run() override;

private:
    void loop();
    // Sends SIGINT to the running thread: 0, -1 when it has no id, else the
    // error number of pthread_kill (the id in *tid).
    int wake(unsigned long* tid = nullptr);
    bool applyLocked(const termios& wanted);
    void closeLocked();
    int setBaudRateLocked(uint32_t rate);
    int setDataBitsLocked(uint32_t bits);
    int setFlowControlLocked(char flow);
    int setParityLocked(char parity);
    int setStopBitsLocked(uint32_t tenths);
    void readStep(int fd, bool& failed);
    void writableStep(int fd, bool& failed);
    void writeStep(int fd, bool& failed);
    void portFailed();
    void notify(uint32_t code, const uint8_t* data, uint32_t length);

    CSerial* const owner_;
    const int port_;  // -1 for an argument out of range
    std::atomic<uint32_t> flags_{0};

    // Guards the descriptor, both settings records and the port name. The
    // thread holds it only for one read or write, never while it waits or
    // reports; taken before outputLock_ where both are held.
    mutable std::mutex portLock_;
    int fd_ = -1;
    termios saved_{};
    termios working_{};
    std::string portName_;

    mutable quorb::CriticalSection outputLock_;
    uint8_t* buffer_ = nullptr;  // debug-heap block; guarded by outputLock_
    uint32_t sent_ = 0;          // guarded by outputLock_
    uint32_t filled_ = 0;        // guarded by outputLock_
    uint32_t reported_ = 0;      // guarded by outputLock_
    uint32_t capacity_ = 0;      // guarded by outputLock_
    std::atomic<bool> wakeOnTransmit_{false};

    // Guards the thread id, so that no signal goes to a thread that has left
    // its loop.
    mutable std::mutex tidLock_;
    pthread_t tid_{};
    bool hasTid_ = false;
    std::atomic<bool> started_{false};
    bool startFailed_ = false;

    // Set by the thread when it took its share of the signal handlers; read
    // after the join.
    std::atomic<bool> holdsSignals_{false};
    // Written by the thread only.
    bool portFailed_ = false;
};
