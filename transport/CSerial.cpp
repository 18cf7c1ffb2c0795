/*
 * Forwards the serial front's calls to an owned SerLxThread and keeps the wanted line settings for
 * when no worker exists. open builds a new worker and stores it only when it reports ready; close
 * deletes it, so hasWorker tells whether a port is open. Each setter applies its value to the port
 * through the worker and keeps it unless the port refuses it; each getter reads the port when
 * there is a worker, else the kept value. sendEvent runs on the worker thread, hex-dumps or logs
 * according to the trace flags read once per event, and dispatches to the virtual slots.
 */
#include "transport/CSerial.h"

#include "QXJCShared/lprintf.h"
#include "transport/SerLxThread.h"
#include "transport/TransportHelpers.h"

// Stop bits are in tenths, so 10 is one stop bit.
CSerial::CSerial() : CSerial(9600, 8, 'n', 'n', 10) {}

CSerial::CSerial(uint32_t baudRate, uint32_t dataBits, char flowControl, char parity, uint32_t stopBits)
    : baudRate_(baudRate), dataBits_(dataBits), flowControl_(flowControl), parity_(parity), stopBits_(stopBits) {}

CSerial::~CSerial() {
    // Ends the worker thread before the members of this object go.
    close();
}

void CSerial::received(const uint8_t*, uint32_t) {}

void CSerial::transmitted(const uint8_t*, uint32_t) {}

void CSerial::portError() {}

int CSerial::open(int port, int) {
    // Releases a port that is already open before a new worker opens one; any failure below leaves
    // the front with no worker.
    close();
    std::unique_ptr<SerLxThread> worker;
    try {
        worker.reset(new SerLxThread(this, port));
    } catch (...) {
        // A throwing worker constructor ends as a plain 0 result, with nothing kept.
        lprintf1("%s(%d): caught exception\n", "open", port);
        return 0;
    }
    if (!worker->isReady())
        return 0;  // the worker goes here: its thread ends and nothing is kept
    worker_ = std::move(worker);
    return 1;
}

void CSerial::close() {
    worker_.reset();
}

int CSerial::transmit(const uint8_t* data, uint32_t length) {
    if ((trace_.load() & TRACE_TRANSMITTED) != 0)
        logHexDump(4, "transmit", data, data != nullptr ? length : 0);
    return worker_ ? worker_->trBuffered(data, length) : 0;
}

int CSerial::getPortName(std::string& out) const {
    if (!worker_)
        return -1;
    // The worker fills this fixed-size buffer; a nonzero result means it could not, and out stays
    // untouched.
    char name[kPortNameBufferSize];
    if (worker_->getPortName(name, sizeof name) != 0)
        return -1;
    out = name;
    return 0;
}

bool CSerial::isTransmitPending() const {
    return worker_ ? worker_->isTransmitPending() : false;
}

void CSerial::signalLine() {
    if (worker_)
        worker_->signalLine();
}

void CSerial::beginSequence() {
    if (worker_)
        worker_->beginSequence();
}

void CSerial::endSequence() {
    if (worker_)
        worker_->endSequence();
}

// A value the port refuses is not kept: the next open would otherwise apply
// -1 in place of the setting that was wanted before.

int CSerial::setBaudRate(uint32_t rate) {
    // Without a worker the wanted value itself is the result: setBaudRate(19200) returns 19200 and
    // keeps it for the next open.
    const int result = worker_ ? worker_->setBaudRate(rate) : static_cast<int>(rate);
    if (result != -1)
        baudRate_ = rate;
    return result;
}

int CSerial::setDataBits(uint32_t bits) {
    const int result = worker_ ? worker_->setDataBits(bits) : static_cast<int>(bits);
    if (result != -1)
        dataBits_ = bits;
    return result;
}

int CSerial::setFlowControl(char flow) {
    // Going through unsigned char keeps every character non-negative, so a char above 127 on a
    // signed-char platform cannot come out as -1 and be mistaken for a refusal.
    const int result = worker_ ? worker_->setFlowControl(flow) : static_cast<unsigned char>(flow);
    if (result != -1)
        flowControl_ = flow;
    return result;
}

int CSerial::setParity(char parity) {
    const int result = worker_ ? worker_->setParity(parity) : static_cast<unsigned char>(parity);
    if (result != -1)
        parity_ = parity;
    return result;
}

int CSerial::setStopBits(uint32_t tenths) {
    const int result = worker_ ? worker_->setStopBits(tenths) : static_cast<int>(tenths);
    if (result != -1)
        stopBits_ = tenths;
    return result;
}

int CSerial::getBaudRate() const {
    return worker_ ? worker_->getBaudRate() : static_cast<int>(baudRate_);
}

int CSerial::getDataBits() const {
    return worker_ ? worker_->getDataBits() : static_cast<int>(dataBits_);
}

int CSerial::getFlowControl() const {
    return worker_ ? worker_->getFlowControl() : static_cast<unsigned char>(flowControl_);
}

int CSerial::getParity() const {
    return worker_ ? worker_->getParity() : static_cast<unsigned char>(parity_);
}

int CSerial::getStopBits() const {
    return worker_ ? worker_->getStopBits() : static_cast<int>(stopBits_);
}

void CSerial::sendEvent(uint32_t code, const uint8_t* data, uint32_t length) {
    try {
        // Loaded once, so one event is traced under one consistent set of flags.
        const uint32_t trace = trace_.load();
        switch (code) {
        case RECEIVE_CHAR_EVENT:
            if ((trace & TRACE_RECEIVED) != 0)
                logHexDump(4, "CSerial::sendEvent(RECEIVE_CHAR_EVENT)", data, length);
            received(data, length);
            break;
        case TRANSMIT_CHAR_EVENT:
            if ((trace & TRACE_TRANSMITTED) != 0)
                logHexDump(4, "CSerial::sendEvent(TRANSMIT_CHAR_EVENT)", data, length);
            transmitted(data, length);
            break;
        case PORT_ERROR_EVENT:
            if ((trace & TRACE_PORT_ERRORS) != 0)
                lprintf4("%s() - received PORT_ERROR_EVENT\n", "sendEvent");
            portError();
            break;
        // Other codes are ignored.
        default:
            break;
        }
    } catch (...) {
        // An exception from an overridden slot is logged here instead of leaving the worker
        // thread.
        lprintf1("%s(0x%x, 0x%p, %d): caught exception\n", "sendEvent", static_cast<unsigned>(code),
                 static_cast<const void*>(data), static_cast<int>(length));
    }
}
