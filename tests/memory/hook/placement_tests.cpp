// Where stubs and trampolines go: near the hooked code when possible, anywhere (with an absolute jump at
// the site) when every address within reach is taken.
#include "hook_test_support.hpp"

#include "memory/hook/near_alloc.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace
{
// Windows places reservations on 64 KiB boundaries, so near space is searched, reserved and
// compared in this unit.
constexpr std::uintptr_t kGranule = 64 * 1024;
// A rel32 jump has a signed 32-bit displacement, so it reaches just under this far forward and
// this far back.
constexpr std::uintptr_t kTwoGiB = 0x80000000u;

std::uintptr_t Address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}
std::uintptr_t Distance(std::uintptr_t a, std::uintptr_t b)
{
    return a > b ? a - b : b - a;
}
// 0x12345 becomes 0x20000, while 0x20000 stays as it is. The mask works because the granule is a
// power of two.
std::uintptr_t AlignUp(std::uintptr_t value)
{
    return (value + kGranule - 1) & ~(kGranule - 1);
}
std::uintptr_t AlignDown(std::uintptr_t value)
{
    return value & ~(kGranule - 1);
}

// Asks about the address without reading the memory there, so it also works on a slot already
// freed. If the query fails, the zeroed State matches neither MEM_COMMIT nor MEM_FREE.
MEMORY_BASIC_INFORMATION Query(const void* p)
{
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(p, &info, sizeof(info));
    return info;
}

// Executable memory high in the address space, far from the test program and its heaps.
class HighCode
{
  public:
    explicit HighCode(std::size_t size = kGranule) : size_(size)
    {
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_EXECUTE_READWRITE));
    }
    ~HighCode() { VirtualFree(base_, 0, MEM_RELEASE); }
    // A copy would release the same block a second time in its destructor.
    HighCode(const HighCode&) = delete;
    HighCode& operator=(const HighCode&) = delete;
    std::uint8_t* Base() const { return base_; }

  private:
    std::size_t size_;
    std::uint8_t* base_;
};

// Reserves every free granule within `radius` of `center`, so that nothing near can be allocated.
class ReservedSurroundings
{
  public:
    ReservedSurroundings(std::uintptr_t center, std::uintptr_t radius)
    {
        // Keeps the subtraction from wrapping for a low center, and starts above address 0,
        // because VirtualAlloc takes a null address to mean anywhere.
        const std::uintptr_t low = center > radius + kGranule ? center - radius : kGranule;
        const std::uintptr_t high = center + radius;
        for (std::uintptr_t at = low; at < high;)
        {
            MEMORY_BASIC_INFORMATION info;
            // The query fails beyond the user address space, which ends the walk before `high`.
            if (!VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof(info))) break;
            const std::uintptr_t end = Address(info.BaseAddress) + info.RegionSize;
            // New reservations start on a granule, so partial granules at the edges are left out:
            // free space from 0x13000 to 0x45000 is reserved from 0x20000 to 0x40000.
            if (info.State == MEM_FREE)
                Reserve(AlignUp(Address(info.BaseAddress)), AlignDown(end < high ? end : high));
            at = end;
        }
    }
    ~ReservedSurroundings()
    {
        for (void* reserved : reservations_)
            VirtualFree(reserved, 0, MEM_RELEASE);
    }
    ReservedSurroundings(const ReservedSurroundings&) = delete;
    ReservedSurroundings& operator=(const ReservedSurroundings&) = delete;

  private:
    // Wine reports some spans as free that cannot be reserved whole (host mappings lie inside them):
    // halve a refused span until single granules.
    void Reserve(std::uintptr_t start, std::uintptr_t stop)
    {
        // A free span without a whole granule crosses over when aligned: 0x21000 to 0x2F000 gives
        // start 0x30000 and stop 0x20000.
        if (stop <= start) return;
        // Reserving without committing takes address space but no memory, so spans of gigabytes
        // are affordable.
        if (void* reserved =
                VirtualAlloc(reinterpret_cast<void*>(start), stop - start, MEM_RESERVE, PAGE_NOACCESS))
        {
            reservations_.push_back(reserved);
            return;
        }
        if (stop - start == kGranule) return;
        // The span has at least two granules here, so the middle lies strictly inside and the
        // recursion ends: 0x10000 to 0x40000 splits at 0x20000.
        const std::uintptr_t middle = AlignDown(start + (stop - start) / 2);
        Reserve(start, middle);
        Reserve(middle, stop);
    }

    std::vector<void*> reservations_;
};
} // namespace

TEST(NearMemory, SlotLiesWithinJumpReachOfTheTarget)
{
    const std::uintptr_t target = Address(far_function);
    std::uint8_t* slot = AllocateHookSlot(target);
    ASSERT_NE(slot, nullptr);
    // A rel32 jump is 5 bytes long and counts from its end, hence target + 5. Checking both ends
    // of the slot covers a jump to any place in it.
    EXPECT_TRUE(IsRel32Reachable(target + 5, Address(slot)));
    EXPECT_TRUE(IsRel32Reachable(target + 5, Address(slot) + kHookSlotSize));
    const MEMORY_BASIC_INFORMATION info = Query(slot);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
    FreeHookSlot(slot);
}

TEST(NearMemory, HooksNearEachOtherShareABlockThatGoesWithItsLastSlot)
{
    HighCode code;
    const std::uintptr_t target = Address(code.Base());
    std::uint8_t* first = AllocateHookSlot(target);
    std::uint8_t* second = AllocateHookSlot(target);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Both slots in one 64 KiB granule is how the test sees that they share a block.
    EXPECT_EQ(AlignDown(Address(first)), AlignDown(Address(second)));
    EXPECT_GE(Distance(Address(first), Address(second)), kHookSlotSize);
    FreeHookSlot(first);
    EXPECT_EQ(Query(second).State, static_cast<DWORD>(MEM_COMMIT)) << "still holds the second slot";
    FreeHookSlot(second);
    // Holds only if the second slot was the block's last, so no other live slot may lie in it.
    EXPECT_EQ(Query(second).State, static_cast<DWORD>(MEM_FREE));
}

TEST(NearMemory, SearchSkipsAnAllocationAroundTheTarget)
{
    constexpr std::size_t kLarge = 256 * 1024 * 1024;
    HighCode large(kLarge);
    ASSERT_NE(large.Base(), nullptr);
    // The target sits in the middle, so the nearest free address is at least 128 MiB away, well
    // within the 2 GiB reach.
    const std::uintptr_t target = Address(large.Base()) + kLarge / 2;
    std::uint8_t* slot = AllocateHookSlot(target);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(Address(slot) < Address(large.Base()) || Address(slot) >= Address(large.Base()) + kLarge);
    EXPECT_LT(Distance(Address(slot), target), kTwoGiB);
    FreeHookSlot(slot);
}

TEST(NearMemory, FarSlotWhenEverythingNearIsTaken)
{
    HighCode code;
    const std::uintptr_t target = Address(code.Base());
    // The 64 extra granules, 4 MiB, push the border past the reach of a rel32 jump, so a slot just
    // outside the reserved range is still too far.
    ReservedSurroundings taken(target, kTwoGiB + 64 * kGranule);
    std::uint8_t* slot = AllocateHookSlot(target);
    ASSERT_NE(slot, nullptr);
    EXPECT_FALSE(IsRel32Reachable(target + 5, Address(slot)));
    FreeHookSlot(slot);
}

TEST(FarHook, AbsoluteJumpWhenNoMemoryIsNear)
{
    HighCode code;
    const std::size_t size = static_cast<std::size_t>(far_function_end - far_function);
    std::memcpy(code.Base(), far_function, size);
    FlushInstructionCache(GetCurrentProcess(), code.Base(), size);
    auto function = reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t)>(code.Base());
    // Proves that the copied code works at its new address before it is hooked, so a later wrong
    // result points to the hook.
    ASSERT_EQ(function(4, 6), 37u);
    // The absolute jump takes 14 bytes, 6 for the instruction and 8 for the address it reads, so
    // 16 bytes show whether the site is fully restored.
    const std::vector<std::uint8_t> original = BytesAt(code.Base(), 16);
    {
        // Declared before the hook and therefore destroyed after it: the surroundings stay taken
        // for the hook's whole life. Leaving the scope removes the hook, which the checks below
        // rely on.
        ReservedSurroundings taken(Address(code.Base()), kTwoGiB + 64 * kGranule);
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(code.Base(), CountPass, &failure);
        ASSERT_TRUE(hook) << DescribeHookError(failure.error);
        const std::vector<std::uint8_t> jmpRip = {0xFF, 0x25, 0, 0, 0, 0}; // jmp qword [rip+0]
        EXPECT_EQ(BytesAt(code.Base(), 6), jmpRip);
        hookPasses = 0;
        EXPECT_EQ(function(4, 6), 37u);
        EXPECT_EQ(hookPasses.load(), 1);
    }
    EXPECT_EQ(BytesAt(code.Base(), 16), original);
    EXPECT_EQ(function(4, 6), 37u);
}
