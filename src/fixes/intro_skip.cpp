#include "fixes/fixes.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

// The game chooses its first start-up stage from constants that 8-byte instructions with a 32-bit
// immediate store (4, then 3), followed by a byte load and store. Raising the first constant to 7 passes
// over the logo movies; the byte four bytes past that store becomes 3.
static constexpr StepChange IntroFirstStage{ChangeKind::Store, 4, 1};
static constexpr StepChange IntroLaterStage{ChangeKind::Store, 31, 1};
static constexpr StepChange IntroLogosChanges[] = {IntroFirstStage, IntroLaterStage};
static constexpr PatternStep IntroLogos[] = {
    {"Intro Skip: Logos", "41 ?? ?? ?? 04 00 00 00 EB ?? 41 ?? ?? ?? 03 00 00 00 EB ?? 8A ?? ?? 41 88 ?? ??",
     IntroLogosChanges},
};
static constexpr FixStep IntroSkipStepList[] = {
    {"Intro Skip: Pattern scan(s) failed.", IntroLogos, "bIntroSkip", [] { return bIntroSkip; }},
};

std::span<const FixStep> IntroSkipSteps()
{
    return IntroSkipStepList;
}

void IntroSkip()
{
    if (!bIntroSkip) return;
    std::uint8_t* logos = FindAndLog(IntroSkipStepList[0]);
    if (!logos) return;
    PatchGame(logos + IntroFirstStage.offset, std::uint8_t{7});
    PatchGame(logos + IntroLaterStage.offset, std::uint8_t{3});
}
