// The transports' plain (non-recursive) mutex. Failures are logged, never
// thrown.
#pragma once

#include <pthread.h>

class Mutex {
public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    virtual void lock();
    virtual void release();

    // Holds the mutex for one scope.
    class Guard {
    public:
        explicit Guard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
        ~Guard() { mutex_.release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        Mutex& mutex_;
    };

private:
    pthread_mutex_t mutex_;
};
