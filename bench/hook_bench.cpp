// What one pass through a mid-function hook costs: the same loop body bare, with a hand-written save and
// restore of the state a hook keeps around a call (XSAVE and XSAVEC), and hooked (stub, empty callback,
// trampoline).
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
                                 std::uint64_t compacted);
}

namespace
{
constexpr std::uint64_t kPasses = 5'000'000;
constexpr int kRuns = 7;

void EmptyCallback(HookContext&) {}
void EmptyManualCallback(void*) {}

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
} // namespace

int main()
{
    const double bare = NanosecondsPerPass([] { bench_loop(kPasses); });
    const double bareFourThreads = NanosecondsPerPass([] { bench_loop(kPasses); }, 4);
    const double manual = NanosecondsPerPass([] { bench_manual_loop(kPasses, EmptyManualCallback); });
    const double manualFourThreads =
        NanosecondsPerPass([] { bench_manual_loop(kPasses, EmptyManualCallback); }, 4);
    const ExtendedState& state = HookExtendedState();
    const bool compacted = state.form == ExtendedStateForm::Xsavec;
    const auto stateLoop = [](std::uint64_t mask, bool xsavec)
    { return [mask, xsavec] { bench_manual_state_loop(kPasses, EmptyManualCallback, mask, xsavec); }; };
    const double manualXsave = NanosecondsPerPass(stateLoop(state.mask, false));
    const double manualXsaveFourThreads = NanosecondsPerPass(stateLoop(state.mask, false), 4);
    const double manualXsavec = compacted ? NanosecondsPerPass(stateLoop(state.mask, true)) : 0;
    const double manualXsavecFourThreads = compacted ? NanosecondsPerPass(stateLoop(state.mask, true), 4) : 0;
    // The protection-key register alone: what restoring it costs.
    constexpr std::uint64_t kPkru = 1u << 9;
    const double manualNoPkru = NanosecondsPerPass(stateLoop(state.mask & ~kPkru, compacted));
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(bench_loop_hook, EmptyCallback, &failure);
    if (!hook)
    {
        std::printf("hook failed: %s\n", DescribeHookError(failure.error));
        return 1;
    }
    const double hooked = NanosecondsPerPass([] { bench_loop(kPasses); });
    const double hookedFourThreads = NanosecondsPerPass([] { bench_loop(kPasses); }, 4);
    hook.Reset();

    std::printf("Hook cost, best of %d runs of %llu passes (ns per pass)\n", kRuns,
                static_cast<unsigned long long>(kPasses));
    std::printf("| what runs at the hook point | 1 thread | over bare | 4 threads at once | over bare |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: |\n");
    std::printf("| bare loop body (two adds) | %.2f | | %.2f | |\n", bare, bareFourThreads);
    std::printf("| hand-written save/restore + empty call | %.2f | %.2f | %.2f | %.2f |\n", manual,
                manual - bare, manualFourThreads, manualFourThreads - bareFourThreads);
    std::printf("| hand-written, also XSAVE of mask 0x%llx (%u bytes) | %.2f | %.2f | %.2f | %.2f |\n",
                static_cast<unsigned long long>(state.mask),
                DescribeExtendedState(ExtendedStateForm::Xsave).size, manualXsave, manualXsave - bare,
                manualXsaveFourThreads, manualXsaveFourThreads - bareFourThreads);
    if (compacted)
        std::printf("| hand-written, also XSAVEC (%u bytes) | %.2f | %.2f | %.2f | %.2f |\n", state.size,
                    manualXsavec, manualXsavec - bare, manualXsavecFourThreads,
                    manualXsavecFourThreads - bareFourThreads);
    std::printf("| hand-written, same form, protection keys (PKRU) left out | %.2f | %.2f | | |\n",
                manualNoPkru, manualNoPkru - bare);
    std::printf("| hook: stub + empty callback + trampoline | %.2f | %.2f | %.2f | %.2f |\n", hooked,
                hooked - bare, hookedFourThreads, hookedFourThreads - bareFourThreads);
    const double sameForm = compacted ? manualXsavec : manualXsave;
    const double sameFormFourThreads = compacted ? manualXsavecFourThreads : manualXsaveFourThreads;
    std::printf("hook over hand-written in the same form: %.2fx (1 thread), %.2fx (4 threads)\n",
                hooked / sameForm, hookedFourThreads / sameFormFourThreads);
    return 0;
}
