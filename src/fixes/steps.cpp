#include "fixes/steps.hpp"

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
