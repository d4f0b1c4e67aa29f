// The processor state beyond the HookContext that a hook keeps for the game: the upper halves of the ymm
// registers, MXCSR and the x87 control word and stack, whatever the callback's code does to them.
#include "memory/hook/mid_hook.hpp"
#include "memory/hook/stub.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Fills known register contents, runs an assembly probe with a hook in its middle, and compares
// what the probe wrote out afterwards. The fixture's SetUp loads the state_in variables,
// state_probe moves them through the processor to the state_out ones, and ExpectGameStateBack
// compares the two. The callbacks disturb that state on purpose, so a match shows that the hook
// restored it. The last two tests run no probe: they check the described save areas and the size
// of the emitted stubs.
extern "C"
{
    void state_probe();
    extern std::uint8_t state_probe_hook[];
    extern std::uint8_t state_in_ymm[16 * 32];
    extern std::uint8_t state_out_ymm[16 * 32];
    extern std::uint32_t state_in_mxcsr, state_out_mxcsr;
    extern std::uint16_t state_in_x87cw, state_out_x87cw;
    extern double state_in_x87, state_out_x87;
    void avx_callback_body();
    void control_callback_body();
}

namespace
{
// Differs from the usual default 0x1F80 in its rounding bits, so a hook that put back the default
// instead of the saved value would be noticed.
constexpr std::uint32_t kGameMxcsr = 0x7F80; // all exceptions masked, round toward zero
constexpr std::uint16_t kGameX87Cw = 0x067F; // round down, double precision
constexpr double kGameX87Value = 1.25;

void AvxCallback(HookContext&)
{
    avx_callback_body();
}

void ControlCallback(HookContext&)
{
    control_callback_body();
}

void AvxAndControlCallback(HookContext& ctx)
{
    avx_callback_body();
    control_callback_body();
    ctx.xmm3.u32[0] = 0x12345678; // a change of a low half reaches the game, its upper half stays
}

std::uint8_t YmmByteIn(int ymm, int byte)
{
    // Registers differ by 17 and neighbouring bytes by 3, so at one byte position all 16 registers
    // hold different values, even after the cast wraps at 256. Example: ymm3 byte 16 is 51 + 48 +
    // 1 = 100.
    return static_cast<std::uint8_t>(0x11 * ymm + 3 * byte + 1);
}

class ExtendedStateTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the probe's ymm instructions
        // are not reached on a machine that would fault on them.
        if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "no AVX, or the system has not enabled it";
        for (int ymm = 0; ymm < 16; ++ymm)
            for (int byte = 0; byte < 32; ++byte)
                state_in_ymm[32 * ymm + byte] = YmmByteIn(ymm, byte);
        state_in_mxcsr = kGameMxcsr;
        state_in_x87cw = kGameX87Cw;
        state_in_x87 = kGameX87Value;
        std::memset(state_out_ymm, 0, sizeof(state_out_ymm));
    }

    // A changedXmm3 of 0 or more leaves out bytes 0 to 3 of ymm3, the dword a callback rewrote;
    // the other 28 bytes are still compared. The default -1 compares everything.
    void ExpectGameStateBack(int changedXmm3 = -1)
    {
        for (int ymm = 0; ymm < 16; ++ymm)
            for (int byte = 0; byte < 32; ++byte)
            {
                if (ymm == 3 && byte < 4 && changedXmm3 >= 0) continue;
                EXPECT_EQ(state_out_ymm[32 * ymm + byte], YmmByteIn(ymm, byte))
                    << "ymm" << ymm << " byte " << byte << (byte >= 16 ? " (upper half)" : "");
            }
        // The mask drops the low six bits, the sticky exception flags, which ordinary arithmetic
        // may set. The exception masks and the rounding mode remain.
        EXPECT_EQ(state_out_mxcsr & 0xFFC0, kGameMxcsr) << "MXCSR control bits";
        EXPECT_EQ(state_out_x87cw, kGameX87Cw) << "x87 control word";
        EXPECT_EQ(state_out_x87, kGameX87Value) << "the game's x87 stack";
    }
};
} // namespace

// The baseline for the hooked tests: if this fails, the probe itself loses state and their
// failures say nothing about the hook.
TEST_F(ExtendedStateTest, ProbeWithoutHookKeepsItsState)
{
    state_probe();
    ExpectGameStateBack();
}

TEST_F(ExtendedStateTest, GameStateSurvivesCallbacksThatChangeIt)
{
    struct Case
    {
        const char* what;
        MidHookCallback callback;
    };
    const Case cases[] = {
        {"AVX code ending in vzeroupper", AvxCallback},
        {"MXCSR, x87 control word and stack changed", ControlCallback},
        {"both", AvxAndControlCallback},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MidFunctionHook hook = CreateMidFunctionHook(state_probe_hook, c.callback);
        ASSERT_TRUE(hook);
        state_probe();
        // Just the combined callback writes xmm3, so the other two cases must get that register
        // back whole.
        ExpectGameStateBack(c.callback == AvxAndControlCallback ? 3 : -1);
    }
}

TEST_F(ExtendedStateTest, ChangedLowHalfKeepsItsUpperHalf)
{
    MidFunctionHook hook = CreateMidFunctionHook(state_probe_hook, AvxAndControlCallback);
    ASSERT_TRUE(hook);
    state_probe();
    std::uint32_t low = 0;
    std::memcpy(&low, state_out_ymm + 3 * 32, 4);
    EXPECT_EQ(low, 0x12345678u);
    ExpectGameStateBack(3);
}

TEST(ExtendedStateForms, EveryFormTheProcessorHasIsDescribed)
{
    const ExtendedState& state = HookExtendedState();
    EXPECT_GE(state.size, 512u);
    // The mask checked below selects XSAVE components, and the FXSAVE form does not use one.
    if (state.form == ExtendedStateForm::Fxsave) return;
    EXPECT_EQ(state.mask & 3u, 3u) << "x87 and SSE are always saved";
    const ExtendedState standard = DescribeExtendedState(ExtendedStateForm::Xsave);
    EXPECT_GE(standard.size, state.size) << "the compacted layout is never larger";
}

TEST(ExtendedStateForms, StubFitsItsPlaceInEveryForm)
{
    struct Form
    {
        const char* name;
        ExtendedStateForm form;
    };
    const Form forms[] = {{"fxsave", ExtendedStateForm::Fxsave},
                          {"xsave", ExtendedStateForm::Xsave},
                          {"xsavec", ExtendedStateForm::Xsavec},
                          {"MXCSR only (the light stub)", ExtendedStateForm::Mxcsr}};
    for (const Form& f : forms)
    {
        ExtendedState state = HookExtendedState();
        state.form = f.form;
        state.size = 16 * 1024; // an area as large as AMX-era state would need: probes for four pages
        state.pages = 4;
        // Twice the limit, so that a stub somewhat too long still fits and fails the size check
        // instead of overrunning the array. The bytes are measured and not run, so forms this
        // processor lacks can be emitted too.
        std::uint8_t out[2 * kMaxStubSize];
        const std::size_t size = EmitHookStub(
            out, [](HookContext&) {}, 0, 0, state);
        std::printf("stub for %s with 4 probes: %zu bytes\n", f.name, size);
        EXPECT_LE(size, kMaxStubSize) << f.name;
    }
}
