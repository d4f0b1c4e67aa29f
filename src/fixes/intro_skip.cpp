#include "fixes/fixes.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

// The game chooses its first start-up stage from constants that 8-byte instructions with a 32-bit
// immediate store (4, then 3), followed by a byte load and store. Raising the first constant to 7 passes
// over the logo movies; the byte four bytes past that store becomes 3.
static const char* const IntroLogosPattern =
    "41 ?? ?? ?? 04 00 00 00 EB ?? 41 ?? ?? ?? 03 00 00 00 EB ?? 8A ?? ?? 41 88 ?? ??";

void IntroSkip()
{
    if (!bIntroSkip) return;
    std::uint8_t* logos = FindPattern(exeModule, IntroLogosPattern);
    if (!logos)
    {
        spdlog::error("Intro Skip: Pattern scan(s) failed.");
        return;
    }
    LogAddress("Intro Skip: Logos", logos);
    WriteProtected(logos + 4, std::uint8_t{7});
    WriteProtected(logos + 31, std::uint8_t{3});
}
