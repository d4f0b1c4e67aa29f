// The plugin allocates from a heap of its own, not from the process heap that the game's threads share.
//
// When the game exits while the plugin starts (a launcher's restart, a player quitting at the splash
// screen), every other thread is killed wherever it is. A plugin thread killed while it waited for the
// process heap's lock can leave that lock's wait list broken under Wine, and the game's own teardown, which
// frees into the process heap, then spins for ever: the game never exits. On its own heap the plugin's
// threads only ever wait for each other, and the game's heap is left to the game. It also keeps the
// worker's allocations from contending with the game's threads while the game loads.
#include "core/heap.hpp"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <new>

// Without a heap of its own (the system out of memory or address space) the plugin shares the process
// heap: it loses the protection above, but a null heap would fault at the first allocation.
HANDLE CreatePluginHeap(HeapCreateFunction create)
{
    if (HANDLE own = create(0, 0, 0)) return own;
    return GetProcessHeap();
}

namespace
{
HANDLE PluginHeap()
{
    static const HANDLE heap = CreatePluginHeap(HeapCreate);
    return heap;
}

void* Allocate(std::size_t size) noexcept
{
    return HeapAlloc(PluginHeap(), 0, size != 0 ? size : 1);
}

// HeapAlloc aligns to 16 bytes; for more, the block is made larger and the start of the heap block is kept
// just before the aligned address.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    const auto align = static_cast<std::size_t>(alignment);
    if (align <= MEMORY_ALLOCATION_ALIGNMENT) return Allocate(size);
    if (size > SIZE_MAX - align - sizeof(void*)) return nullptr;
    void* block = Allocate(size + align + sizeof(void*));
    if (!block) return nullptr;
    const auto first = reinterpret_cast<std::uintptr_t>(block) + sizeof(void*);
    auto* aligned = reinterpret_cast<void**>((first + align - 1) & ~(align - 1));
    aligned[-1] = block;
    return aligned;
}

void Free(void* pointer) noexcept
{
    if (pointer) HeapFree(PluginHeap(), 0, pointer);
}

void FreeAligned(void* pointer, std::align_val_t alignment) noexcept
{
    if (!pointer) return;
    if (static_cast<std::size_t>(alignment) <= MEMORY_ALLOCATION_ALIGNMENT)
        Free(pointer);
    else
        Free(static_cast<void**>(pointer)[-1]);
}

void* AllocateOrThrow(std::size_t size)
{
    if (void* pointer = Allocate(size)) return pointer;
    throw std::bad_alloc();
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    if (void* pointer = AllocateAligned(size, alignment)) return pointer;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size)
{
    return AllocateOrThrow(size);
}

void* operator new[](std::size_t size)
{
    return AllocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    return AllocateAlignedOrThrow(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return AllocateAlignedOrThrow(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AllocateAligned(size, alignment);
}

void operator delete(void* pointer) noexcept
{
    Free(pointer);
}

void operator delete[](void* pointer) noexcept
{
    Free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept
{
    Free(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    Free(pointer);
}

void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    Free(pointer);
}

void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    Free(pointer);
}

void operator delete(void* pointer, std::align_val_t alignment) noexcept
{
    FreeAligned(pointer, alignment);
}

void operator delete[](void* pointer, std::align_val_t alignment) noexcept
{
    FreeAligned(pointer, alignment);
}

void operator delete(void* pointer, std::size_t, std::align_val_t alignment) noexcept
{
    FreeAligned(pointer, alignment);
}

void operator delete[](void* pointer, std::size_t, std::align_val_t alignment) noexcept
{
    FreeAligned(pointer, alignment);
}

void operator delete(void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    FreeAligned(pointer, alignment);
}

void operator delete[](void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    FreeAligned(pointer, alignment);
}
