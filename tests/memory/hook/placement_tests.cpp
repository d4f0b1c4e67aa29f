// Where stubs and trampolines go: near the hooked code when possible, anywhere (with an absolute jump at
// the site) when every address within reach is taken.
#include "hook_test_support.hpp"

#include "far_memory.hpp"
#include "memory/hook/near_alloc.hpp"

#include <windows.h>

#include <gtest/gtest.h>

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
