// Packets from qxvchelper waiting for the client to take them, oldest first. The
// pipe reader thread is the only producer, the client's DriverPoll the only
// consumer; the lock is held for the list operations and the copy, never while the
// client is called or a dump is traced.
#pragma once

#include "quorb/CriticalSection.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

class PacketQueue {
public:
    // The client's answer for one packet: 0 accepted, anything else refused.
    using Writer = std::function<int(const std::uint8_t* data, std::uint32_t length)>;

    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Appends a copy. False (traced "out of memory") when the copy cannot be made;
    // the payload is then lost.
    bool push(const std::uint8_t* data, std::size_t length);

    // Offers packets oldest first until the writer refuses one or the queue is empty.
    // A refused packet stays first. Returns 21 when the queue was emptied, else the
    // writer's code, with 1016 turned into 30.
    int drain(const Writer& writer);

    std::size_t size();
    void clear();

private:
    quorb::CriticalSection lock_;
    std::list<std::vector<std::uint8_t>> packets_;  // guarded by lock_
};
