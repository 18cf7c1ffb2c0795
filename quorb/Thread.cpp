/*
 * Runs a subclass's run() on a new joinable POSIX thread. start() creates the thread, stores its
 * handle and the running flag, then posts a semaphore that the new thread waits on in threadMain,
 * so run() never begins before that bookkeeping is done; threadMain destroys the semaphore once it
 * is past it. join() waits for the thread and clears the flag so that start() may be called again,
 * and the destructor detaches a thread that was never joined.
 */
#include "quorb/Thread.h"

#include <sched.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>

namespace quorb {

struct Thread::Impl {
    bool running = false;
    pthread_t id{};
    sem_t startSem;  // alive from start() until the new thread has passed it
};

Thread::Thread() : impl_(std::make_unique<Impl>()) {}

Thread::~Thread() {
    if (impl_->running) {
        pthread_detach(impl_->id);
    }
}

bool Thread::start() { return start(0); }

bool Thread::start(std::size_t stackSize) {
    if (impl_->running) {
        return false;
    }
    // An initial count of 0 keeps the new thread blocked until start posts; each failure exit
    // below destroys the semaphore again so nothing is left initialised.
    if (sem_init(&impl_->startSem, 0, 0) != 0) {
        return false;
    }
    pthread_attr_t attr;
    pthread_attr_t* attrp = nullptr;
    if (stackSize != 0) {
        if (pthread_attr_init(&attr) != 0) {
            sem_destroy(&impl_->startSem);
            return false;
        }
        if (pthread_attr_setstacksize(&attr, stackSize) != 0) {
            pthread_attr_destroy(&attr);
            sem_destroy(&impl_->startSem);
            return false;
        }
        attrp = &attr;
    }
    pthread_t id;
    const int rc = pthread_create(&id, attrp, &Thread::threadMain, this);
    // The attributes are only read during creation, so they are released whether or not creation
    // succeeded.
    if (attrp != nullptr) {
        pthread_attr_destroy(attrp);
    }
    if (rc != 0) {
        sem_destroy(&impl_->startSem);
        return false;
    }
    impl_->id = id;
    impl_->running = true;
    // The handle and flag are written before this post, and the post is what lets threadMain go on
    // to run().
    sem_post(&impl_->startSem);
    return true;
}

void* Thread::threadMain(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    // A signal must not let run() begin before start() has recorded the handle.
    while (sem_wait(&self->impl_->startSem) != 0 && errno == EINTR) {
    }
    // After the post only this thread touches the semaphore, so it is destroyed here; a later
    // start, possible once join has cleared the flag, initialises it afresh.
    sem_destroy(&self->impl_->startSem);
    // The object may be gone once run() returns: touch nothing after it.
    self->run();
    return nullptr;
}

void Thread::join() {
    if (!impl_->running) {
        return;
    }
    pthread_join(impl_->id, nullptr);
    impl_->running = false;
}

bool Thread::isRunning() const { return impl_->running; }

pthread_t Thread::getId() const { return impl_->id; }

pthread_t Thread::self() { return pthread_self(); }

bool Thread::sleep(std::uint32_t ms) {
    timespec duration{};
    duration.tv_sec = static_cast<time_t>(ms / 1000);
    // Example: 2500 ms gives tv_sec 2 and tv_nsec 500 * 1000000 = 500000000.
    duration.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return nanosleep(&duration, nullptr) == 0;
}

void Thread::exit() { pthread_exit(nullptr); }

void Thread::yield() { sched_yield(); }

}  // namespace quorb
