// The frame-rate callbacks on a register record, without the game: which registers and flags they change
// for each setting, option value and game value, and that they leave everything else alone.
#include "core/settings.hpp"
#include "fixes/framerate.hpp"

#include "common/filled_context.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace
{
// Bit 6 of rflags, the zero flag; jne jumps when it is clear.
constexpr std::uintptr_t kZF = 0x40;

void ExpectSame(const HookContext& actual, const HookContext& expected)
{
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(HookContext)), 0);
}

// Saves and restores the globals the callbacks read.
class FramerateCallbacks : public ::testing::Test
{
  protected:
    // googletest builds a new fixture object for each test, so the members below took their copies
    // before the body ran. Putting the pointer back matters because the tests aim it at their own
    // local variables, which are gone once the body ends.
    void TearDown() override
    {
        bFrameskip = savedFrameskip;
        iTargetFPS = savedTargetFPS;
        pDynamicFPSSetting.store(savedSetting);
    }
    // Stores only the address, so the value behind it must stay alive until the callback has run.
    // nullptr stands for an option not found yet.
    void SetOption(const std::int32_t* option) { pDynamicFPSSetting.store(option); }

  private:
    bool savedFrameskip = bFrameskip;
    int savedTargetFPS = iTargetFPS;
    const std::int32_t* savedSetting = pDynamicFPSSetting.load();
};

struct FrameskipCase
{
    bool frameskip;
    // False hands the callback a null pointer, and `option` is then ignored.
    bool optionKnown;
    std::int32_t option;
    std::uintptr_t flagsBefore;
    std::uintptr_t flagsAfter;
    const char* why;
};

// Clearing needs three things at once: frameskip off, a known option, and an option value of
// exactly 1. It removes just bit 0x40, so 0x246 becomes 0x206 and 0x202 stays as it is.
TEST_F(FramerateCallbacks, FrameskipClearsOnlyZeroFlagWhenOffAndOptionOn)
{
    const FrameskipCase cases[] = {
        {false, true, 1, 0x246, 0x206, "ZF set: cleared, so the jne jumps"},
        {false, true, 1, 0x202, 0x202, "ZF already clear"},
        {false, true, 1, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFBFull, "every other bit kept"},
        {false, true, 0, 0x246, 0x246, "option off"},
        {false, true, 2, 0x246, 0x246, "only 1 means on"},
        {false, true, -1, 0x246, 0x246, "only 1 means on"},
        {false, false, 0, 0x246, 0x246, "option not found yet"},
        {true, true, 1, 0x246, 0x246, "frameskip wanted: the game decides"},
        {true, true, 0, 0x202, 0x202, "frameskip wanted: the game decides"},
    };
    for (const FrameskipCase& c : cases)
    {
        bFrameskip = c.frameskip;
        const std::int32_t option = c.option;
        SetOption(c.optionKnown ? &option : nullptr);
        HookContext ctx = FilledContext();
        ctx.rflags = c.flagsBefore;
        HookContext expected = ctx;
        expected.rflags = c.flagsAfter;
        FrameskipCallback(ctx);
        SCOPED_TRACE(c.why);
        ExpectSame(ctx, expected);
    }
}

TEST_F(FramerateCallbacks, FrameskipFollowsTheOptionAtEveryPass)
{
    bFrameskip = false;
    std::int32_t option = 0;
    SetOption(&option);
    HookContext ctx = FilledContext();
    // ZF is the single bit set, so clearing it leaves 0. The pointer is set once and the value
    // behind it changes from 0 to 1, so the callback has to read through the pointer on each call.
    ctx.rflags = kZF;
    FrameskipCallback(ctx);
    EXPECT_EQ(ctx.rflags, kZF);
    option = 1;
    FrameskipCallback(ctx);
    EXPECT_EQ(ctx.rflags, 0u);
}

struct TargetCase
{
    int targetFPS;
    float frameTime;
    std::int32_t expected;
    const char* why;
};

// With a setting of 0 the target is 1000 / frame time, truncated and then held between 30 and 500:
// 16.7 gives 59.88, so 59. A quotient that is NaN, infinite or too large for 32 bits converts to
// the most negative integer, and the lower bound lifts that to 30, which is why 1e-7 gives 30 and
// not 500. The settings 10, 144 and 500 pass through without these bounds.
TEST_F(FramerateCallbacks, TargetFromFrameTimeOrSetting)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const TargetCase cases[] = {
        {0, 16.666666f, 60, "60 FPS"},
        {0, 16.7f, 59, "59.88 truncated, not rounded"},
        {0, 33.3f, 30, "30.03"},
        {0, 33.4f, 30, "29.94 truncated to 29, raised to 30"},
        {0, 40.0f, 30, "25 raised to 30"},
        {0, 10.0f, 100, "100 FPS"},
        {0, 2.0f, 500, "exactly 500"},
        {0, 1.999f, 500, "500.25 truncated to 500"},
        {0, 1.0f, 500, "1000 lowered to 500"},
        {0, 1e-7f, 30, "1e10 does not fit 32 bits: most negative, raised to 30"},
        {0, 0.0f, 30, "+inf"},
        {0, -0.0f, 30, "-inf"},
        {0, -16.666666f, 30, "-60"},
        {0, -1e-7f, 30, "-1e10 does not fit"},
        {0, inf, 30, "1000 / inf = 0"},
        {0, -inf, 30, "-0"},
        {0, nan, 30, "NaN"},
        {144, 16.666666f, 144, "the setting wins"},
        {144, 0.0f, 144, "whatever the frame time"},
        {144, nan, 144, "whatever the frame time"},
        {10, 16.666666f, 10, "no lower bound for the setting"},
        {500, 40.0f, 500, "the setting's own maximum"},
    };
    for (const TargetCase& c : cases)
    {
        iTargetFPS = c.targetFPS;
        // The callback finds the frame time at offset 0x74 of the record that r8 points to, so
        // this array has to outlive the call.
        alignas(16) std::uint8_t frameRecord[0x80] = {};
        std::memcpy(frameRecord + 0x74, &c.frameTime, sizeof(float));
        HookContext ctx = FilledContext();
        ctx.r8 = reinterpret_cast<std::uintptr_t>(frameRecord);
        HookContext expected = ctx;
        // The comparison covers all 64 bits of rax, so for these positive targets the upper half
        // must be zero.
        expected.rax = static_cast<std::uintptr_t>(static_cast<std::int64_t>(c.expected));
        DynamicFPSTargetCallback(ctx);
        SCOPED_TRACE(c.why);
        EXPECT_EQ(static_cast<std::int64_t>(ctx.rax), c.expected) << c.frameTime;
        ExpectSame(ctx, expected);
    }
}

struct MenuInputCase
{
    std::uint64_t rax;
    float expected; // NaN: xmm0 unchanged
    const char* why;
};

// The factor is 60 / rate, rounded to the nearest quarter with halves going away from zero. A rate
// of 45 gives 1.333, or 5.33 quarters, so 5 quarters and 1.25; 480 gives exactly half a quarter,
// so one quarter and 0.25. The rate is the low half of rax read as a signed number, and a rate of
// 0 or below leaves xmm0 alone.
TEST_F(FramerateCallbacks, MenuInputFactorInQuarterSteps)
{
    const float unchanged = std::numeric_limits<float>::quiet_NaN();
    const MenuInputCase cases[] = {
        {60, 1.0f, "60 FPS"},
        {30, 2.0f, "half the rate, twice the step"},
        {45, 1.25f, "5.33 quarters to 5"},
        {90, 0.75f, "2.67 quarters to 3"},
        {120, 0.5f, "2 quarters"},
        {144, 0.5f, "1.67 quarters to 2"},
        {480, 0.25f, "exactly half a quarter: away from zero"},
        {481, 0.0f, "just under half a quarter"},
        {0x7FFFFFFF, 0.0f, "largest rate"},
        {1, 60.0f, "1 FPS"},
        {7, 8.5f, "34.29 quarters to 34"},
        {0xDEADBEEF0000003Cull, 1.0f, "only the low 32 bits are the rate"},
        {0, unchanged, "no rate"},
        {static_cast<std::uint64_t>(-60), unchanged, "negative"},
        {0x0000000080000000ull, unchanged, "negative in the low 32 bits"},
        {0xFFFFFFFF00000000ull, unchanged, "low 32 bits are 0"},
    };
    const std::int32_t on = 1;
    SetOption(&on);
    for (const MenuInputCase& c : cases)
    {
        HookContext ctx = FilledContext();
        ctx.rax = c.rax;
        // No case expects 3.0, so a lane left unwritten cannot pass for a computed factor.
        ctx.xmm0.f32[0] = 3.0f;
        HookContext expected = ctx;
        // NaN compares unequal even to itself, so the marker has to be tested with isnan; without
        // a factor the expected lane keeps 3.0.
        if (!std::isnan(c.expected)) expected.xmm0.f32[0] = c.expected;
        MenuInputCallback(ctx);
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ctx.xmm0.f32[0], expected.xmm0.f32[0]) << c.rax;
        ExpectSame(ctx, expected);
    }
}

// A rate of 60 gets a factor when the option is 1. Here the other values, and then a null pointer,
// have to leave the whole record as it was.
TEST_F(FramerateCallbacks, MenuInputSilentUnlessOptionIsOne)
{
    const std::int32_t values[] = {0, 2, -1};
    for (std::int32_t value : values)
    {
        SetOption(&value);
        HookContext ctx = FilledContext();
        ctx.rax = 60;
        const HookContext expected = ctx;
        MenuInputCallback(ctx);
        ExpectSame(ctx, expected);
    }
    SetOption(nullptr);
    HookContext ctx = FilledContext();
    ctx.rax = 60;
    const HookContext expected = ctx;
    MenuInputCallback(ctx);
    ExpectSame(ctx, expected);
}
} // namespace
