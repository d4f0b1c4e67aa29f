#pragma once
// Every pattern of the plugin's fix steps with the label of its address line, in the order of the log:
// the patterns as the fix files declare them (AllFixSteps), for tests and benchmarks.
#include "fixes/steps.hpp"

#include <vector>

inline std::vector<PatternStep> AllFixPatterns()
{
    std::vector<PatternStep> patterns;
    for (const FixStep* step : AllFixSteps())
        for (const PatternStep& pattern : step->patterns)
            patterns.push_back(pattern);
    return patterns;
}
