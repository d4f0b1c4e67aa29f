// Every hook-site form hooked: the function still computes its result, the callback runs on each pass, and
// the callbacks that the fixes use change what the game's code goes on with.
#include "hook_test_support.hpp"

#include <gtest/gtest.h>

// Checks hooks from two sides. The first test runs each row of the shared site table with a
// counting callback and demands the same result before, during and after the hook. The others use
// callbacks that write to the HookContext and demand the result those writes should cause. Hooks
// are scoped objects: leaving the scope removes the patch, so no case inherits the hook of the one
// before it.
extern "C"
{
    float site_fov_1(std::int64_t a);
    float site_fov_2(std::int64_t a);
    std::uint64_t site_frameskip(const std::uint32_t* record);
    std::uint64_t site_terrain(std::int64_t a, std::int64_t b);
    std::uint64_t site_movies(std::uint64_t a, std::uint64_t b);
    std::uint64_t site_dynamic_fps(std::uint32_t* record, std::uint64_t value);
    extern std::uint32_t site_value;
    extern std::uint8_t site_fov_1_hook[], site_fov_2_hook[], site_frameskip_hook[], site_terrain_hook[],
        site_terrain_resume[], site_movies_hook[], site_dynamic_fps_hook[];
}

TEST(HookSites, EveryFormStillComputesItsResultWhileHooked)
{
    for (const SiteCase& site : SiteCases())
    {
        SCOPED_TRACE(site.name);
        ASSERT_EQ(site.run(), site.expected) << "unhooked";
        const std::vector<std::uint8_t> original = BytesAt(site.hookPoint);
        {
            HookFailure failure;
            MidFunctionHook hook = CreateMidFunctionHook(site.hookPoint, CountPass, &failure);
            ASSERT_TRUE(hook) << DescribeHookError(failure.error);
            EXPECT_NE(BytesAt(site.hookPoint), original);
            // The counter is shared by all the cases, so it restarts right before the hooked run;
            // otherwise passes from an earlier row would be added to this one.
            hookPasses = 0;
            EXPECT_EQ(site.run(), site.expected) << "hooked";
            EXPECT_EQ(hookPasses.load(), site.passes);
        }
        EXPECT_EQ(BytesAt(site.hookPoint), original) << "the game's bytes come back";
        EXPECT_EQ(site.run(), site.expected) << "after removal";
    }
}

namespace
{
const std::uint32_t kFrameskipOff[4] = {0, 0, 0, 0};
std::uint32_t dynamicFpsRecord[0x104 / 4];

void ForceFovLane(HookContext& ctx)
{
    // Writes just the lowest lane. Called with 7, the first FOV site then returns 1.0 instead of
    // 7.0, and the second, which doubles, returns 2.0 instead of 14.0.
    ctx.xmm4.f32[0] = 1.0f;
}
void ClearZeroFlag(HookContext& ctx)
{
    // 0x40 is bit 6 of rflags, the zero flag, and jne jumps when it is clear. The record with the
    // bit off would give 2; with the flag cleared the jump is taken and gives 1.
    ctx.rflags &= ~std::uintptr_t{0x40};
}
void SetMovieValue(HookContext& ctx)
{
    ctx.rax = 100;
}
void SetFrameRateTarget(HookContext& ctx)
{
    ctx.rax = 144;
}
void SkipTerrainLoads(HookContext& ctx)
{
    ctx.xmm0.f32[0] = 1.6f;
    ctx.rax = Bits(8000.0f);
    // Without this, the displaced loads would run after the callback and overwrite xmm0 and eax,
    // and the result would again be 9 in the high half and 3.0f in the low half.
    ctx.resumeAddress = reinterpret_cast<std::uintptr_t>(site_terrain_resume);
}

struct EffectCase
{
    const char* name;
    std::uint8_t* hookPoint;
    MidHookCallback callback;
    std::uint64_t (*run)();
    std::uint64_t expected;
};

// name, hook point, callback, run, expected result with the hook
const EffectCase kEffects[] = {
    {"FOV 1: the low lane of xmm4 forced before movaps", site_fov_1_hook, ForceFovLane,
     [] { return std::uint64_t{Bits(site_fov_1(7))}; }, Bits(1.0f)},
    {"FOV 2: the low lane of xmm4 forced before mulss", site_fov_2_hook, ForceFovLane,
     [] { return std::uint64_t{Bits(site_fov_2(7))}; }, Bits(2.0f)},
    {"frameskip: ZF cleared makes the displaced jne jump", site_frameskip_hook, ClearZeroFlag,
     [] { return site_frameskip(kFrameskipOff); }, 1},
    {"movies: rax replaced before the store", site_movies_hook, SetMovieValue,
     [] { return site_movies(42, 3); }, 3100},
    {"dynamic FPS: rax replaced before the store", site_dynamic_fps_hook, SetFrameRateTarget,
     [] { return site_dynamic_fps(dynamicFpsRecord, 60); }, 144},
    {"terrain: both loads skipped through resumeAddress", site_terrain_hook, SkipTerrainLoads,
     [] { return site_terrain(9, 3); }, (std::uint64_t{Bits(8000.0f)} << 32) | Bits(1.6f)},
};
} // namespace

TEST(HookSites, CallbacksOfTheFixesChangeWhatTheCodeGoesOnWith)
{
    for (const EffectCase& effect : kEffects)
    {
        SCOPED_TRACE(effect.name);
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(effect.hookPoint, effect.callback, &failure);
        ASSERT_TRUE(hook) << DescribeHookError(failure.error);
        EXPECT_EQ(effect.run(), effect.expected);
    }
}

TEST(HookSites, TerrainResumeSkipsTheDisplacedLoadsThemselves)
{
    MidFunctionHook hook = CreateMidFunctionHook(site_terrain_hook, SkipTerrainLoads);
    ASSERT_TRUE(hook);
    // The terrain row of the table above leaves the same 8000.0f here, so a stale value could pass
    // for a fresh store.
    site_value = 0;
    site_terrain(9, 3);
    EXPECT_EQ(site_value, Bits(8000.0f)) << "the store after the skipped loads saw the callback's eax";
}
