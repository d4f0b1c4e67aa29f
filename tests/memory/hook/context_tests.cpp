// What a callback sees of the thread's registers, and what its changes do once the thread goes on.
#include "hook_test_support.hpp"

#include <gtest/gtest.h>

namespace
{
// Pairs a slot of the probe's register arrays with the HookContext member for the same register.
// The pointer to member lets one loop compare or change all listed registers, with the name kept
// for failure messages.
struct GprField
{
    const char* name;
    int number; // index in the probe tables
    std::uintptr_t HookContext::*field;
};

// Every general register but rsp, which the probe cannot choose.
const GprField kGprs[] = {
    {"rax", 0, &HookContext::rax},  {"rcx", 1, &HookContext::rcx},  {"rdx", 2, &HookContext::rdx},
    {"rbx", 3, &HookContext::rbx},  {"rbp", 5, &HookContext::rbp},  {"rsi", 6, &HookContext::rsi},
    {"rdi", 7, &HookContext::rdi},  {"r8", 8, &HookContext::r8},    {"r9", 9, &HookContext::r9},
    {"r10", 10, &HookContext::r10}, {"r11", 11, &HookContext::r11}, {"r12", 12, &HookContext::r12},
    {"r13", 13, &HookContext::r13}, {"r14", 14, &HookContext::r14}, {"r15", 15, &HookContext::r15},
};
// The slot left out of kGprs. Its output is compared with probe_rsp, the stack pointer the probe
// itself noted, and not with a GprIn pattern.
constexpr int kRsp = 4;

// Flag comparisons go through this mask, because the other bits of rflags, such as the interrupt
// flag, are not the probe's to choose.
constexpr std::uint64_t kArithmeticFlags = 0x0CD5; // CF PF AF ZF SF DF OF
constexpr std::uint64_t kFlagsIn = 0x0CD7;         // all of them set, and the always-one bit 1
constexpr std::uint64_t kFlagsChanged = 0x0081;    // CF and SF only: ZF, DF and the rest cleared

// Callers index the result from 0 to 15, so the sixteen xmm members of HookContext must lie one
// after another in number order.
HookXmm* ContextXmm(HookContext& ctx)
{
    return &ctx.xmm0;
}

// The multiplication puts the number into each 16-bit group: GprIn(3) is 0xF0E3D0C300030003. Two
// swapped registers or a lost upper half therefore show up as a mismatch.
std::uint64_t GprIn(int number)
{
    return 0xF0E0D0C000000000ull + static_cast<std::uint64_t>(number) * 0x0001000100010001ull;
}
// The complement differs from the input in each bit, so a register restored only in part cannot
// pass: GprChanged(3) is 0x0F1C2F3CFFFCFFFC.
std::uint64_t GprChanged(int number)
{
    return ~GprIn(number);
}
// Gives each of the 64 lanes its own value, so a mixed-up register or lane is caught: xmm5 lane 2
// holds 0x40000502.
std::uint32_t XmmLaneIn(int xmm, int lane)
{
    return 0x40000000u + static_cast<std::uint32_t>(xmm * 0x100 + lane);
}
// Small whole numbers are exact in a float, so the tests may compare with EXPECT_EQ: xmm5 becomes
// 105.0.
float XmmLowChanged(int xmm)
{
    return 100.0f + static_cast<float>(xmm);
}

// The callbacks leave their findings in these globals, and the test body reads them after the
// probe has returned on the same thread.
HookContext seen;
bool seenAlignedStack = false;
bool seenDirectionFlagClear = false;

void RecordWhatTheStackLooksLike()
{
    alignas(16) volatile std::uint8_t local[16] = {};
    seenAlignedStack = (reinterpret_cast<std::uintptr_t>(local) & 15) == 0;
    // 0x400 is DF. It has to be read inside the callback, since the probe enters with DF set and
    // expects it set again afterwards.
    seenDirectionFlagClear = !(__builtin_ia32_readeflags_u64() & 0x400);
}

void Record(HookContext& ctx)
{
    seen = ctx;
    RecordWhatTheStackLooksLike();
}

void RecordAndChange(HookContext& ctx)
{
    // Comes before the changes, so `seen` keeps the values the thread arrived with.
    Record(ctx);
    for (const GprField& gpr : kGprs)
        ctx.*gpr.field = GprChanged(gpr.number);
    // Writes lane 0 alone, which lets the test check that lanes 1 to 3 come through untouched.
    for (int xmm = 0; xmm < 16; ++xmm)
        ContextXmm(ctx)[xmm].f32[0] = XmmLowChanged(xmm);
    // Replaces the seven arithmetic flags and leaves the remaining bits of rflags as they came.
    ctx.rflags = (ctx.rflags & ~kArithmeticFlags) | kFlagsChanged;
    ctx.rsp = 0x1000; // ignored
}

void ResumeAfterTheAdds(HookContext& ctx)
{
    RecordWhatTheStackLooksLike();
    ctx.rax += 10;
    ctx.resumeAddress = reinterpret_cast<std::uintptr_t>(resume_probe_skip);
}

class HookContextTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        for (int number = 0; number < 16; ++number)
            probe_in_gpr[number] = GprIn(number);
        for (int xmm = 0; xmm < 16; ++xmm)
            for (int lane = 0; lane < 4; ++lane)
                probe_in_xmm[xmm].u32[lane] = XmmLaneIn(xmm, lane);
        probe_in_flags = kFlagsIn;
        // Without this reset, a callback that never ran could pass on what an earlier test
        // recorded.
        seen = HookContext{};
        seenAlignedStack = seenDirectionFlagClear = false;
    }
};
} // namespace

// The baseline for the tests below: if the probe lost a register by itself, their results would
// say nothing about the hook.
TEST_F(HookContextTest, ProbeWithoutHookKeepsEveryRegister)
{
    context_probe();
    for (const GprField& gpr : kGprs)
        EXPECT_EQ(probe_out_gpr[gpr.number], GprIn(gpr.number)) << gpr.name;
    EXPECT_EQ(probe_out_flags & kArithmeticFlags, kFlagsIn & kArithmeticFlags);
}

TEST_F(HookContextTest, CallbackSeesTheRegistersOfTheHookPoint)
{
    MidFunctionHook hook = CreateMidFunctionHook(context_probe_hook, Record);
    ASSERT_TRUE(hook);
    context_probe();
    for (const GprField& gpr : kGprs)
        EXPECT_EQ(seen.*gpr.field, GprIn(gpr.number)) << gpr.name;
    for (int xmm = 0; xmm < 16; ++xmm)
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_EQ(ContextXmm(seen)[xmm].u32[lane], XmmLaneIn(xmm, lane))
                << "xmm" << xmm << " lane " << lane;
    EXPECT_EQ(seen.rflags & kArithmeticFlags, kFlagsIn & kArithmeticFlags);
    EXPECT_EQ(seen.rsp, probe_rsp);
    EXPECT_LT(seen.stubStackPointer, seen.rsp) << "the record lies on the thread's stack, below its rsp";
    EXPECT_NE(seen.resumeAddress, 0u);
    // The hook point now holds the jump to the stub, so going on there would enter the hook again.
    EXPECT_NE(seen.resumeAddress, reinterpret_cast<std::uintptr_t>(context_probe_hook));
    EXPECT_TRUE(seenAlignedStack);
    EXPECT_TRUE(seenDirectionFlagClear) << "the ABI's DF = 0 inside the callback";
}

TEST_F(HookContextTest, UnchangedContextGivesEveryRegisterBack)
{
    MidFunctionHook hook = CreateMidFunctionHook(context_probe_hook, Record);
    ASSERT_TRUE(hook);
    context_probe();
    for (const GprField& gpr : kGprs)
        EXPECT_EQ(probe_out_gpr[gpr.number], GprIn(gpr.number)) << gpr.name;
    EXPECT_EQ(probe_out_gpr[kRsp], probe_rsp);
    for (int xmm = 0; xmm < 16; ++xmm)
        for (int lane = 0; lane < 4; ++lane)
            EXPECT_EQ(probe_out_xmm[xmm].u32[lane], XmmLaneIn(xmm, lane)) << "xmm" << xmm << " lane " << lane;
    EXPECT_EQ(probe_out_flags & kArithmeticFlags, kFlagsIn & kArithmeticFlags)
        << "DF set again after the stub";
}

TEST_F(HookContextTest, ChangesTakeEffectAndOtherLanesKeepTheirValues)
{
    MidFunctionHook hook = CreateMidFunctionHook(context_probe_hook, RecordAndChange);
    ASSERT_TRUE(hook);
    context_probe();
    for (const GprField& gpr : kGprs)
        EXPECT_EQ(probe_out_gpr[gpr.number], GprChanged(gpr.number)) << gpr.name;
    EXPECT_EQ(probe_out_gpr[kRsp], probe_rsp) << "a change of rsp is ignored";
    for (int xmm = 0; xmm < 16; ++xmm)
    {
        EXPECT_EQ(probe_out_xmm[xmm].f32[0], XmmLowChanged(xmm)) << "xmm" << xmm;
        for (int lane = 1; lane < 4; ++lane)
            EXPECT_EQ(probe_out_xmm[xmm].u32[lane], XmmLaneIn(xmm, lane)) << "xmm" << xmm << " lane " << lane;
    }
    // Compares all seven flags, so those the callback cleared, DF among them, must come back as
    // zero.
    EXPECT_EQ(probe_out_flags & kArithmeticFlags, kFlagsChanged);
}

TEST_F(HookContextTest, ResumeAddressDecidesWhereTheThreadGoesOn)
{
    ASSERT_EQ(resume_probe(), 7u);
    MidFunctionHook hook = CreateMidFunctionHook(resume_probe_hook, ResumeAfterTheAdds);
    ASSERT_TRUE(hook);
    EXPECT_EQ(resume_probe(), 14u) << "0 + 10 from the callback + 4; the displaced adds of 1 and 2 skipped";
    EXPECT_TRUE(seenAlignedStack) << "rsp at this hook point is 8 modulo 16";
}
