// What one pass through a mid-function hook costs: the same loop body bare, with hand-written saves and
// restores around a call (the general registers, rflags and xmm0-15 alone, and with the extended state in
// each form the processor offers), and hooked: a callback that does arithmetic on the record (the light
// stub) and one that makes a call (the stub that keeps the whole extended state). Then a frame-like load.
#include "memory/hook/callback_check.hpp"
#include "memory/hook/mid_hook.hpp"
#include "memory/hook/stub.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

extern "C"
{
    void bench_loop(std::uint64_t count);
    extern std::uint8_t bench_loop_hook[];
    void bench_manual_loop(std::uint64_t count, void (*callback)(void*));
    void bench_manual_state_loop(std::uint64_t count, void (*callback)(void*), std::uint64_t mask,
                                 std::uint64_t form);
    void bench_two_sites(std::uint64_t count);
    extern std::uint8_t bench_two_sites_first[], bench_two_sites_second[];
}

namespace
{
constexpr std::uint64_t kPasses = 5'000'000;
constexpr int kRuns = 7;
constexpr std::uint64_t kFramePasses = 5000; // through each of two hooks
constexpr int kFrames = 200;

void EmptyManualCallback(void*) {}

// Integer and SSE arithmetic on the record, as most of the plugin's callbacks do.
void ArithmeticCallback(HookContext& ctx)
{
    ctx.rax += 1;
    ctx.xmm0.f32[0] += 1.0f;
}

// A call whose code the kit does not read: the whole extended state is kept.
void (*volatile emptyFunction)() = [] {};
void CallingCallback(HookContext&)
{
    emptyFunction();
}

double Seconds()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Best time per pass over kRuns runs of `threads` threads, each making kPasses passes.
template <class Loop> double NanosecondsPerPass(Loop loop, int threads = 1)
{
    double best = 1e30;
    for (int run = 0; run < kRuns; ++run)
    {
        const double start = Seconds();
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t)
            workers.emplace_back(loop);
        loop();
        for (std::thread& worker : workers)
            worker.join();
        best = std::min(best, (Seconds() - start) / static_cast<double>(kPasses));
    }
    return best * 1e9;
}

// The manual loop with the extended state saved in `form` (see hook_bench.S).
enum ManualForm : std::uint64_t
{
    kXsave,
    kXsavec,
    kXsaveopt,
    kMoves,
};

auto StateLoop(std::uint64_t mask, ManualForm form)
{
    return [mask, form] { bench_manual_state_loop(kPasses, EmptyManualCallback, mask, form); };
}

struct Row
{
    const char* what;
    double one = 0, four = 0; // ns per pass; 0: not measured
};

void PrintRow(const Row& row, double bare, double bareFour)
{
    std::printf("| %s | %.2f | %.2f |", row.what, row.one, row.one - bare);
    if (row.four)
        std::printf(" %.2f | %.2f |\n", row.four, row.four - bareFour);
    else
        std::printf(" | |\n");
}

struct Hooked
{
    double one, four, frameMs;
};

// One hook with `callback` on the loop, then two on the frame-like loop: milliseconds for a frame of
// kFramePasses passes through each, best of kFrames frames.
Hooked MeasureHooks(MidHookCallback callback)
{
    Hooked hooked{};
    MidFunctionHook hook = CreateMidFunctionHook(bench_loop_hook, callback);
    if (!hook) return hooked;
    hooked.one = NanosecondsPerPass([] { bench_loop(kPasses); });
    hooked.four = NanosecondsPerPass([] { bench_loop(kPasses); }, 4);
    hook.Reset();
    MidFunctionHook first = CreateMidFunctionHook(bench_two_sites_first, callback);
    MidFunctionHook second = CreateMidFunctionHook(bench_two_sites_second, callback);
    if (!first || !second) return hooked;
    double best = 1e30;
    for (int frame = 0; frame < kFrames; ++frame)
    {
        const double start = Seconds();
        bench_two_sites(kFramePasses);
        best = std::min(best, Seconds() - start);
    }
    hooked.frameMs = best * 1e3;
    return hooked;
}
} // namespace

int main()
{
    const ExtendedState& state = HookExtendedState();
    if (state.form == ExtendedStateForm::Fxsave)
    {
        std::printf("the system has not enabled XSAVE: nothing to compare\n");
        return 1;
    }
    const bool compacted = state.form == ExtendedStateForm::Xsavec;
    const double bare = NanosecondsPerPass([] { bench_loop(kPasses); });
    const double bareFour = NanosecondsPerPass([] { bench_loop(kPasses); }, 4);
    const Row manual{"hand-written save/restore of the general registers, rflags, xmm0-15 + empty call",
                     NanosecondsPerPass([] { bench_manual_loop(kPasses, EmptyManualCallback); }),
                     NanosecondsPerPass([] { bench_manual_loop(kPasses, EmptyManualCallback); }, 4)};
    const ManualForm stubForm = compacted ? kXsavec : kXsave;
    const Row forms[] = {
        {"hand-written, also XSAVE/XRSTOR", NanosecondsPerPass(StateLoop(state.mask, kXsave)),
         stubForm == kXsave ? NanosecondsPerPass(StateLoop(state.mask, kXsave), 4) : 0},
        {"hand-written, also XSAVEC/XRSTOR",
         compacted ? NanosecondsPerPass(StateLoop(state.mask, kXsavec)) : 0,
         compacted ? NanosecondsPerPass(StateLoop(state.mask, kXsavec), 4) : 0},
        {"hand-written, also XSAVEOPT/XRSTOR (same area every pass)",
         NanosecondsPerPass(StateLoop(state.mask, kXsaveopt))},
        {"hand-written, also moves of each component (FXSAVE, vector and opmask moves, RDPKRU/WRPKRU)",
         NanosecondsPerPass(StateLoop(state.mask, kMoves))},
        {"hand-written, XSAVEC or XSAVE, protection keys (PKRU) left out",
         NanosecondsPerPass(StateLoop(state.mask & ~(1ull << 9), stubForm))},
    };
    const bool arithmeticLight = CallbackStaysInRecord(ArithmeticCallback);
    const bool callingLight = CallbackStaysInRecord(CallingCallback);
    const Hooked light = MeasureHooks(ArithmeticCallback);
    const Hooked full = MeasureHooks(CallingCallback);
    if (!light.one || !full.one || !light.frameMs || !full.frameMs || !arithmeticLight || callingLight)
    {
        std::printf("a hook failed, or a callback did not get the stub it is measured for\n");
        return 1;
    }

    std::printf("Hook cost, best of %d runs of %llu passes (ns per pass); extended state mask 0x%llx, "
                "XSAVE %u bytes, XSAVEC %u bytes; the hooks' full-state stub uses %s\n",
                kRuns, static_cast<unsigned long long>(kPasses), static_cast<unsigned long long>(state.mask),
                DescribeExtendedState(ExtendedStateForm::Xsave).size,
                compacted ? DescribeExtendedState(ExtendedStateForm::Xsavec).size : 0,
                compacted ? "XSAVEC" : "XSAVE");
    std::printf("| what runs at the hook point | 1 thread | over bare | 4 threads at once | over bare |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: |\n");
    std::printf("| bare loop body (two adds) | %.2f | | %.2f | |\n", bare, bareFour);
    PrintRow(manual, bare, bareFour);
    for (const Row& row : forms)
        if (row.one) PrintRow(row, bare, bareFour);
    PrintRow({"hook, light stub: callback with arithmetic on the record", light.one, light.four}, bare,
             bareFour);
    PrintRow({"hook, full-state stub: callback that calls an empty function", full.one, full.four}, bare,
             bareFour);
    const double sameForm = compacted ? forms[1].one : forms[0].one;
    const double sameFormFour = compacted ? forms[1].four : forms[0].four;
    std::printf("light hook over the hand-written save of the record: %.2fx (1 thread), %.2fx (4 threads)\n",
                light.one / manual.one, light.four / manual.four);
    std::printf("full-state hook over hand-written %s: %.2fx (1 thread), %.2fx (4 threads)\n",
                compacted ? "XSAVEC" : "XSAVE", full.one / sameForm, full.four / sameFormFour);
    std::printf("frame-like load, %llu passes through each of two hooks: light %.3f ms, full-state %.3f ms "
                "per frame (best of %d frames)\n",
                static_cast<unsigned long long>(kFramePasses), light.frameMs, full.frameMs, kFrames);
    return 0;
}
