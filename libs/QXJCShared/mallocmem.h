/*
 * Debug heap of the portability layer.
 *
 * Blocks are handed out and taken back through a pointer to the caller's
 * pointer: allocation stores the payload address there, freeing verifies
 * that it is a live block of the heap whose guard behind the payload is
 * intact, releases it and clears the caller's pointer. Nothing here aborts;
 * failures are logged and reported by the result.
 */
#ifndef QXJCSHARED_MALLOCMEM_H
#define QXJCSHARED_MALLOCMEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A heap, or a block record; callers only ever hold pointers to heaps. */
typedef struct MemHeap MemHeap;

/* Allocate len (> 0) bytes in `heap` (null: the global heap); 0 or -1. */
int MallocMemBlock(void** out, int len, MemHeap* heap, const char* file, uint32_t line);
int MallocMem(void** out, int len);
int MallocHeapMem(void** out, int len, MemHeap* heap);

/* Free the block whose payload is *p and set *p to null; unknown blocks are
 * logged and left alone. */
void FreeMem(void** p);
void _FreeMem(void** p, MemHeap* heap);

/* As MallocMem / FreeMem, with a level-5 trace line naming file and line. */
int __dbgMallocMem(void** out, int len, const char* file, int line);
void __dbgFreeMem(void** p, const char* file, int line);

/* 1 when `payload` is a live block of `heap` (null: global), else 0. */
int FindMemBlock(const void* payload, MemHeap* heap);
int FindGlobalMemBlock(const void* payload);

/* Number of live blocks of `heap` (null: global). */
int CountMemBlocks(MemHeap* heap);
int CountGlobalMemBlocks(void);

/* Level-3 listing of the live blocks of `heap` (null: global). */
void DumpMem(MemHeap* heap, const char* file, int line);
void DumpGlobalMem(const char* file, int line);

/*
 * Create a heap chained behind *handle's heap (null: global) and store it in
 * *handle; _FreeHeapMem frees it with all its blocks and gives *handle back
 * the value it had before the creation. 0 or -1.
 */
int _CreateHeapMem(MemHeap** handle);
void _FreeHeapMem(MemHeap** handle);

/* The heap's global recursive lock: enterCS returns 1 when taken, else 0. */
int enterCS(void);
void leaveCS(void);

#ifdef __cplusplus
}
#endif

#endif /* QXJCSHARED_MALLOCMEM_H */
