#include "fixes/steps.hpp"

#include "fixes/fixes.hpp"
#include "memory/scan_snapshot.hpp"
#include "plugin.hpp"

// Threads that share the start-up scan, the worker among them.
static constexpr unsigned kFixScanThreads = 4;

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
    for (const FixStep* step : AllFixSteps())
        if (step->enabled())
            for (const PatternStep& pattern : step->patterns)
                patterns.push_back(pattern.pattern);
    TakeScanSnapshot(exeModule, patterns, kFixScanThreads);
}
