/*
 * Implements the queue as a lock-guarded list of byte vectors. push builds a one-element list
 * holding the copy before it takes the lock, then splices that list onto the tail. drain reads the
 * head under the lock, calls the writer with the lock released, and pops the head only after the
 * writer has accepted it.
 */
#include "channelplugin/PacketQueue.h"

#include "channelaccess/Trace.h"
#include "channelplugin/IcaInterface.h"

#include <new>

bool PacketQueue::push(const std::uint8_t* data, std::size_t length) {
    traceShortDump(data, length, "sendPacket: ");
    if (data == nullptr && length != 0) {
        return false;
    }
    try {
        // The copy is made outside the list so that a failed allocation leaves it as it was.
        std::list<std::vector<std::uint8_t>> element;
        element.emplace_back(data, data + length);
        quorb::CriticalSection::Lock hold(lock_);
        // splice only relinks the prepared node, so nothing that runs while the lock is held
        // allocates or can throw bad_alloc.
        packets_.splice(packets_.end(), element);
    } catch (const std::bad_alloc&) {
        traceDetail("out of memory");
        return false;
    }
    traceDetail("packet queued");
    return true;
}

int PacketQueue::drain(const Writer& writer) {
    static const std::uint8_t kEmpty = 0;
    // This value survives only when the loop ends because the queue is empty, including when the
    // queue was already empty on entry.
    int result = kIcaNothingToSend;
    for (;;) {
        const std::uint8_t* bytes = nullptr;
        std::uint32_t count = 0;
        {
            quorb::CriticalSection::Lock hold(lock_);
            if (packets_.empty()) {
                break;
            }
            // Only this consumer removes elements, so the bytes stay put while the lock
            // is released for the client call.
            const std::vector<std::uint8_t>& first = packets_.front();
            // An empty packet is offered with count 0 and a pointer to a static byte, so the
            // writer never receives null.
            bytes = first.empty() ? &kEmpty : first.data();
            count = static_cast<std::uint32_t>(first.size());
        }
        traceShortDump(bytes, count, "packet available for sending: ");
        int rc = writer(bytes, count);
        traceDetail("QueueVirtualWrite -> %d", rc);
        if (rc == kIcaClientQueueFull) {
            rc = kIcaClientBusy;
        }
        if (rc != 0) {
            result = rc;
            break;
        }
        {
            quorb::CriticalSection::Lock hold(lock_);
            packets_.pop_front();
        }
        traceDetail("packet removed from queue");
    }
    return result;
}

std::size_t PacketQueue::size() {
    quorb::CriticalSection::Lock hold(lock_);
    return packets_.size();
}

void PacketQueue::clear() {
    quorb::CriticalSection::Lock hold(lock_);
    packets_.clear();
}
