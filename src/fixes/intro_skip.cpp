#include "fixes/fixes.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

namespace
{
// The game chooses its first start-up stage from constants that 8-byte instructions with a 32-bit
// immediate store (4, then 3), followed by a byte load and store. Raising the first constant to 7 passes
// over the logo movies; the byte four bytes past that store becomes 3.
constexpr StepChange kIntroFirstStage{ChangeKind::Store, 4, 1};
constexpr StepChange kIntroLaterStage{ChangeKind::Store, 31, 1};
constexpr StepChange kIntroLogosChanges[] = {kIntroFirstStage, kIntroLaterStage};
constexpr PatternStep kIntroLogos[] = {
    {"Intro Skip: Logos", "41 ?? ?? ?? 04 00 00 00 EB ?? 41 ?? ?? ?? 03 00 00 00 EB ?? 8A ?? ?? 41 88 ?? ??",
     kIntroLogosChanges},
};
constexpr FixStep kIntroSkipSteps[] = {
    {"Intro Skip: Pattern scan(s) failed.", kIntroLogos, "bIntroSkip", [] { return bIntroSkip; }},
};
} // namespace

std::span<const FixStep> IntroSkipSteps()
{
    return kIntroSkipSteps;
}

void IntroSkip()
{
    if (!bIntroSkip) return;
    std::uint8_t* logos = FindAndLog(kIntroSkipSteps[0]);
    if (!logos) return;
    PatchGame(kIntroLogos[0].label, logos + kIntroFirstStage.offset, std::uint8_t{7});
    PatchGame(kIntroLogos[0].label, logos + kIntroLaterStage.offset, std::uint8_t{3});
}
