/*
 * Implements the recursive lock on a POSIX mutex kept behind the Impl pointer. The constructor
 * builds a temporary attribute object, marks it recursive and initialises the mutex from it. lock,
 * unlock and tryLock then pass straight to that mutex.
 */
#include "quorb/CriticalSection.h"

#include "quorb/Exception.h"

#include <pthread.h>

namespace quorb {

struct CriticalSection::Impl {
    pthread_mutex_t mutex;
};

namespace {

// Destroys the attribute object on every way out of the constructor, including both throws.
class MutexAttributes {
public:
    MutexAttributes() {
        if (pthread_mutexattr_init(&attr_) != 0) {
            throw Exception("CriticalSection: pthread_mutexattr_init() failed");
        }
    }
    ~MutexAttributes() { pthread_mutexattr_destroy(&attr_); }
    MutexAttributes(const MutexAttributes&) = delete;
    MutexAttributes& operator=(const MutexAttributes&) = delete;
    pthread_mutexattr_t* get() { return &attr_; }

private:
    pthread_mutexattr_t attr_;
};

}  // namespace

CriticalSection::CriticalSection() : impl_(std::make_unique<Impl>()) {
    MutexAttributes attr;
    if (pthread_mutexattr_settype(attr.get(), PTHREAD_MUTEX_RECURSIVE) != 0) {
        throw Exception("CriticalSection: pthread_mutexattr_settype() failed");
    }
    // If this throws, the class destructor does not run, so pthread_mutex_destroy is never reached
    // for a mutex that was never initialised.
    if (pthread_mutex_init(&impl_->mutex, attr.get()) != 0) {
        throw Exception("CriticalSection: pthread_mutex_init() failed");
    }
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&impl_->mutex); }

void CriticalSection::lock() { pthread_mutex_lock(&impl_->mutex); }

void CriticalSection::unlock() { pthread_mutex_unlock(&impl_->mutex); }

bool CriticalSection::tryLock() { return pthread_mutex_trylock(&impl_->mutex) == 0; }

}  // namespace quorb
