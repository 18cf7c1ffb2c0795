// The serial-line face of a pad link.
//
// A CSerial holds the wanted line settings and owns at most one SerLxThread,
// which opens the port ("/dev/cua<n>", else "/dev/ttyS<n>"), puts it into raw
// mode with these settings and moves bytes between its output buffer and the
// port. transmit only appends to that buffer and wakes the worker.
//
// What the worker reads and writes comes back on the worker thread through
// sendEvent, which dispatches to the virtual slots below. A derived class that
// overrides the slots must call close() in its own destructor, so that the
// worker ends before the derived part goes. open and close must not run
// concurrently with transmit or the line settings on the same front.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class SerLxThread;

class CSerial {
public:
    // Codes of sendEvent.
    enum EventCode : uint32_t {
        RECEIVE_CHAR_EVENT = 1,
        TRANSMIT_CHAR_EVENT = 2,
        PORT_ERROR_EVENT = 128,
    };
    // Trace flag bits of setTrace.
    enum TraceFlag : uint32_t {
        TRACE_RECEIVED = 1,     // hex-dump received bytes
        TRACE_TRANSMITTED = 2,  // hex-dump transmitted bytes
        TRACE_PORT_ERRORS = 4,  // log port errors
    };
    // Longest port name getPortName hands out.
    static constexpr uint32_t kPortNameBufferSize = 1024;

    // 9600 baud, 8 data bits, no flow control, no parity, one stop bit.
    CSerial();
    // flow: 'n', 'x' (XON/XOFF) or 'h' (RTS/CTS); parity: 'n', 'e' or 'o';
    // stopBits in tenths: 10 or 20.
    CSerial(uint32_t baudRate, uint32_t dataBits, char flowControl, char parity, uint32_t stopBits);
    virtual ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // Bytes read from the port; empty here.
    virtual void received(const uint8_t* data, uint32_t length);
    // Bytes written to the port; empty here.
    virtual void transmitted(const uint8_t* data, uint32_t length);
    // The port failed (the far end hung up); empty here.
    virtual void portError();

    // Closes, then opens port number port + 1 through a new worker: 1 opened,
    // 0 not (no worker is kept). The second argument has no effect.
    int open(int port, int unused = 0);
    // Deletes the worker: its thread ends and the port is closed with its
    // saved settings restored.
    void close();
    bool hasWorker() const { return worker_ != nullptr; }

    void setTrace(uint32_t flags) { trace_.store(flags); }
    uint32_t getTrace() const { return trace_.load(); }

    // Queues bytes for the worker: the length, 0 without worker or for no
    // bytes, -1 when the buffer cannot grow (bytes queued before stay).
    int transmit(const uint8_t* data, uint32_t length);
    // -1 without worker, else the path that was opened and 0.
    int getPortName(std::string& out) const;
    // True while bytes handed to transmit have not all been written.
    bool isTransmitPending() const;
    // Line actions of the port; they have no effect.
    void signalLine();
    void beginSequence();
    void endSequence();

    // With a worker the value is applied to the port and kept when the port
    // takes it; the result is the value, or -1 when refused (the port and the
    // kept value stay as they were). Without a worker the value is kept and
    // returned; it is applied at the next open.
    int setBaudRate(uint32_t rate);
    int setDataBits(uint32_t bits);
    int setFlowControl(char flow);
    int setParity(char parity);
    int setStopBits(uint32_t tenths);
    // From the port with a worker (-1 when it cannot be read), else the kept value.
    int getBaudRate() const;
    int getDataBits() const;
    int getFlowControl() const;
    int getParity() const;
    int getStopBits() const;

    // Called by the worker thread; never lets an exception through.
    void sendEvent(uint32_t code, const uint8_t* data, uint32_t length);

private:
    friend class SerLxThread;

    uint32_t baudRate_;
    uint32_t dataBits_;
    char flowControl_;
    char parity_;
    uint32_t stopBits_;
    std::atomic<uint32_t> trace_{0};  // read by the worker thread
    std::unique_ptr<SerLxThread> worker_;
};
