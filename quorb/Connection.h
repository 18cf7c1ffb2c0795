// An abstract byte connection whose operations report result codes instead
// of throwing.
#pragma once

#include <cstddef>

namespace quorb {

class Connection {
public:
    // Every operation returns one of these as int.
    enum Result {
        eSuccess = 0,
        eTryAgain = 1,     // failed, may succeed later
        eError = 2,
        eBadArgument = 3,
        eTimeout = 4,
        ePeerClosed = 5,   // peer closed or reset the connection
        eStopped = 6,      // stop() interrupted the wait
    };

    virtual ~Connection() = default;

    // Transfers at most once: as much as is ready after waiting up to
    // timeoutMs (negative: no limit) for the first byte.
    virtual int recvSomeOctets(void* buffer, size_t length, size_t* received, int timeoutMs) = 0;
    // Transfers until length bytes moved or timeoutMs in all has passed.
    virtual int recvAllOctets(void* buffer, size_t length, size_t* received, int timeoutMs) = 0;
    virtual int sendSomeOctets(const void* buffer, size_t length, size_t* sent, int timeoutMs) = 0;
    virtual int sendAllOctets(const void* buffer, size_t length, size_t* sent, int timeoutMs) = 0;
    virtual int close() = 0;
    // Interrupts a wait of another thread; safe to call from any thread.
    virtual void stop() = 0;
};

}  // namespace quorb
