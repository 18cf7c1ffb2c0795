/*
 * Operating-system layer of the portability layer: millisecond clock and
 * sleep, detached threads, dynamic modules and recursive critical sections.
 * Every failure is logged through the levelled logger with a line beginning
 * "OsHdr." and turned into a plain result; nothing throws.
 */
#ifndef QXJCSHARED_OSHDR_H
#define QXJCSHARED_OSHDR_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the critical sections. */
#define OSHDR_ERR_MUTEX (-17)  /* mutex set-up failed */
#define OSHDR_ERR_NOMEM (-6)   /* allocation failed */
#define OSHDR_ERR_LOCK (-8)    /* lock or unlock failed */

/* POSIX thread id as an unsigned 64-bit value; 0 means none. */
typedef uint64_t OsThreadHandle;
/* A thread's function: one argument, result ignored. */
typedef void* (*OsThreadFunction)(void* arg);
/* Handle of a loaded module; null means none. */
typedef void* OsDynamicModule;
/* A heap-allocated recursive mutex; null means none. */
typedef pthread_mutex_t* OsCriticalSection;

/* Milliseconds on a monotonic clock (for intervals); 0 when unreadable. */
uint64_t GetTickCountMs(void);
/* Milliseconds since `start`, a value from GetTickCountMs. */
uint64_t GetElapsedMs(uint64_t start);
/* Sleep ms milliseconds; negative values return at once; not resumed when
 * interrupted by a signal. */
void SleepMs(long ms);

/* Start a detached thread running fn(arg); its handle, or 0. */
OsThreadHandle MakeThread(OsThreadFunction fn, void* arg);
/* Send SIGUSR2 and try to join; logs when the thread cannot be joined. */
void KillThread(OsThreadHandle handle);
/* Join the thread: 1 when joined, else 0. */
int CheckThread(OsThreadHandle handle);
/* Entry of a thread started by MakeThread; 0, or -1 for a null block. */
int ThreadTrampoline(void* startBlock);

/* dlopen with lazy binding; null (logged) on failure. */
OsDynamicModule LoadDynamicModule(const char* fileName);
/* Address of `symbol`, or `defaultAddress` (logged) when it is missing. */
void* GetDynamicProcAdress(OsDynamicModule module, const char* symbol, void* defaultAddress);
/* Address of `symbol` or null; nothing logged. */
void* LookupSymbol(OsDynamicModule module, const char* symbol);
/* Unload *module when set and clear it. */
void FreeDynamicModule(OsDynamicModule* module);

/* Create a recursive critical section in *cs: 0, OSHDR_ERR_MUTEX or
 * OSHDR_ERR_NOMEM. */
int CreateCriticalSection(OsCriticalSection* cs);
/* Enter / leave: 0 or OSHDR_ERR_LOCK. */
int StartCriticalSection(OsCriticalSection* cs);
int EndCriticalSection(OsCriticalSection* cs);
/* Destroy *cs when set and clear it. */
void DeleteCriticalSection(OsCriticalSection* cs);

#ifdef __cplusplus
}
#endif

#endif /* QXJCSHARED_OSHDR_H */
