#include "fixes/steps.hpp"

#include "fixes/fixes.hpp"
#include "memory/hook/threads.hpp"
#include "memory/hook/site_check.hpp"
#include "memory/multi_scan.hpp"
#include "memory/scan_branches.hpp"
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

// The bytes past each hook site's first that its jump may overwrite, at the lowest match the pass found:
// at most the 14-byte far jump and the rest of the instruction it ends in.
static std::vector<CodeRange> HookSiteBytes(const std::vector<const PatternStep*>& patterns)
{
    constexpr std::size_t kMostBytesAJumpDisplaces = 14 + 14;
    std::vector<CodeRange> sites;
    for (const PatternStep* pattern : patterns)
    {
        const std::uint8_t* match = AnswerFromSnapshot(exeModule, pattern->pattern).match;
        for (const StepChange& change : pattern->changes)
            if (match && change.kind == ChangeKind::Hook && change.base == ChangeBase::Match)
                sites.push_back(
                    {match + change.offset + 1, match + change.offset + kMostBytesAJumpDisplaces});
    }
    return sites;
}

void ScanFixPatterns()
{
    std::vector<const char*> patterns;
    std::vector<const PatternStep*> steps;
    bool hooks = false;
    for (const FixStep* step : AllFixSteps())
        if (step->enabled())
            for (const PatternStep& pattern : step->patterns)
            {
                patterns.push_back(pattern.pattern);
                steps.push_back(&pattern);
                for (const StepChange& change : pattern.changes)
                    hooks = hooks || change.kind == ChangeKind::Hook;
            }
    // The hooks are written in one freeze of the game's threads after the fixes; that freeze's one-time
    // costs are paid while the scan needs nothing of the system.
    TakeScanSnapshot(exeModule, patterns, FixScanThreads(), hooks ? PrepareThreadFreeze : nullptr);
    // Branches of other functions into the hook sites, which the kit cannot see from the sites' own
    // functions: one read of the game's code, once the matches say where the sites are.
    if (hooks)
    {
        const auto* image = reinterpret_cast<const std::uint8_t*>(exeModule);
        const std::vector<ImageBranch> branches =
            FindBranchesInto(image, HookSiteBytes(steps), FixScanThreads());
        SetImageBranches(branches);
    }
}

void EndStartupThreads()
{
    FinishThreadFreezes();
    EndScanHelpers();
}
