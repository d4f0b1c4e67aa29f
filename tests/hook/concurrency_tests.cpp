// Installing and removing hooks while other threads run the very code being patched.
#include "hook_test_support.hpp"

#include "memory/hook/threads.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

// Exercises hook installation and removal against threads that are executing the same code at that
// moment. Worker threads loop in the hookable routines while the main thread creates hooks whose
// scope ends with each round, or freezes the workers to look at their instruction pointers. The
// tests that install hooks reset the shared hookPasses first and use it to see that the callback
// ran. Each test signals its workers to stop before joining them, since they would otherwise loop
// forever.
TEST(HookThreads, ThreadsInsideTheReplacedBytesAreMovedAndKeepRunning)
{
    volatile std::uint8_t stop = 0;
    std::thread spinner([&stop] { spin_until(&stop); });
    const std::uint64_t movedBefore = ThreadsMovedSoFar();
    hookPasses = 0;
    for (int round = 0; round < 200; ++round)
    {
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(spin_until_hook, CountPass, &failure);
        ASSERT_TRUE(hook) << DescribeHookError(failure.error);
        // The count is not reset between rounds, so the total to reach rises with them: 1 pass in
        // round 0, 200 in round 199.
        while (hookPasses.load() <= round) // let the spinner pass through the hook at least once
            std::this_thread::yield();
    }
    stop = 1;
    spinner.join();
    EXPECT_GT(ThreadsMovedSoFar(), movedBefore) << "a thread stopped between the nops was moved at least once";
}

TEST(HookThreads, FreezeHoldsOtherThreadsAndReadsWhereTheyAre)
{
    volatile std::uint8_t stop = 0;
    std::thread spinner([&stop] { spin_until(&stop); });
    bool sawSpinner = false;
    // One freeze may catch the spinner before it has entered the loop, so up to 100 are tried.
    // Each freeze ends with its iteration, letting the spinner run on in between.
    for (int attempt = 0; attempt < 100 && !sawSpinner; ++attempt)
    {
        ThreadFreeze freeze;
        EXPECT_TRUE(freeze.AllFrozen());
        const auto begin = reinterpret_cast<std::uintptr_t>(spin_until_hook);
        sawSpinner = freeze.AnyInstructionPointerIn(begin, begin + 16);
    }
    stop = 1;
    spinner.join();
    EXPECT_TRUE(sawSpinner) << "the spinning thread was found inside its loop";
}

namespace
{
// Forms that keep no shared state, so several threads may run them at once and check each result; one
// case per hook point, since a round never hooks one address twice.
std::vector<const SiteCase*> StressSites()
{
    std::vector<const SiteCase*> sites;
    for (const SiteCase& site : SiteCases())
    {
        bool seen = false;
        // Of several cases with the same hook point, the first in the table's order is kept.
        for (const SiteCase* other : sites)
            seen = seen || other->hookPoint == site.hookPoint;
        if (!seen && !site.touchesSharedData && site.passes > 0)
            sites.push_back(&site);
    }
    return sites;
}
} // namespace

TEST(HookThreads, StressInstallAndRemoveWhileThreadsCallTheHookedCode)
{
    const std::vector<const SiteCase*> sites = StressSites();
    std::atomic<bool> done{false};
    std::atomic<long> wrongResults{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            // Each caller starts at its own number, so the four begin on different sites if there
            // are that many, then wrap around the list.
            for (std::size_t i = static_cast<std::size_t>(t); !done.load(std::memory_order_relaxed); ++i)
            {
                const SiteCase& site = *sites[i % sites.size()];
                // The result has to be the expected one whether the call met the original bytes, a
                // hook or the change between them.
                if (site.run() != site.expected)
                    wrongResults.fetch_add(1);
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });

    hookPasses = 0;
    constexpr int kRounds = 1000;
    constexpr std::size_t kHooksPerRound = 4;
    for (int round = 0; round < kRounds; ++round)
    {
        std::vector<MidFunctionHook> hooks;
        for (std::size_t k = 0; k < kHooksPerRound; ++k)
        {
            // Walks the list in steps of four: with 10 sites, round 2 takes 8, 9, 0 and 1. The
            // four differ only while the list holds at least four sites.
            const SiteCase& site = *sites[(static_cast<std::size_t>(round) * kHooksPerRound + k) % sites.size()];
            HookFailure failure;
            hooks.push_back(CreateMidFunctionHook(site.hookPoint, CountPass, &failure));
            EXPECT_TRUE(hooks.back()) << site.name << ": " << DescribeHookError(failure.error);
        }
    }
    // The callers run until this point, so every install and removal above happens under load. The
    // totals are read after the joins, when nothing changes them any more.
    done = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(wrongResults.load(), 0);
    EXPECT_GT(hookPasses.load(), 0);
    std::printf("stress: %ld calls, %ld hook passes, %d rounds of %zu hooks\n", calls.load(), hookPasses.load(),
                kRounds, kHooksPerRound);
}
