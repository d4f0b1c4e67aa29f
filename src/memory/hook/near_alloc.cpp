// Hands out hook slots from blocks of executable memory found as near the hooked code as the address
// space allows, and gives a block back to the system with its last slot.
#include "memory/hook/near_alloc.hpp"
#include "memory/hook/lock.hpp"

#include <windows.h>

#include <vector>

namespace
{
// A new block may lie anywhere a jump from the target reaches, with a granule of margin for the slot's end.
constexpr std::uintptr_t kNewBlockReach = 0x80000000u - 2 * kHookBlockSize;
// A shared block must be closer: the trampoline's relocated rip-relative operands address data around the
// target too, and keeping blocks within 1 GiB leaves them another GiB of reach.
constexpr std::uintptr_t kSharedBlockReach = 0x40000000u;
constexpr std::size_t kSlotsPerBlock = kHookBlockSize / kHookSlotSize;
static_assert(kSlotsPerBlock == 64, "one bit per slot in a 64-bit mask");

struct Block
{
    std::uintptr_t base;
    std::uint64_t used; // bit i set: slot i is taken
};

SRWLOCK blocksLock = SRWLOCK_INIT;

// Never destroyed: hooks held by statics of other files give their slots back during static destruction.
std::vector<Block>& Blocks()
{
    static auto* blocks = new std::vector<Block>;
    return *blocks;
}

struct AddressRange
{
    std::uintptr_t low, high; // block starts searched: low <= start, start + block size <= high
};

std::uintptr_t AlignDown(std::uintptr_t value, std::uintptr_t alignment)
{
    return value & ~(alignment - 1);
}
std::uintptr_t AlignUp(std::uintptr_t value, std::uintptr_t alignment)
{
    return AlignDown(value + alignment - 1, alignment);
}

std::uintptr_t Distance(std::uintptr_t a, std::uintptr_t b)
{
    return a > b ? a - b : b - a;
}

// Farthest byte of a block from the target.
std::uintptr_t BlockDistance(std::uintptr_t base, std::uintptr_t target)
{
    const std::uintptr_t toStart = Distance(base, target);
    const std::uintptr_t toEnd = Distance(base + kHookBlockSize - 1, target);
    return toStart > toEnd ? toStart : toEnd;
}

std::uintptr_t Granularity()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

AddressRange NearRange(std::uintptr_t target)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const auto lowest = reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress);
    const auto highest = reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
    AddressRange range;
    range.low = target > lowest + kNewBlockReach ? target - kNewBlockReach : lowest;
    range.high = target < highest - kNewBlockReach ? target + kNewBlockReach : highest;
    return range;
}

// Highest granule-aligned start at or below `from` where a whole block of free address space begins.
std::uintptr_t FindFreeBelow(std::uintptr_t from, const AddressRange& range, std::uintptr_t granularity)
{
    std::uintptr_t start = AlignDown(from, granularity);
    while (start >= range.low && start != 0)
    {
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(reinterpret_cast<void*>(start), &info, sizeof(info))) return 0;
        const auto regionBase = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        if (info.State == MEM_FREE && start + kHookBlockSize <= regionBase + info.RegionSize) return start;
        // Skip a whole allocation at once; a free run too short for a block steps one granule down.
        std::uintptr_t next = regionBase;
        if (info.State != MEM_FREE && info.AllocationBase)
            next = reinterpret_cast<std::uintptr_t>(info.AllocationBase);
        next = AlignDown(next < start ? next : start, granularity);
        if (next < granularity) return 0;
        start = next - granularity;
    }
    return 0;
}

// Lowest granule-aligned start at or above `from` where a whole block of free address space begins.
std::uintptr_t FindFreeAbove(std::uintptr_t from, const AddressRange& range, std::uintptr_t granularity)
{
    std::uintptr_t start = AlignUp(from, granularity);
    while (start >= from && start + kHookBlockSize <= range.high)
    {
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(reinterpret_cast<void*>(start), &info, sizeof(info))) return 0;
        const auto regionEnd = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (info.State == MEM_FREE && start + kHookBlockSize <= regionEnd) return start;
        const std::uintptr_t next = AlignUp(regionEnd, granularity);
        if (next <= start) // wrapped past the top of the address space
            return 0;
        start = next;
    }
    return 0;
}

std::uintptr_t CommitBlockAt(std::uintptr_t start)
{
    return reinterpret_cast<std::uintptr_t>(VirtualAlloc(reinterpret_cast<void*>(start), kHookBlockSize,
                                                         MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
}

// Tries the nearest free candidate on either side first; one taken by another thread in the meantime just
// moves that side's search on.
std::uintptr_t AllocateBlockNear(std::uintptr_t target)
{
    const std::uintptr_t granularity = Granularity();
    const AddressRange range = NearRange(target);
    std::uintptr_t below = FindFreeBelow(target, range, granularity);
    std::uintptr_t above = FindFreeAbove(target, range, granularity);
    while (below || above)
    {
        const bool tryBelow = below && (!above || Distance(below, target) <= Distance(above, target));
        const std::uintptr_t candidate = tryBelow ? below : above;
        if (const std::uintptr_t block = CommitBlockAt(candidate)) return block;
        if (tryBelow)
            below = candidate >= granularity ? FindFreeBelow(candidate - granularity, range, granularity) : 0;
        else
            above = FindFreeAbove(candidate + granularity, range, granularity);
    }
    return 0;
}

int FreeSlotIndex(const Block& block)
{
    for (std::size_t i = 0; i < kSlotsPerBlock; ++i)
        if (!(block.used & (std::uint64_t{1} << i))) return static_cast<int>(i);
    return -1;
}

std::uint8_t* TakeSlot(Block& block)
{
    const int index = FreeSlotIndex(block);
    block.used |= std::uint64_t{1} << index;
    return reinterpret_cast<std::uint8_t*>(block.base + static_cast<std::uintptr_t>(index) * kHookSlotSize);
}

// A shared block with a free slot; any block at all when `maxDistance` is 0.
Block* FindSharedBlock(std::uintptr_t target, std::uintptr_t maxDistance)
{
    for (Block& block : Blocks())
        if (FreeSlotIndex(block) >= 0 && (!maxDistance || BlockDistance(block.base, target) <= maxDistance))
            return &block;
    return nullptr;
}

Block* AddBlock(std::uintptr_t base)
{
    Blocks().push_back(Block{base, 0});
    return &Blocks().back();
}

} // namespace

std::uint8_t* AllocateHookSlot(std::uintptr_t target)
{
    ExclusiveLock lock(blocksLock);
    if (Block* shared = FindSharedBlock(target, kSharedBlockReach)) return TakeSlot(*shared);
    if (const std::uintptr_t base = AllocateBlockNear(target)) return TakeSlot(*AddBlock(base));
    // Nothing near: the installer then writes an absolute jump, which reaches any slot.
    if (Block* anywhere = FindSharedBlock(target, 0)) return TakeSlot(*anywhere);
    if (void* base = VirtualAlloc(nullptr, kHookBlockSize, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE))
        return TakeSlot(*AddBlock(reinterpret_cast<std::uintptr_t>(base)));
    return nullptr;
}

void FreeHookSlot(std::uint8_t* slot)
{
    ExclusiveLock lock(blocksLock);
    const auto address = reinterpret_cast<std::uintptr_t>(slot);
    std::vector<Block>& blocks = Blocks();
    for (auto block = blocks.begin(); block != blocks.end(); ++block)
    {
        if (address < block->base || address >= block->base + kHookBlockSize) continue;
        block->used &= ~(std::uint64_t{1} << ((address - block->base) / kHookSlotSize));
        if (!block->used)
        {
            VirtualFree(reinterpret_cast<void*>(block->base), 0, MEM_RELEASE);
            blocks.erase(block);
        }
        return;
    }
}

std::size_t HookSlotsInUse()
{
    ExclusiveLock lock(blocksLock);
    std::size_t count = 0;
    for (const Block& block : Blocks())
        for (std::size_t i = 0; i < kSlotsPerBlock; ++i)
            count += (block.used >> i) & 1;
    return count;
}

bool IsRel32Reachable(std::uintptr_t from, std::uintptr_t to)
{
    const auto displacement = static_cast<std::int64_t>(to - from);
    return displacement >= INT32_MIN && displacement <= INT32_MAX;
}
