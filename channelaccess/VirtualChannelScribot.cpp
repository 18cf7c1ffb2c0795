/*
 * Relays a channel's packets to a locally attached pad. Data is reassembled from continuation
 * chunks under the channel lock, then passed to the pad as a get- or set-feature packet or handled
 * as a control packet that starts, stops or reports on pad access. The pad is a ClientScribot,
 * made by the factory or plainly, whose read thread sends input reports and feature answers back
 * as typed packets through the owner's send(). close() may run on another thread: it marks the
 * object closed and stops the pad before taking the channel lock.
 */
#include "channelaccess/VirtualChannelScribot.h"

#include "channelaccess/ChannelPacket.h"
#include "channelaccess/Trace.h"
#include "quorb/CountingSemaphore.h"
#include "quorb/CriticalSection.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Longest a start-access waits for the new pad's open-state report before replying anyway.
constexpr std::uint32_t kAccessWaitMs = 5000;

}  // namespace

class VirtualChannelScribot::Impl {
public:
    Impl(VirtualChannelScribot& owner, PadFactory factory) : owner_(owner), factory_(std::move(factory)) {}
    ~Impl() { close(); }

    void received(const std::uint8_t* data, std::size_t length);
    void close();

    // Called on the pad's read thread and on the channel thread.
    bool sendTypedPacket(std::uint8_t type, const std::uint8_t* payload, std::size_t length);
    void notifyOpened() { accessSemaphore_.post(); }

private:
    void dispatchPacket(const std::uint8_t* packet, std::size_t length);
    void dispatchControl(const std::uint8_t* packet, std::size_t length);
    bool startAccess();
    void stopAccess();
    void fillStatus(std::vector<std::uint8_t>& out);
    bool reply(std::initializer_list<std::uint8_t> bytes) {
        const std::vector<std::uint8_t> packet(bytes);
        return owner_.send(packet.data(), packet.size());
    }

    VirtualChannelScribot& owner_;
    const PadFactory factory_;
    quorb::CriticalSection channelLock_;
    quorb::CountingSemaphore accessSemaphore_;
    // Under the channel lock:
    std::vector<std::uint8_t> reassembly_;
    bool discarding_ = false;  // the packet being assembled grew too long and is dropped
    // padMutex_ guards pad_ and closed_ against close() from another thread; pad_ is
    // changed only under the channel lock as well.
    std::mutex padMutex_;
    std::unique_ptr<ClientScribot> pad_;
    bool closed_ = false;
};

void VirtualChannelScribot::Impl::received(const std::uint8_t* data, std::size_t length) {
    if (length == 0) {
        return;
    }
    quorb::CriticalSection::Lock lock(channelLock_);
    traceEvent("received() entered CS, tid=0x%lx", static_cast<unsigned long>(pthread_self()));
    {
        std::lock_guard<std::mutex> guard(padMutex_);
        if (closed_) {
            return;
        }
    }
    if (data[0] == ePacketContinuation) {
        if (!discarding_) {
            // Size once this chunk is added: one type byte plus each chunk's data after its marker
            // byte. For example, a first 10-byte chunk gives 1 + 9 = 10 and a second one gives 10
            // + 9 = 19.
            const std::size_t assembled = (reassembly_.empty() ? 1 : reassembly_.size()) + length - 1;
            if (assembled > kMaxChannelPacket) {
                traceError("received(): packet too long, dropped");
                discarding_ = true;
                // Swapping with an empty vector frees the memory, which clear() would keep.
                std::vector<std::uint8_t>().swap(reassembly_);
            } else {
                if (reassembly_.empty()) {
                    reassembly_.push_back(0);  // the type, known from the last chunk
                }
                reassembly_.insert(reassembly_.end(), data + 1, data + length);
            }
        }
        traceEvent("received() leaves CS (more)");
        return;
    }
    if (discarding_) {
        // The last chunk of the dropped packet: its tail is no packet of its own.
        discarding_ = false;
        traceEvent("received() leaves CS (done)");
        return;
    }
    if (!reassembly_.empty()) {
        if (reassembly_.size() + length - 1 > kMaxChannelPacket) {
            traceError("received(): packet too long, dropped");
        } else {
            // The final chunk's first byte is the packet's real type and replaces the placeholder;
            // its other bytes end the data.
            reassembly_[0] = data[0];
            reassembly_.insert(reassembly_.end(), data + 1, data + length);
            dispatchPacket(reassembly_.data(), reassembly_.size());
        }
        // Cleared whether the packet was dispatched or dropped, so the next one starts fresh.
        reassembly_.clear();
    } else {
        dispatchPacket(data, length);
    }
    traceEvent("received() leaves CS (done)");
}

// Runs under the channel lock, so pad_ is read without padMutex_. A feature packet needs a report
// id behind its type. With no pad it is dropped without an answer.
void VirtualChannelScribot::Impl::dispatchPacket(const std::uint8_t* p, std::size_t n) {
    if (n >= 2 && p[0] == ePacketSetFeature) {
        if (pad_) {
            pad_->handleSetFeature(p + 1, n - 1);
        }
        return;
    }
    if (n >= 2 && p[0] == ePacketGetFeature) {
        if (pad_) {
            pad_->handleGetFeature(p + 1, n - 1);
        }
        return;
    }
    if (n == 0 || p[0] != ePacketControl) {
        traceError("invalid packet received");
        return;
    }
    dispatchControl(p, n);
}

void VirtualChannelScribot::Impl::dispatchControl(const std::uint8_t* p, std::size_t n) {
    if (n != 2) {
        traceError("invalid control packet received");
        return;
    }
    switch (p[1]) {
    case eControlStartAccess: {
        traceEvent("start access");
        const bool ok = startAccess();
        traceEvent("%s", ok ? "access started" : "access not started");
        reply({ePacketControl, eControlStartAccess, static_cast<std::uint8_t>(ok ? 1 : 0)});
        break;
    }
    case eControlStopAccess:
        traceEvent("stop access");
        stopAccess();
        traceEvent("access stopped");
        reply({ePacketControl, eControlStopAccess, 1});
        break;
    case eControlStatus: {
        traceEvent("status");
        std::vector<std::uint8_t> status{ePacketControl, eControlStatus};
        fillStatus(status);
        owner_.send(status.data(), status.size());
        break;
    }
    case eControlNop:
        traceEvent("nop");
        break;
    default:
        traceError("invalid control packet received");
        break;
    }
}

bool VirtualChannelScribot::Impl::startAccess() {
    // Already started: no new open report is awaited.
    if (pad_) {
        return true;
    }
    // Drains posts left by an earlier pad or by close(), so the wait below ends on this pad's
    // report.
    while (accessSemaphore_.timedWait(0)) {
    }
    std::unique_ptr<ClientScribot> pad;
    try {
        // A null pad from the factory fails the start like an allocation failure.
        pad = factory_ ? factory_(*this) : std::make_unique<ClientScribot>(*this);
    } catch (const std::bad_alloc&) {
        traceError("out of memory");
        return false;
    }
    if (!pad) {
        return false;
    }
    try {
        pad->startReadThread();
    } catch (const std::bad_alloc&) {
        traceError("out of memory");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(padMutex_);
        if (closed_) {
            return false;  // pad's destructor joins its thread
        }
        pad_ = std::move(pad);
    }
    // A pad that reports nothing in time still counts as started: the reply says 1, and a later
    // status shows whether it opened.
    if (!accessSemaphore_.timedWait(kAccessWaitMs)) {
        traceError("startAccess(): timeout");
    }
    return true;
}

void VirtualChannelScribot::Impl::stopAccess() {
    std::unique_ptr<ClientScribot> pad;
    {
        std::lock_guard<std::mutex> guard(padMutex_);
        // Moved out under padMutex_ so the join below runs without it, leaving close() on another
        // thread free to take it.
        pad = std::move(pad_);
    }
    pad.reset();  // stops and joins the read thread, gives the pad back
}

// The channel lock alone suffices here, since pad_ changes only with that lock held.
void VirtualChannelScribot::Impl::fillStatus(std::vector<std::uint8_t>& out) {
    addStringBlock(out, eBlockVersion, kChannelVersion);
    addFlagBlock(out, eBlockOpened, pad_ && pad_->opened());
}

bool VirtualChannelScribot::Impl::sendTypedPacket(std::uint8_t type, const std::uint8_t* payload,
                                                  std::size_t length) {
    // One byte of the buffer holds the type, so the payload may be at most kMaxTypedPacket - 1
    // bytes. The stack buffer keeps the read thread and the channel thread apart.
    if (length >= kMaxTypedPacket) {
        traceError("packet too big");
        return false;
    }
    std::uint8_t packet[kMaxTypedPacket];
    packet[0] = type;
    if (length > 0) {
        std::memcpy(packet + 1, payload, length);
    }
    return owner_.send(packet, length + 1);
}

void VirtualChannelScribot::Impl::close() {
    {
        // A request of the packet in hand may wait for a pad that is gone: release it
        // before waiting for the channel lock.
        std::lock_guard<std::mutex> guard(padMutex_);
        closed_ = true;
        if (pad_) {
            pad_->stop();
        }
    }
    // Nor should a start wait for a notice that a stopped pad no longer gives.
    accessSemaphore_.post();
    // Waits for a received() in progress, which the stop above lets finish; later calls find
    // closed_ and return at once.
    quorb::CriticalSection::Lock lock(channelLock_);
    stopAccess();
    std::vector<std::uint8_t>().swap(reassembly_);
}

// ---- VirtualChannelScribot -----------------------------------------------------------------

VirtualChannelScribot::VirtualChannelScribot() : VirtualChannelScribot(PadFactory{}) {}

VirtualChannelScribot::VirtualChannelScribot(PadFactory factory)
    : impl_(std::make_unique<Impl>(*this, std::move(factory))) {}

// Impl's own destructor closes again; that second call finds no pad.
VirtualChannelScribot::~VirtualChannelScribot() { close(); }

// Exceptions, such as a failed allocation while reassembling, are traced and not passed to the
// channel; the locks unwind with the stack.
void VirtualChannelScribot::received(const std::uint8_t* data, std::size_t length) {
    try {
        impl_->received(data, length);
    } catch (const std::exception& e) {
        traceError("received(): caught exception: %s", e.what());
    }
}

void VirtualChannelScribot::close() { impl_->close(); }

// ---- ClientScribot -------------------------------------------------------------------------

ClientScribot::ClientScribot(VirtualChannelScribot::Impl& owner) : owner_(owner) {}

// Joins the read thread while the event slots and owner_ are still valid.
ClientScribot::~ClientScribot() { shutdown(); }

// On the read thread; a report too big for one typed packet is traced and dropped.
void ClientScribot::onInputReport(const std::uint8_t* data, std::size_t length) {
    owner_.sendTypedPacket(ePacketInputReport, data, length);
}

// On the thread running received(); the answer carries the request's own packet type.
void ClientScribot::onGetFeatureResult(const std::uint8_t* data, std::size_t length) {
    owner_.sendTypedPacket(ePacketGetFeature, data, length);
}

void ClientScribot::onSetFeatureResult(std::uint8_t reportId, bool ok) {
    const std::uint8_t payload[2] = {reportId, static_cast<std::uint8_t>(ok ? 1 : 0)};
    owner_.sendTypedPacket(ePacketSetFeature, payload, sizeof payload);
}

void ClientScribot::onOpenState(bool opened) {
    // The flag first: a status request right after the start must see it.
    opened_.store(opened);
    // Posted for either state, so a waiting start also wakes on a failed open.
    owner_.notifyOpened();
}
