// What a link hands back to the pad device. The device implements it; a link
// holds a pointer to it (not owned) and calls it from its own threads.
#pragma once

#include <cstdint>

class WProtocolListener {
public:
    WProtocolListener() = default;
    WProtocolListener(const WProtocolListener&) = delete;
    WProtocolListener& operator=(const WProtocolListener&) = delete;
    virtual ~WProtocolListener() = default;

    // One report from the pad (or several back to back); returns the number
    // of bytes consumed, so that a link can advance over what it was given.
    virtual int processMessage(const uint8_t* data, uint32_t length) = 0;

    // A command is finished: the whole command on success, length 1 on
    // failure. Returns the length.
    virtual int messageConfirmed(const uint8_t* command, uint32_t length) = 0;

    // Reply time-out in milliseconds; 0 waits without limit.
    virtual uint32_t getTimeout() = 0;

    // A reply time-out of 0 or below sets no limit of its own, yet a wait on
    // the pad never lasts longer than this without anything arriving.
    static constexpr uint32_t kSilentWaitLimitMs = 5000;
    // The longest silence a wait may sit through for the time-out `timeout`
    // (getTimeout's value read as signed, as the device keeps it).
    static uint32_t silentWaitLimitMs(int32_t timeout) {
        return timeout > 0 ? static_cast<uint32_t>(timeout) : kSilentWaitLimitMs;
    }

    // The link has been idle: the device sends a status request.
    virtual void getStatus() = 0;

    // A link event from the USB transport.
    virtual void eventReceived(uint32_t code) = 0;
};
