// The game's start-up stage choice, changed by the intro skip (code/intro_skip.S).
#include "game.hpp"

#include <windows.h>

extern "C"
{
    extern const std::uint8_t GameIntroStageMatch[];
    extern const std::uint8_t GameIntroStageCopyMatch[];
    void GameIntroStage(std::uint8_t* state);
    void GameIntroStageCopy(std::uint8_t* state);
}

namespace
{
// Both copies must be broken for the scan to fail.
GamePattern introPattern("intro-skip", GameIntroStageMatch, 4);
GamePattern introCopyPattern("intro-skip-copy", GameIntroStageCopyMatch, 4);

void RunStage(const char* key, void (*stage)(std::uint8_t*))
{
    std::uint8_t state[0x28] = {};
    state[0x00] = 1; // the logos have not been shown yet
    state[0x18] = 0x5A;
    stage(state);
    Report(key, "%u %u %u", state[0x10] | state[0x11] << 8 | state[0x12] << 16 | state[0x13] << 24,
           state[0x14], state[0x20]);
}

DWORD ProtectionOf(const void* at)
{
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(at, &region, sizeof(region));
    return region.Protect;
}

void ReportCode(const char* key, const std::uint8_t* match)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    Report(key, "%llx %u %u 0x%lx 0x%lx", static_cast<unsigned long long>(match - base), match[4], match[31],
           ProtectionOf(match + 4), ProtectionOf(match + 31));
}

// intro: runs both copies for a first start; reports "<stage> <flag> <copied byte>" for each.
GameCommand intro("intro", 0,
                  [](const GameArgs&)
                  {
                      RunStage("intro stage", GameIntroStage);
                      RunStage("intro copy stage", GameIntroStageCopy);
                  });

// intro-code: "<module offset> <byte at +4> <byte at +31> <protection at +4> <protection at +31>" per copy.
GameCommand introCode("intro-code", 0,
                      [](const GameArgs&)
                      {
                          ReportCode("intro code", GameIntroStageMatch);
                          ReportCode("intro copy code", GameIntroStageCopyMatch);
                      });
} // namespace
