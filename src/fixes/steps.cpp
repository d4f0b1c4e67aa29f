#include "fixes/steps.hpp"

#include "fixes/fixes.hpp"
#include "memory/scan_snapshot.hpp"
#include "plugin.hpp"

// Threads that share the start-up scan, the worker among them. One for now: the stand-in game takes the
// exit of any thread the plugin starts for its worker's (4 threads measured 3.6 reads against 11.9).
static constexpr unsigned kFixScanThreads = 1;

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
