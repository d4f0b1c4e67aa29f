// Exceptions and stack walks that pass through a hook's stub or trampoline reach the game's own frames as
// if the hook were not there.
#include "memory/hook/mid_hook.hpp"
#include "memory/hook/near_alloc.hpp"
#include "memory/hook/stub.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

extern "C"
{
    void framed_function(void (*inner)());
    extern std::uint8_t framed_function_hook[];
    void call_framed(void (*inner)());
    extern std::uint8_t call_framed_return[];
    void call_spin();
    extern std::uint8_t call_spin_return[];
    extern std::uint8_t spin_framed_hook[];
    extern volatile std::uint64_t unwind_stop;
    void call_at_end(void (*callee)());
    extern std::uint8_t call_at_end_hook[];
}

namespace
{
constexpr std::uint64_t kFramedRbx = 0x0B0B0B0B0B0B0B0Bull;
constexpr std::uint64_t kFramedRbp = 0x0D0D0D0D0D0D0D0Dull;

struct Frame
{
    std::uint64_t rip, rsp, rbx, rbp;
};

// Walks the thread's stack from `context` the way debuggers and crash reporters do, one frame per entry.
int WalkFrames(CONTEXT context, Frame* frames, int capacity)
{
    int count = 0;
    while (count < capacity && context.Rip)
    {
        DWORD64 imageBase = 0;
        RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (function)
        {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                             &establisher, nullptr);
        }
        else
        {
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp); // a leaf
            context.Rsp += 8;
        }
        frames[count++] = {context.Rip, context.Rsp, context.Rbx, context.Rbp};
    }
    return count;
}

// Index of the frame whose rip is `rip`, or -1.
int FindFrame(const Frame* frames, int count, std::uintptr_t rip)
{
    for (int i = 0; i < count; ++i)
        if (frames[i].rip == rip) return i;
    return -1;
}

Frame walked[32];
int walkedCount = 0;
std::uintptr_t siteRsp = 0;

void WalkFromCallback(HookContext& ctx)
{
    siteRsp = ctx.rsp;
    CONTEXT context{};
    RtlCaptureContext(&context);
    walkedCount = WalkFrames(context, walked, 32);
}

void ThrowFromCallback(HookContext&)
{
    throw 42;
}

int CatchAround(void (*run)())
{
    try
    {
        run();
    }
    catch (int value)
    {
        return value;
    }
    return 0;
}

void RunFramed()
{
    call_framed(nullptr);
}

[[noreturn]] void Thrower()
{
    throw 7;
}

void RunCallAtEnd()
{
    call_at_end(Thrower);
}
} // namespace

TEST(HookUnwind, ExceptionFromCallbackIsCaughtByTheGamesCaller)
{
    ASSERT_EQ(CatchAround(RunFramed), 0);
    MidFunctionHook hook = CreateMidFunctionHook(framed_function_hook, ThrowFromCallback);
    ASSERT_TRUE(hook);
    EXPECT_EQ(CatchAround(RunFramed), 42);
    EXPECT_EQ(CatchAround(RunFramed), 42) << "and again: nothing was left behind";
}

TEST(HookUnwind, StackWalkFromCallbackReachesTheGamesFrames)
{
    MidFunctionHook hook = CreateMidFunctionHook(framed_function_hook, WalkFromCallback);
    ASSERT_TRUE(hook);
    call_framed(nullptr);
    const int site = FindFrame(walked, walkedCount, reinterpret_cast<std::uintptr_t>(framed_function_hook));
    ASSERT_GE(site, 0) << "the stub's frame unwinds to the hooked address";
    EXPECT_EQ(walked[site].rsp, siteRsp) << "with the game's rsp at the hook point";
    EXPECT_EQ(walked[site].rbx, kFramedRbx);
    EXPECT_EQ(walked[site].rbp, kFramedRbp);
    ASSERT_LT(site + 1, walkedCount);
    EXPECT_EQ(walked[site + 1].rip, reinterpret_cast<std::uintptr_t>(call_framed_return))
        << "the next frame is the game's caller";
    EXPECT_EQ(walked[site + 1].rsp, siteRsp + 32 + 3 * 8 + 8) << "above the frame and its return address";
}

TEST(HookUnwind, ThreadStoppedInTheTrampolineUnwindsAsTheGamesFunction)
{
    unwind_stop = 0;
    MidFunctionHook hook = CreateMidFunctionHook(spin_framed_hook, [](HookContext&) {});
    ASSERT_TRUE(hook);
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void*) -> DWORD
        {
            call_spin();
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    CONTEXT context{};
    bool inTrampoline = false;
    for (int attempt = 0; attempt < 2000 && !inTrampoline; ++attempt)
    {
        Sleep(1);
        SuspendThread(thread);
        context.ContextFlags = CONTEXT_FULL;
        GetThreadContext(thread, &context);
        // In allocated memory, past the stub that comes first in the slot: the trampoline.
        MEMORY_BASIC_INFORMATION region{};
        inTrampoline = VirtualQuery(reinterpret_cast<void*>(context.Rip), &region, sizeof(region)) &&
                       region.Type == MEM_PRIVATE && context.Rip % kHookSlotSize >= kMaxStubSize;
        if (!inTrampoline) ResumeThread(thread);
    }
    Frame frames[8];
    const int count = inTrampoline ? WalkFrames(context, frames, 8) : 0;
    unwind_stop = 1;
    if (inTrampoline) ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    ASSERT_TRUE(inTrampoline) << "the thread was seen in the trampoline's loop";
    ASSERT_GE(count, 1);
    EXPECT_EQ(frames[0].rip, reinterpret_cast<std::uintptr_t>(call_spin_return));
}

TEST(HookUnwind, ExceptionFromTheCalleeOfADisplacedCallIsCaughtFurtherUp)
{
    ASSERT_EQ(CatchAround(RunCallAtEnd), 7);
    MidFunctionHook hook = CreateMidFunctionHook(call_at_end_hook, [](HookContext&) {});
    ASSERT_TRUE(hook);
    EXPECT_EQ(CatchAround(RunCallAtEnd), 7);
}
