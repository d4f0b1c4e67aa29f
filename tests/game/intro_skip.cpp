// The game's start-up stage choice, changed by the intro skip (code/intro_skip.S).
#include "game.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>

extern "C"
{
    extern const std::uint8_t GameIntroStageMatch[];
    extern const std::uint8_t GameIntroStageEnd[];
    extern std::uint8_t GameIntroCopyRoom[];
    extern std::uint8_t GameIntroCopyRoomEnd[];
    void GameIntroStage(std::uint8_t* state);
}

namespace
{
GamePattern introPattern("intro-skip", GameIntroStageMatch, 4);

GameStage introCopy = nullptr;
const std::uint8_t* introCopyMatch = nullptr;

// Copies the routine's bytes into the room after it, so the image holds the pattern twice, the copy
// higher. It copies the routine as it stands, so it comes before any --break.
void MakeIntroCopy()
{
    if (introCopy) return;
    const auto* routine = reinterpret_cast<const std::uint8_t*>(GameIntroStage);
    const auto size = static_cast<std::size_t>(GameIntroStageEnd - routine);
    if (size > static_cast<std::size_t>(GameIntroCopyRoomEnd - GameIntroCopyRoom))
    {
        Report("error", "the intro routine (%zu bytes) does not fit its copy's room", size);
        std::exit(2);
    }
    DWORD old = 0;
    VirtualProtect(GameIntroCopyRoom, size, PAGE_EXECUTE_READWRITE, &old);
    std::memcpy(GameIntroCopyRoom, routine, size);
    VirtualProtect(GameIntroCopyRoom, size, old, &old);
    FlushInstructionCache(GetCurrentProcess(), GameIntroCopyRoom, size);
    introCopyMatch = GameIntroCopyRoom + (GameIntroStageMatch - routine);
    // Both copies must be broken for the scan to fail.
    static GamePattern introCopyPattern("intro-skip-copy", introCopyMatch, 4);
    introCopy = reinterpret_cast<GameStage>(reinterpret_cast<void*>(GameIntroCopyRoom));
}

void RunStage(const char* key, GameStage stage)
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

// --intro-copy: a second copy of the intro routine, before the plugin loads.
GameOption introCopyOption("intro-copy", 0, [](const GameArgs&) { MakeIntroCopy(); });

// intro: runs the routine (and its copy, if made) for a first start; reports "<stage> <flag> <copied byte>"
// for each.
GameCommand intro("intro", 0,
                  [](const GameArgs&)
                  {
                      RunStage("intro stage", GameIntroStage);
                      if (introCopy) RunStage("intro copy stage", introCopy);
                  });

// intro-code: "<module offset> <byte at +4> <byte at +31> <protection at +4> <protection at +31>" per copy.
GameCommand introCode("intro-code", 0,
                      [](const GameArgs&)
                      {
                          ReportCode("intro code", GameIntroStageMatch);
                          if (introCopyMatch) ReportCode("intro copy code", introCopyMatch);
                      });
} // namespace

GameStage IntroStageCopy()
{
    return introCopy;
}
