/*
 * Wraps a default-attribute pthread mutex; lock and release log a nonzero pthread return code at
 * level 2 and return normally, so callers never see the failure.
 */
#include "transport/Mutex.h"

#include "QXJCShared/lprintf.h"

Mutex::Mutex() {
    pthread_mutex_init(&mutex_, nullptr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex_);
}

void Mutex::lock() {
    const int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) {
        lprintf(2, "%s(): cannot lock mutex, rc = %d, 0x%x\n", "lock", rc, static_cast<unsigned>(rc));
    }
}

void Mutex::release() {
    const int rc = pthread_mutex_unlock(&mutex_);
    if (rc != 0) {
        lprintf(2, "%s(): cannot release mutex, rc = %d, 0x%x\n", "release", rc, static_cast<unsigned>(rc));
    }
}
