// The heap the plugin allocates from, with and without a heap of its own.
#include "core/heap.hpp"

#include <gtest/gtest.h>

namespace
{
HANDLE WINAPI RefuseHeap(DWORD, SIZE_T, SIZE_T)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

HANDLE WINAPI OwnHeap(DWORD options, SIZE_T initialSize, SIZE_T maximumSize)
{
    return HeapCreate(options, initialSize, maximumSize);
}

struct HeapCase
{
    HeapCreateFunction create;
    bool processHeap; // whether the plugin ends up on the process heap
    const char* why;
};

const HeapCase kHeapCases[] = {
    {OwnHeap, false, "a heap of its own when the system gives one"},
    {RefuseHeap, true, "the process heap when it does not"},
};

TEST(PluginHeap, AllocatesFromItsOwnHeapOrElseFromTheProcessHeap)
{
    for (const HeapCase& c : kHeapCases)
    {
        SCOPED_TRACE(c.why);
        const HANDLE heap = CreatePluginHeap(c.create);
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(heap == GetProcessHeap(), c.processHeap);
        void* block = HeapAlloc(heap, 0, 64);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(HeapFree(heap, 0, block));
        if (!c.processHeap) HeapDestroy(heap);
    }
}
} // namespace
