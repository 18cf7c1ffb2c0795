#include "quorb/CountingSemaphore.h"

#include "quorb/Deadline.h"
#include "quorb/Exception.h"
#include "quorb/FileAttributes.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/time.h>

#include <cerrno>

namespace quorb {

struct CountingSemaphore::Impl {
    sem_t* sem = nullptr;  // &storage when unnamed, sem_open's handle when named
    sem_t storage;
};

CountingSemaphore::CountingSemaphore() : impl_(std::make_unique<Impl>()) {
    if (sem_init(&impl_->storage, 0, 0) != 0) {
        throw Exception("CountingSemaphore: sem_init() failed");
    }
    impl_->sem = &impl_->storage;
}

CountingSemaphore::CountingSemaphore(const std::string& name, const FileAttributes* attributes)
    : impl_(std::make_unique<Impl>()) {
    const mode_t mode = attributes != nullptr ? static_cast<mode_t>(attributes->getMode()) : 0666;
    sem_t* sem = sem_open(("/" + name).c_str(), O_CREAT, mode, 0u);
    if (sem == SEM_FAILED) {
        throw Exception("CountingSemaphore: sem_open() failed");
    }
    impl_->sem = sem;
}

CountingSemaphore::~CountingSemaphore() {
    if (impl_->sem == &impl_->storage) {
        sem_destroy(impl_->sem);
    } else {
        sem_close(impl_->sem);
    }
}

void CountingSemaphore::wait() {
    // An interruption has taken no count: returning then would hand the caller a
    // wake-up that nobody posted.
    while (sem_wait(impl_->sem) != 0 && errno == EINTR) {
    }
}

bool CountingSemaphore::timedWait(std::uint32_t ms) {
    if (ms == kForever) {
        wait();
        return true;
    }
    timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        return false;
    }
    const timespec deadline = deadlineAfter(now, ms);
    for (;;) {
        if (sem_timedwait(impl_->sem, &deadline) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;  // time-out or error
        }
        // Interrupted: wait on for the rest of the same deadline.
    }
}

bool CountingSemaphore::post() { return sem_post(impl_->sem) == 0; }

}  // namespace quorb
