#include "fixes/steps.hpp"

#include "fixes/fixes.hpp"
#include "memory/hook/threads.hpp"
#include "memory/multi_scan.hpp"
#include "memory/scan_snapshot.hpp"
#include "plugin.hpp"

#include <thread>

// Threads that share the start-up scan, the worker among them: one thread filters the image at about a
// quarter of the speed at which it can read it (8 threads measured 1 read of the image against 4 for one).
static unsigned FixScanThreads()
{
    constexpr unsigned kMostScanThreads = 8;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < kMostScanThreads ? cores : kMostScanThreads;
}

std::vector<const FixStep*> AllFixSteps()
{
    std::vector<const FixStep*> steps;
    for (std::span<const FixStep> fix :
         {IntroSkipSteps(), CustomResolutionSteps(), CurrentResolutionSteps(), FOVSteps(), MoviesSteps(),
          HUDSteps(), GraphicsSteps(), FramerateSteps()})
        for (const FixStep& step : fix)
            steps.push_back(&step);
    return steps;
}

void ScanFixPatterns()
{
    std::vector<const char*> patterns;
    bool hooks = false;
    for (const FixStep* step : AllFixSteps())
        if (step->enabled())
            for (const PatternStep& pattern : step->patterns)
            {
                patterns.push_back(pattern.pattern);
                for (const StepChange& change : pattern.changes)
                    hooks = hooks || change.kind == ChangeKind::Hook;
            }
    // The hooks are written in one freeze of the game's threads after the fixes; that freeze's one-time
    // costs are paid while the scan needs nothing of the system.
    TakeScanSnapshot(exeModule, patterns, FixScanThreads(), hooks ? PrepareThreadFreeze : nullptr);
}

void EndStartupThreads()
{
    FinishThreadFreezes();
    EndScanHelpers();
}
