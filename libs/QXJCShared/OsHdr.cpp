// Operating-system layer: clock, sleep, threads, dynamic modules, critical sections.
#include "QXJCShared/OsHdr.h"

#include "QXJCShared/lprintf.h"
#include "QXJCShared/mallocmem.h"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Handed to the new thread, which frees it; allocated from the debug heap.
struct ThreadStartBlock {
    // When set, ThreadTrampoline stores the new thread's pthread_self() here before running fn.
    OsThreadHandle* idSlot;  // where the thread reports its id; null: no report wanted
    void* arg;
    OsThreadFunction fn;
};

// This is the GNU form of strerror_r, which returns a pointer that may point to a static message
// instead of buf, so the caller must use the returned pointer.
const char* errorText(int err, char* buf, size_t size) {
    return strerror_r(err, buf, size);
}

// dlerror returns null when no error is pending, and "unknown error" keeps the %s of the log
// formats from receiving null.
const char* loaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

// Adapts ThreadTrampoline to the void* (*)(void*) entry that pthread_create expects; the
// trampoline's int result is dropped.
void* threadEntry(void* block) {
    ThreadTrampoline(block);
    return nullptr;
}

// The format must take, in order, a %s for the function name, a %d for err and a %s for its text.
void logThreadFailure(const char* format, int err) {
    char text[128];
    lprintf1(format, "MakeThread", err, errorText(err, text, sizeof text));
}

}  // namespace

extern "C" {

uint64_t GetTickCountMs(void) {
    // Monotonic: intervals must not jump when the wall clock is set.
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    // Seconds and nanoseconds are folded into milliseconds, e.g. 5 s and 250000000 ns give 5250.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint64_t GetElapsedMs(uint64_t start) {
    uint64_t now = GetTickCountMs();
    // A reading below start is treated as a wrap of the 64-bit counter, so the result adds the
    // distance from start to the top of the range to now.
    if (now < start) {
        return now + ~start;
    }
    return now - start;
}

void SleepMs(long ms) {
    if (ms < 0) {
        return;
    }
    struct timespec delay;
    // The delay is split for nanosleep, e.g. 1500 ms gives 1 s and 500000000 ns; the remainder is
    // not asked for, so a signal shortens the sleep.
    delay.tv_sec = static_cast<time_t>(ms / 1000);
    delay.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&delay, nullptr);
}

// The block must come from MallocMem because it is released with FreeMem; it is freed only after
// fn returns, so fn and arg are read while it is still valid.
int ThreadTrampoline(void* startBlock) {
    if (startBlock == nullptr) {
        return -1;
    }
    ThreadStartBlock* block = static_cast<ThreadStartBlock*>(startBlock);
    if (block->idSlot != nullptr) {
        *block->idSlot = static_cast<OsThreadHandle>(pthread_self());
    }
    block->fn(block->arg);
    void* mem = block;
    FreeMem(&mem);
    return 0;
}

OsThreadHandle MakeThread(OsThreadFunction fn, void* arg) {
    if (fn == nullptr) {
        lprintf1("OsHdr.%s(): no thread function\n", "MakeThread");
        return 0;
    }
    void* mem = nullptr;
    // From here until pthread_create succeeds the block belongs to this call, so every failure
    // path below frees it; after success the new thread frees it.
    if (MallocMem(&mem, static_cast<int>(sizeof(ThreadStartBlock))) != 0) {
        logThreadFailure("OsHdr.%s(): cannot malloc pParams, (%d: %s)\n", ENOMEM);
        return 0;
    }
    ThreadStartBlock* block = static_cast<ThreadStartBlock*>(mem);
    // The id comes from pthread_create, so the thread has no slot of ours to
    // write and nothing of this call outlives it.
    block->idSlot = nullptr;
    block->arg = arg;
    block->fn = fn;

    pthread_attr_t attr;
    // The attribute object is destroyed on every path once it has been initialised.
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        logThreadFailure("OsHdr.%s(): cannot init thread_attr, (%d: %s)\n", rc);
        FreeMem(&mem);
        return 0;
    }
    // Detached: the thread's resources are released when it ends, without a join.
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        logThreadFailure("OsHdr.%s(): cannot setdetachstate thread_attr, (%d: %s)\n", rc);
        FreeMem(&mem);
        return 0;
    }
    pthread_t id;
    rc = pthread_create(&id, &attr, threadEntry, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        logThreadFailure("OsHdr.%s(): cannot create thread, (%d: %s)\n", rc);
        FreeMem(&mem);
        return 0;
    }
    return static_cast<OsThreadHandle>(id);
}

int CheckThread(OsThreadHandle handle) {
    if (handle == 0) {
        return 0;
    }
    // Blocks until the thread ends; only a successful join returns 1, and each error is logged at
    // level 5 with the low 32 bits of the handle.
    int rc = pthread_join(static_cast<pthread_t>(handle), nullptr);
    if (rc == 0) {
        return 1;
    }
    unsigned shortId = static_cast<unsigned>(static_cast<uint32_t>(handle));
    switch (rc) {
        case EINVAL:
            lprintf5("OsHdr.%s(): thread %u is no pthread\n", "CheckThread", shortId);
            break;
        case ESRCH:
            lprintf5("OsHdr.%s(): thread %u not found\n", "CheckThread", shortId);
            break;
        case EDEADLK:
            lprintf5("OsHdr.%s(): thread %u Deadlock\n", "CheckThread", shortId);
            break;
        default:
            break;
    }
    return 0;
}

void KillThread(OsThreadHandle handle) {
    if (handle == 0) {
        return;
    }
    // After SIGUSR2 there are up to three join attempts with 50 ms pauses between them, so at most
    // 100 ms is spent sleeping before the failure is logged.
    pthread_kill(static_cast<pthread_t>(handle), SIGUSR2);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CheckThread(handle)) {
            return;
        }
        if (attempt < 2) {
            SleepMs(50);
        }
    }
    lprintf1("OsHdr.%s(): cannot kill thread %u\n", "KillThread", static_cast<unsigned>(static_cast<uint32_t>(handle)));
}

OsDynamicModule LoadDynamicModule(const char* fileName) {
    // With lazy binding, function symbols are resolved at their first call, so an unresolvable
    // function fails only when it is called.
    OsDynamicModule module = dlopen(fileName, RTLD_LAZY);
    if (module == nullptr) {
        lprintf1("OsHdr.%s(%s): cannot load Module, error code %s\n", "LoadDynamicModule",
                 fileName != nullptr ? fileName : "NULL", loaderError());
    }
    return module;
}

void* GetDynamicProcAdress(OsDynamicModule module, const char* symbol, void* defaultAddress) {
    const char* name = symbol != nullptr ? symbol : "NULL";
    // A null module would make dlsym search every loaded object.
    if (module == nullptr || symbol == nullptr) {
        lprintf1("OsHdr.%s(%s): cannot load Function, error code %s\n", "GetDynamicProcAdress", name,
                 module == nullptr ? "no module" : "no symbol");
        return defaultAddress;
    }
    // Clears any stale loader error so that loaderError reports the result of this dlsym.
    dlerror();
    void* address = dlsym(module, symbol);
    if (address == nullptr) {
        lprintf1("OsHdr.%s(%s): cannot load Function, error code %s\n", "GetDynamicProcAdress", name, loaderError());
        return defaultAddress;
    }
    return address;
}

// The silent counterpart of GetDynamicProcAdress, for symbols whose absence is not an error.
void* LookupSymbol(OsDynamicModule module, const char* symbol) {
    if (module == nullptr || symbol == nullptr) {
        return nullptr;
    }
    return dlsym(module, symbol);
}

void FreeDynamicModule(OsDynamicModule* module) {
    // Clearing the handle makes a second call a no-op.
    if (module != nullptr && *module != nullptr) {
        dlclose(*module);
        *module = nullptr;
    }
}

// The mutex is recursive, so the thread that holds it may enter again but must leave as many times
// as it entered; *cs stays null on every failure.
int CreateCriticalSection(OsCriticalSection* cs) {
    if (cs == nullptr) {
        lprintf1("OsHdr.%s(): pthread_mutexattr_init() failed\n", "CreateCriticalSection");
        return OSHDR_ERR_MUTEX;
    }
    *cs = nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        lprintf1("OsHdr.%s(): pthread_mutexattr_init() failed\n", "CreateCriticalSection");
        return OSHDR_ERR_MUTEX;
    }
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        lprintf1("OsHdr.%s(): pthread_mutexattr_settype() failed\n", "CreateCriticalSection");
        return OSHDR_ERR_MUTEX;
    }
    // The mutex lives on the C heap so that OsCriticalSection can be a plain pointer;
    // DeleteCriticalSection destroys it and frees it.
    pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (mutex == nullptr) {
        pthread_mutexattr_destroy(&attr);
        lprintf1("OsHdr.%s(): malloc() failed\n", "CreateCriticalSection");
        return OSHDR_ERR_NOMEM;
    }
    int rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        free(mutex);
        lprintf1("OsHdr.%s(): pthread_mutex_init() failed\n", "CreateCriticalSection");
        return OSHDR_ERR_MUTEX;
    }
    *cs = mutex;
    return 0;
}

int StartCriticalSection(OsCriticalSection* cs) {
    if (cs == nullptr || *cs == nullptr || pthread_mutex_lock(*cs) != 0) {
        lprintf1("OsHdr.%s(): pthread_mutex_lock() failed\n", "StartCriticalSection");
        return OSHDR_ERR_LOCK;
    }
    return 0;
}

int EndCriticalSection(OsCriticalSection* cs) {
    if (cs == nullptr || *cs == nullptr || pthread_mutex_unlock(*cs) != 0) {
        lprintf1("OsHdr.%s(): pthread_mutex_unlock() failed\n", "EndCriticalSection");
        return OSHDR_ERR_LOCK;
    }
    return 0;
}

void DeleteCriticalSection(OsCriticalSection* cs) {
    if (cs == nullptr || *cs == nullptr) {
        return;
    }
    // The handle is cleared before the mutex is destroyed, so later Start or End calls on it fail
    // with OSHDR_ERR_LOCK instead of touching freed memory.
    pthread_mutex_t* mutex = *cs;
    *cs = nullptr;
    pthread_mutex_destroy(mutex);
    free(mutex);
}

}  // extern "C"
