// Hooked code run one instruction at a time (the trap flag, a vectored handler on the thread): a thread
// single-stepped through a hook comes out with the right result, and every ret on its path goes back to
// the address its call pushed, which hardware-enforced stack protection demands. Every site form with both
// stubs, a callback that moves resumeAddress, displaced calls (call rel32 and call [rip+x]), and the
// 14-byte site jump, with a displaced call that reaches its callee through an address word.
#include "far_memory.hpp"
#include "hook_test_support.hpp"
#include "memory/hook/callback_check.hpp"
#include "memory/hook/stub.hpp"
#include "step_tracer.hpp"

#include <gtest/gtest.h>

#include <cstring>

extern "C"
{
    std::uint64_t site_call_rel32(std::uint64_t a, std::uint64_t b);
    std::uint64_t site_call_rip(std::uint64_t a, std::uint64_t b);
    extern std::uint8_t site_call_rel32_hook[], site_call_rip_hook[];
}

namespace
{
void ExpectCleanTrace(const TraceResult& trace, std::uint64_t expected)
{
    ASSERT_TRUE(trace.cameOut) << "still stepping after " << trace.steps << " instructions";
    EXPECT_EQ(trace.value, expected);
    EXPECT_EQ(trace.mismatchedRets, 0)
        << "a ret at " << std::hex << trace.firstMismatch << " to an address no call pushed";
}

// A hooked run traced: the result, the shadow stack and the callback's passes.
void TraceHooked(std::uint8_t* site, MidHookCallback callback, std::uint64_t (*run)(), std::uint64_t expected,
                 long passes)
{
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(site, callback, &failure);
    ASSERT_TRUE(hook) << DescribeHookError(failure.error);
    hookPasses = 0;
    ExpectCleanTrace(TraceRun(run), expected);
    EXPECT_EQ(hookPasses.load(), passes);
}

void ResumeAtSkip(HookContext& ctx)
{
    ctx.resumeAddress = reinterpret_cast<std::uintptr_t>(resume_probe_skip);
}

void ResumeAtSkipThroughACall(HookContext& ctx)
{
    countThrough(ctx);
    ResumeAtSkip(ctx);
}
} // namespace

// The model can fail: a ret to an address that was pushed by hand is one the processor would refuse.
TEST(ShadowStackModel, CatchesAHandMadePushAndRet)
{
    const TraceResult trace = TraceRun(push_ret_function);
    ASSERT_TRUE(trace.cameOut);
    EXPECT_EQ(trace.value, 42u);
    EXPECT_EQ(trace.mismatchedRets, 1);
}

TEST(ShadowStackModel, EverySiteFormWithEitherStub)
{
    for (const StubKind& kind : kStubKinds)
    {
        ASSERT_EQ(CallbackStaysInRecord(kind.callback), kind.light);
        for (const SiteCase& c : SiteCases())
        {
            SCOPED_TRACE(testing::Message() << c.name << ", " << kind.name);
            TraceHooked(c.hookPoint, kind.callback, c.run, c.expected, c.passes);
        }
    }
}

// The stub's other way out: through the thread's own word, to where the callback sent it.
TEST(ShadowStackModel, ACallbackThatMovesResumeAddress)
{
    const MidHookCallback callbacks[] = {ResumeAtSkip, ResumeAtSkipThroughACall};
    for (MidHookCallback callback : callbacks)
    {
        SCOPED_TRACE(CallbackStaysInRecord(callback) ? "light stub" : "full-state stub");
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(resume_probe_hook, callback, &failure);
        ASSERT_TRUE(hook) << DescribeHookError(failure.error);
        ExpectCleanTrace(TraceRun(resume_probe), 4);
    }
}

TEST(ShadowStackModel, DisplacedCalls)
{
    struct Case
    {
        const char* name;
        std::uint8_t* site;
        std::uint64_t (*run)();
    };
    const Case cases[] = {
        {"call rel32", site_call_rel32_hook, [] { return site_call_rel32(20, 2); }},
        {"call [rip+x]", site_call_rip_hook, [] { return site_call_rip(20, 2); }},
    };
    for (const StubKind& kind : kStubKinds)
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", " << kind.name);
            ASSERT_EQ(c.run(), 42u);
            TraceHooked(c.site, kind.callback, c.run, 42, 1);
            EXPECT_EQ(c.run(), 42u) << "and unhooked";
        }
}

namespace
{
// 2a + b, position independent: three register moves, then call rel32 to +0x20 ending at byte 14, which
// the 14-byte site jump displaces. mov rax, rcx (x3); call +0x12; add rax, rdx; ret; ...; add rax, rax; ret
constexpr std::uint8_t kFarCallFunction[] = {0x48, 0x89, 0xC8, 0x48, 0x89, 0xC8, 0x48, 0x89, 0xC8,
                                             0xE8, 0x12, 0x00, 0x00, 0x00, 0x48, 0x01, 0xD0, 0xC3,
                                             0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                             0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x48, 0x01, 0xC0, 0xC3};
using FarFunction = std::uint64_t (*)(std::uint64_t, std::uint64_t);
FarFunction farFunction = nullptr;
} // namespace

// No memory within reach: the site gets the 14-byte jump, and the trampoline, far from the callee, calls it
// through an address word.
TEST(ShadowStackModel, FarSiteJumpAndACallThroughAnAddressWord)
{
    HighCode code;
    std::memcpy(code.Base(), kFarCallFunction, sizeof(kFarCallFunction));
    FlushInstructionCache(GetCurrentProcess(), code.Base(), sizeof(kFarCallFunction));
    farFunction = reinterpret_cast<FarFunction>(reinterpret_cast<void*>(code.Base()));
    ASSERT_EQ(farFunction(20, 2), 42u);
    ReservedSurroundings taken(Address(code.Base()), kTwoGiB + 64 * kGranule);
    for (const StubKind& kind : kStubKinds)
    {
        SCOPED_TRACE(kind.name);
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(code.Base(), kind.callback, &failure);
        ASSERT_TRUE(hook) << DescribeHookError(failure.error);
        ASSERT_EQ(BytesAt(code.Base(), 2), (std::vector<std::uint8_t>{0xFF, 0x25})) << "jmp qword [rip+0]";
        std::uint8_t* slot = nullptr;
        std::memcpy(&slot, code.Base() + 6, sizeof(slot));
        EXPECT_EQ(BytesAt(slot + kMaxStubSize + 1 + 9, 2), (std::vector<std::uint8_t>{0xFF, 0x15}))
            << "the trampoline's call goes through an address word";
        hookPasses = 0;
        ExpectCleanTrace(TraceRun([] { return farFunction(20, 2); }), 42);
        EXPECT_EQ(hookPasses.load(), 1);
    }
}
