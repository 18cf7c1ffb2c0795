// Debug heap: every block is listed, tagged with its origin and guarded at its end.
#include "QXJCShared/mallocmem.h"

#include "QXJCShared/OsHdr.h"
#include "QXJCShared/lprintf.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// A block record, or a heap record whose `next` heads the heap's block list.
// The payload follows the record, so the record keeps the strictest alignment.
struct alignas(alignof(std::max_align_t)) MemHeap {
    MemHeap* next;
    MemHeap* prev;         // previous record; the heap record for the first block
    MemHeap* nextHeap;     // heap records only
    MemHeap* prevHeap;     // heap records only
    MemHeap* savedHandle;  // heap records only: the creator's handle before this heap
    char* file;
    uint32_t line;
    uint32_t size;
};

namespace {

constexpr char kGuard[] = "MemCheck";
constexpr size_t kGuardSize = sizeof(kGuard);  // with its NUL: 9 bytes

// Every list below, and every heap chain link, is guarded by g_lock.
MemHeap g_globalHeap{};
OsCriticalSection g_lock = nullptr;
std::atomic<bool> g_lockExists{false};
pthread_once_t g_lockOnce = PTHREAD_ONCE_INIT;

void createLock() {
    if (CreateCriticalSection(&g_lock) == 0) {
        g_lockExists.store(true, std::memory_order_release);
    }
}

unsigned char* payloadOf(MemHeap* rec) {
    return reinterpret_cast<unsigned char*>(rec) + sizeof(MemHeap);
}

const char* orDash(const char* file) {
    return file != nullptr ? file : "-";
}

// The heap record for a caller's heap argument: the global heap for null,
// else the heap itself when it is on the chain; null for anything else, so
// a stale or foreign pointer is never walked. Requires g_lock.
MemHeap* resolveHeap(MemHeap* heap) {
    if (heap == nullptr) {
        return &g_globalHeap;
    }
    for (MemHeap* h = &g_globalHeap; h != nullptr; h = h->nextHeap) {
        if (h == heap) {
            return h;
        }
    }
    return nullptr;
}

void logBadHeap(const char* function, const void* heap) {
    lprintf1("OsHdr.%s(): Memory structure goofed up at 0x%p\n", function, heap);
}

void releaseRecord(MemHeap* rec) {
    free(rec->file);
    free(rec);
}

}  // namespace

extern "C" {

int enterCS(void) {
    if (!g_lockExists.load(std::memory_order_acquire)) {
        if (pthread_once(&g_lockOnce, createLock) != 0) {
            lprintf1("OsHdr.%s(): pthread_once() failed\n", "enterCS");
            return 0;
        }
        if (!g_lockExists.load(std::memory_order_acquire)) {
            return 0;
        }
    }
    return StartCriticalSection(&g_lock) == 0 ? 1 : 0;
}

void leaveCS(void) {
    if (g_lockExists.load(std::memory_order_acquire)) {
        EndCriticalSection(&g_lock);
    }
}

int MallocMemBlock(void** out, int len, MemHeap* heap, const char* file, uint32_t line) {
    // Negative lengths would wrap into the unsigned size and the record size.
    if (out == nullptr || len <= 0) {
        lprintf2("OSHdr.%s(%s.%d): illegal parameter mem 0x%p, len %d\n", "MallocMemBlock", orDash(file),
                 static_cast<int>(line), static_cast<void*>(out), len);
        return -1;
    }
    MemHeap* rec = static_cast<MemHeap*>(malloc(sizeof(MemHeap) + static_cast<size_t>(len) + kGuardSize));
    if (rec == nullptr) {
        lprintf2("OSHdr.%s(%s.%d: Cannot allocate memory\n", "MallocMemBlock", orDash(file), static_cast<int>(line));
        *out = nullptr;
        return -1;
    }
    memset(rec, 0, sizeof(MemHeap));
    memcpy(payloadOf(rec) + len, kGuard, kGuardSize);
    rec->line = line;
    rec->size = static_cast<uint32_t>(len);
    rec->file = file != nullptr ? strdup(file) : nullptr;

    if (!enterCS()) {
        releaseRecord(rec);
        *out = nullptr;
        return -1;
    }
    MemHeap* last = resolveHeap(heap);
    if (last == nullptr) {
        leaveCS();
        logBadHeap("MallocMemBlock", heap);
        releaseRecord(rec);
        *out = nullptr;
        return -1;
    }
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = rec;
    rec->prev = last;
    leaveCS();
    *out = payloadOf(rec);
    return 0;
}

int MallocMem(void** out, int len) {
    return MallocMemBlock(out, len, nullptr, nullptr, 0);
}

int MallocHeapMem(void** out, int len, MemHeap* heap) {
    return MallocMemBlock(out, len, heap, nullptr, 0);
}

void _FreeMem(void** p, MemHeap* heap) {
    if (p == nullptr || *p == nullptr || !enterCS()) {
        return;
    }
    MemHeap* h = resolveHeap(heap);
    MemHeap* rec = h != nullptr ? h->next : nullptr;
    while (rec != nullptr && payloadOf(rec) != *p) {
        rec = rec->next;
    }
    if (rec == nullptr) {
        leaveCS();
        lprintf4("OsHdr.%s(0x%p, 0x%p): unknown memory block\n", "_FreeMem", *p, static_cast<void*>(heap));
        return;
    }
    rec->prev->next = rec->next;
    if (rec->next != nullptr) {
        rec->next->prev = rec->prev;
    }
    leaveCS();

    // The block is unreachable now, so the check and the release need no lock.
    unsigned char* payload = payloadOf(rec);
    if (memcmp(payload + rec->size, kGuard, kGuardSize) != 0) {
        lprintf2("OsHdr.%s(%s.%d) @0x%p, %d bytes, Memory overwritten\n", "_FreeMem", orDash(rec->file),
                 static_cast<int>(rec->line), static_cast<void*>(payload), static_cast<int>(rec->size));
    }
    memset(payload, 0, rec->size + kGuardSize);
    releaseRecord(rec);
    *p = nullptr;
}

void FreeMem(void** p) {
    _FreeMem(p, nullptr);
}

int __dbgMallocMem(void** out, int len, const char* file, int line) {
    int rc = MallocMemBlock(out, len, nullptr, file, static_cast<uint32_t>(line));
    void* address = rc == 0 ? *out : nullptr;
    lprintf5("OsHdr.%s(%s, %d): Allocated %d Bytes @%p %s\n", "__dbgMallocMem", orDash(file), line, len, address,
             rc == 0 ? "OK" : "NOK");
    return rc;
}

void __dbgFreeMem(void** p, const char* file, int line) {
    void* former = p != nullptr ? *p : nullptr;
    FreeMem(p);
    bool cleared = p != nullptr && *p == nullptr;
    lprintf5("OsHdr.%s(%s, %d): Freed Block @%p %s\n", "__dbgFreeMem", orDash(file), line, former,
             cleared ? "OK" : "NOK");
}

int FindMemBlock(const void* payload, MemHeap* heap) {
    if (!enterCS()) {
        return 0;
    }
    int found = 0;
    MemHeap* h = resolveHeap(heap);
    for (MemHeap* rec = h != nullptr ? h->next : nullptr; rec != nullptr; rec = rec->next) {
        if (payloadOf(rec) == payload) {
            found = 1;
            break;
        }
    }
    leaveCS();
    return found;
}

int FindGlobalMemBlock(const void* payload) {
    return FindMemBlock(payload, nullptr);
}

int CountMemBlocks(MemHeap* heap) {
    if (!enterCS()) {
        return 0;
    }
    int count = 0;
    MemHeap* h = resolveHeap(heap);
    for (MemHeap* rec = h != nullptr ? h->next : nullptr; rec != nullptr; rec = rec->next) {
        ++count;
    }
    leaveCS();
    return count;
}

int CountGlobalMemBlocks(void) {
    return CountMemBlocks(nullptr);
}

void DumpMem(MemHeap* heap, const char* file, int line) {
    lprintf3("Memory dump:    Address  - size     (%s.%d\n", orDash(file), line);
    if (!enterCS()) {
        return;
    }
    MemHeap* h = resolveHeap(heap);
    for (MemHeap* rec = h != nullptr ? h->next : nullptr; rec != nullptr; rec = rec->next) {
        lprintfNoTime(3, "\t\t%p-%06d, allocated %s.%d\n", static_cast<void*>(payloadOf(rec)),
                      static_cast<int>(rec->size), rec->file != nullptr ? rec->file : "NULL",
                      static_cast<int>(rec->line));
    }
    leaveCS();
}

void DumpGlobalMem(const char* file, int line) {
    DumpMem(nullptr, file, line);
}

int _CreateHeapMem(MemHeap** handle) {
    if (handle == nullptr) {
        return -1;
    }
    MemHeap* rec = static_cast<MemHeap*>(calloc(1, sizeof(MemHeap)));
    if (rec == nullptr) {
        lprintf2("OsHdr.%s: Cannot allocate memory\n", "_CreateHeapMem");
        return -1;
    }
    if (!enterCS()) {
        free(rec);
        return -1;
    }
    MemHeap* last = resolveHeap(*handle);
    if (last == nullptr) {
        leaveCS();
        logBadHeap("_CreateHeapMem", *handle);
        free(rec);
        return -1;
    }
    while (last->nextHeap != nullptr) {
        last = last->nextHeap;
    }
    last->nextHeap = rec;
    rec->prevHeap = last;
    rec->savedHandle = *handle;
    *handle = rec;
    leaveCS();
    return 0;
}

void _FreeHeapMem(MemHeap** handle) {
    if (handle == nullptr || *handle == nullptr || *handle == &g_globalHeap || !enterCS()) {
        return;
    }
    MemHeap* heap = *handle;
    if (resolveHeap(heap) == nullptr) {
        leaveCS();
        logBadHeap("_FreeHeapMem", heap);
        return;
    }
    *handle = heap->savedHandle;
    heap->prevHeap->nextHeap = heap->nextHeap;
    if (heap->nextHeap != nullptr) {
        heap->nextHeap->prevHeap = heap->prevHeap;
    }
    // Heaps created from this one hand back its own saved handle instead of a
    // pointer to freed memory.
    for (MemHeap* h = g_globalHeap.nextHeap; h != nullptr; h = h->nextHeap) {
        if (h->savedHandle == heap) {
            h->savedHandle = heap->savedHandle;
        }
    }
    leaveCS();

    MemHeap* rec = heap;
    while (rec->next != nullptr) {
        rec = rec->next;
    }
    while (rec != heap) {
        MemHeap* prev = rec->prev;
        releaseRecord(rec);
        rec = prev;
    }
    free(heap);
}

}  // extern "C"
