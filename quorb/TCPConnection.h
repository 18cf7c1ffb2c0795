// A TCP socket connection. Every wait (connect, receive, send) also watches a
// private stop pipe, so stop() from another thread ends it with eStopped.
// Failures are results: the errno of the last failed call is kept in
// lastError() and a text goes to the overridable onError() hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quorb/Connection.h"
#include "quorb/NonCopyable.h"

namespace quorb {

class TCPConnection : public Connection, public NonCopyable {
public:
    enum class End { Local, Peer };

    TCPConnection();
    ~TCPConnection() override;

    // Connects to the first address that host and service resolve to (IPv4
    // only unless anyFamily). timeoutMs -1 waits without limit.
    int connectTo(const char* host, const char* service, bool anyFamily, int timeoutMs);

    int recvSomeOctets(void* buffer, size_t length, size_t* received, int timeoutMs) override;
    int recvAllOctets(void* buffer, size_t length, size_t* received, int timeoutMs) override;
    int sendSomeOctets(const void* buffer, size_t length, size_t* sent, int timeoutMs) override;
    int sendAllOctets(const void* buffer, size_t length, size_t* sent, int timeoutMs) override;
    // Closes the socket and the stop pipe; always eSuccess.
    int close() override;
    // Makes the current and every later wait end with eStopped, until the
    // next connectTo or attach. Safe against a concurrent close().
    void stop() override;

    // Receives every error text (at most 511 characters), on the thread of
    // the failing operation. Does nothing by default.
    virtual void onError(const char* text);

    // errno of the last failed call, the resolver's code after a failed
    // lookup, 0 after failures without a system error.
    int64_t lastError() const;

    int setNoDelay(bool on);
    // True while the socket is held and the peer has not closed it.
    bool isOpen();
    // Adopts a connected socket; eBadArgument for -1 or while one is held.
    int attach(int fd);
    // Hands out the socket; with release the object forgets it (not closed).
    int get(int& fd, bool release);
    // The next transfer makes the socket non-blocking again.
    int setBlocking(bool blocking);
    // The local or peer address: 4 bytes (IPv4, *isIPv6 false) or, when
    // *length allows, 16 bytes (IPv6); *length is set to the bytes written
    // and *port is in host order.
    int getAddress(End end, void* address, int* length, uint32_t* port, bool* isIPv6);
    // Numeric text of a 4- or 16-byte address, or null. The text lives in
    // this object until the next call.
    const char* addressText(const void* address, int length);

    // Nothing to set up on this platform; always 0.
    static int initSockets();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace quorb
