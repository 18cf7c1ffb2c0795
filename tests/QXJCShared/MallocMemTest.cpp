/*
 * Exercises the debug allocator: MallocMem and FreeMem keep blocks on a global list read by
 * CountGlobalMemBlocks and FindGlobalMemBlock, while _CreateHeapMem stacks separate heaps whose
 * blocks are counted, found and freed only through that heap. Error paths are checked through
 * LogCapture, which sends this process's log to a private file at the level each test needs, with
 * countOf counting exact messages in it. Global counts are always compared with a value read at
 * the test's start rather than with zero.
 */
#include "QXJCShared/mallocmem.h"

#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qxjc_test::countOf;
using qxjc_test::LogCapture;

// Formats with %p, so expected messages contain the same pointer text the allocator logs.
std::string addressText(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

TEST(MallocMem, BlockIsListedUntilFreedAndThePointerCleared) {
    int before = CountGlobalMemBlocks();
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(MallocMem(&a, 16), 0);
    ASSERT_EQ(MallocMem(&b, 1), 0);
    ASSERT_NE(a, nullptr);
    memset(a, 0x5a, 16);
    static_cast<unsigned char*>(b)[0] = 1;
    // The block must be aligned for any fundamental type, as plain malloc would be.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(CountGlobalMemBlocks(), before + 2);
    EXPECT_EQ(FindGlobalMemBlock(a), 1);
    // A null heap stands for the global list, so FindMemBlock(b, nullptr) finds b just as
    // FindGlobalMemBlock would.
    EXPECT_EQ(FindMemBlock(b, nullptr), 1);

    void* copy = a;
    // FreeMem takes the pointer's address, unlists the block and clears the caller's variable, so
    // a copy kept beforehand is no longer found.
    FreeMem(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(FindGlobalMemBlock(copy), 0);
    EXPECT_EQ(CountGlobalMemBlocks(), before + 1);
    FreeMem(&b);
    EXPECT_EQ(CountMemBlocks(nullptr), before);
}

TEST(MallocMem, IllegalRequestsFailWithoutTouchingTheOutPointer) {
    LogCapture log(2);
    int marker = 0;
    struct Case {
        int len;
        bool nullOut;
    };
    // Zero, -1 and the smallest int lengths, plus a null out-pointer with a valid length, must
    // each return -1, log one illegal-parameter line and leave out at its marker.
    const Case cases[] = {{0, false}, {-1, false}, {-2147483647 - 1, false}, {8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        void* out = &marker;
        EXPECT_EQ(MallocMem(c.nullOut ? nullptr : &out, c.len), -1);
        EXPECT_EQ(out, &marker);
    }
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OSHdr.MallocMemBlock(-.0): illegal parameter mem 0x"), 4) << text;
    EXPECT_EQ(countOf(text, ", len 0\n"), 1) << text;
    EXPECT_EQ(countOf(text, ", len -1\n"), 1) << text;
    EXPECT_EQ(countOf(text, ", len -2147483648\n"), 1) << text;
    EXPECT_EQ(countOf(text, "illegal parameter mem 0x(nil), len 8\n"), 1) << text;
}

TEST(MallocMem, SecondFreeIsHarmlessAndAStaleCopyIsReported) {
    LogCapture log(4);
    void* p = nullptr;
    ASSERT_EQ(MallocMem(&p, 32), 0);
    void* stale = p;
    FreeMem(&p);
    // After FreeMem cleared p, a second FreeMem(&p) and FreeMem(nullptr) log nothing; only the
    // stale copy, still holding the old address, is reported, and it is left unchanged.
    FreeMem(&p);
    FreeMem(nullptr);
    void* copy = stale;
    FreeMem(&copy);
    EXPECT_EQ(copy, stale);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OsHdr._FreeMem(0x" + addressText(stale) + ", 0x(nil)): unknown memory block\n"), 1) << text;
    EXPECT_EQ(countOf(text, "\n"), 1) << text;
}

TEST(MallocMem, OverwrittenGuardIsReportedAndTheBlockFreedAnyway) {
    LogCapture log(2);
    int before = CountGlobalMemBlocks();
    void* p = nullptr;
    ASSERT_EQ(MallocMemBlock(&p, 24, nullptr, "Writer.c", 42), 0);
    void* address = p;
    // Writing the byte just past the 24 requested damages the block's guard; FreeMem reports it
    // with the recorded origin Writer.c.42, still unlists the block and clears p.
    static_cast<char*>(p)[24] = 'X';
    FreeMem(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CountGlobalMemBlocks(), before);
    EXPECT_EQ(countOf(log.text(), "OsHdr._FreeMem(Writer.c.42) @0x" + addressText(address) +
                                      ", 24 bytes, Memory overwritten\n"),
              1)
        << log.text();
}

TEST(MallocMem, DumpListsEveryBlockWithItsOrigin) {
    LogCapture log(3);
    MemHeap* heap = nullptr;
    ASSERT_EQ(_CreateHeapMem(&heap), 0);
    void* tagged = nullptr;
    void* untagged = nullptr;
    ASSERT_EQ(MallocMemBlock(&tagged, 16, heap, "Dump.c", 7), 0);
    ASSERT_EQ(MallocHeapMem(&untagged, 300, heap), 0);
    // DumpMem logs a header with the caller's origin and one line per block with its size padded
    // to six digits; blocks from MallocHeapMem carry no origin and show as NULL.0.
    DumpMem(heap, "Caller.c", 99);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, " Memory dump:    Address  - size     (Caller.c.99\n"), 1) << text;
    EXPECT_EQ(countOf(text, "3 \t\t" + addressText(tagged) + "-000016, allocated Dump.c.7\n"), 1) << text;
    EXPECT_EQ(countOf(text, "3 \t\t" + addressText(untagged) + "-000300, allocated NULL.0\n"), 1) << text;
    // The tagged block, allocated first, is listed before the untagged one.
    EXPECT_LT(text.find("Dump.c.7"), text.find("NULL.0"));
    _FreeHeapMem(&heap);
}

TEST(MallocMem, TraceEntriesLogEachStep) {
    LogCapture log(5);
    void* p = nullptr;
    ASSERT_EQ(__dbgMallocMem(&p, 10, "Trace.c", 5), 0);
    void* address = p;
    // At level 5 each successful trace call logs an OK line with the address; a zero length then
    // fails with -1 and logs NOK with a null address.
    __dbgFreeMem(&p, "Trace.c", 6);
    EXPECT_EQ(p, nullptr);
    void* none = nullptr;
    EXPECT_EQ(__dbgMallocMem(&none, 0, "Trace.c", 7), -1);
    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OsHdr.__dbgMallocMem(Trace.c, 5): Allocated 10 Bytes @" + addressText(address) + " OK\n"), 1)
        << text;
    EXPECT_EQ(countOf(text, "OsHdr.__dbgFreeMem(Trace.c, 6): Freed Block @" + addressText(address) + " OK\n"), 1) << text;
    EXPECT_EQ(countOf(text, "OsHdr.__dbgMallocMem(Trace.c, 7): Allocated 0 Bytes @(nil) NOK\n"), 1) << text;
}

TEST(MallocMemHeap, BlocksBelongToTheirHeapAndGoWithIt) {
    LogCapture log(4);
    int globalBefore = CountGlobalMemBlocks();
    MemHeap* handle = nullptr;
    ASSERT_EQ(_CreateHeapMem(&handle), 0);
    MemHeap* outer = handle;
    EXPECT_EQ(CountMemBlocks(outer), 0);

    void* a = nullptr;
    void* b = nullptr;
    // Blocks from MallocHeapMem are counted only in their heap, leaving the global count
    // unchanged.
    ASSERT_EQ(MallocHeapMem(&a, 8, outer), 0);
    ASSERT_EQ(MallocHeapMem(&b, 8, outer), 0);
    EXPECT_EQ(CountMemBlocks(outer), 2);
    EXPECT_EQ(CountGlobalMemBlocks(), globalBefore);
    EXPECT_EQ(FindMemBlock(a, outer), 1);
    EXPECT_EQ(FindGlobalMemBlock(a), 0);

    // The global FreeMem does not know the heap's blocks.
    void* copy = a;
    // This refused free is the one "unknown memory block" line counted at the end of the test.
    FreeMem(&copy);
    EXPECT_EQ(copy, a);
    _FreeMem(&a, outer);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(CountMemBlocks(outer), 1);

    // A nested heap hands the handle back its earlier value when freed.
    ASSERT_EQ(_CreateHeapMem(&handle), 0);
    MemHeap* inner = handle;
    EXPECT_NE(inner, outer);
    void* c = nullptr;
    ASSERT_EQ(MallocHeapMem(&c, 64, inner), 0);
    // Freeing the inner heap also frees c and restores outer in the handle; the second free then
    // releases outer with b still in it and leaves the handle null.
    _FreeHeapMem(&handle);
    EXPECT_EQ(handle, outer);
    EXPECT_EQ(CountMemBlocks(outer), 1);
    _FreeHeapMem(&handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(CountGlobalMemBlocks(), globalBefore);
    EXPECT_EQ(countOf(log.text(), "unknown memory block\n"), 1) << log.text();
}

TEST(MallocMemHeap, ForeignHeapPointersAreRefused) {
    LogCapture log(1);
    MemHeap* handle = nullptr;
    ASSERT_EQ(_CreateHeapMem(&handle), 0);
    MemHeap* freed = handle;
    _FreeHeapMem(&handle);

    // `freed` is never dereferenced: it is only compared with the chain.
    void* p = nullptr;
    // A heap pointer no longer in the chain is refused with -1 and one log line, and p stays null.
    EXPECT_EQ(MallocHeapMem(&p, 8, freed), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CountMemBlocks(freed), 0);
    MemHeap* stale = freed;
    // Freeing the stale heap is refused and logged as well, and the handle keeps its value.
    _FreeHeapMem(&stale);
    EXPECT_EQ(stale, freed);
    _FreeHeapMem(nullptr);

    std::string text = log.text();
    EXPECT_EQ(countOf(text, "OsHdr._FreeHeapMem(): Memory structure goofed up at 0x" + addressText(freed) + "\n"), 1)
        << text;
    EXPECT_EQ(countOf(text, "OsHdr.MallocMemBlock(): Memory structure goofed up at 0x" + addressText(freed) + "\n"), 1)
        << text;
}

TEST(MallocMem, ConcurrentUseKeepsTheListConsistent) {
    int before = CountGlobalMemBlocks();
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> mine;
            for (int i = 0; i < kRounds; ++i) {
                void* p = nullptr;
                // Each thread allocates 1 to 50 bytes, fills them with its own index and, every
                // third round, frees its oldest block, so allocations and frees from all four
                // threads interleave on the one global list.
                if (MallocMem(&p, 1 + (i % 50)) == 0) {
                    memset(p, t, static_cast<size_t>(1 + (i % 50)));
                    mine.push_back(p);
                }
                if (i % 3 == 2) {
                    FreeMem(&mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void*& p : mine) {
                FreeMem(&p);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    // Every thread frees whatever it still holds, so the global count must be back at its starting
    // value.
    EXPECT_EQ(CountGlobalMemBlocks(), before);
}

}  // namespace
