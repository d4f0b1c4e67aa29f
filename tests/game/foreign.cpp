// Another plugin beside ours, as players run them: MinHook hooks (a hook library many plugins use, built
// into the stand-in game when its sources are there) and jumps written by hand into the game's code.
#include "game.hpp"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(TARVOSA_GAME_MINHOOK)
#include <MinHook.h>
#endif

extern "C"
{
    // tests/common/foreign_detour.S: counts its passes, touches no register, goes on through MinHook.
    void foreign_detour();
    extern volatile std::uint64_t foreign_passes;
    extern void* foreign_original;
}

namespace
{
std::uint8_t* PatternCode(const std::string& name)
{
    std::uint8_t* found = nullptr;
    ForEachGamePattern(
        [&](const std::string& pattern, const std::uint8_t* code)
        {
            if (pattern == name) found = const_cast<std::uint8_t*>(code);
        });
    if (!found)
    {
        Report("error", "no pattern named %s", name.c_str());
        std::exit(2);
    }
    return found;
}

#if defined(TARVOSA_GAME_MINHOOK)
void* minhookTarget = nullptr;  // hooked now
void* minhookCreated = nullptr; // its trampoline made, kept after the hook is off
#endif

// "yes", or why not.
const char* MinHookOn(void* target)
{
#if defined(TARVOSA_GAME_MINHOOK)
    static const bool initialised = MH_Initialize() == MH_OK;
    if (!initialised) return "MH_Initialize failed";
    if (minhookCreated != target)
    {
        if (minhookCreated) return "another target is hooked already";
        if (MH_CreateHook(target, reinterpret_cast<void*>(&foreign_detour), &foreign_original) != MH_OK)
            return "MH_CreateHook failed";
        minhookCreated = target;
    }
    if (MH_EnableHook(target) != MH_OK) return "MH_EnableHook failed";
    minhookTarget = target;
    return "yes";
#else
    (void)target;
    return "unavailable";
#endif
}

// The hook comes out but its trampoline stays, as a plugin that unhooks while the game runs must keep it: a
// game thread inside the detour has yet to jump through it (MinHook's removal would free it under that
// thread, which then crashes in MinHook's freed memory, nothing of ours).
const char* MinHookOff()
{
#if defined(TARVOSA_GAME_MINHOOK)
    if (!minhookTarget) return "no hook";
    if (MH_DisableHook(minhookTarget) != MH_OK) return "failed";
    minhookTarget = nullptr;
    return "yes";
#else
    return "unavailable";
#endif
}

// Where a hand-written jump leads: nowhere the game's code is run through in these scenarios.
__declspec(noinline) void ForeignLanding()
{
    std::abort();
}

void WriteJump(std::uint8_t* at, const std::string& form)
{
    std::uint8_t bytes[14] = {};
    std::size_t size = 0;
    const auto landing = reinterpret_cast<std::uintptr_t>(&ForeignLanding);
    if (form == "e9")
    {
        const auto rel = static_cast<std::int32_t>(static_cast<std::intptr_t>(landing) -
                                                   reinterpret_cast<std::intptr_t>(at + 5));
        bytes[0] = 0xE9;
        std::memcpy(bytes + 1, &rel, 4);
        size = 5;
    }
    else
    {
        const std::uint8_t jmpRip[] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp [rip+0], the address follows
        std::memcpy(bytes, jmpRip, sizeof(jmpRip));
        std::memcpy(bytes + 6, &landing, 8);
        size = 14;
    }
    DWORD old = 0;
    VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old);
    std::memcpy(at, bytes, size);
    VirtualProtect(at, size, old, &old);
    FlushInstructionCache(GetCurrentProcess(), at, size);
}

// --minhook-first <pattern>: another plugin's MinHook hook on that pattern's code, before ours loads.
GameOption minhookFirst("minhook-first", 1,
                        [](const GameArgs& a) { Report("minhook on", "%s", MinHookOn(PatternCode(a[0]))); });

// --foreign-jump <pattern> <e9|ff25>: a 5-byte E9 or a 14-byte FF 25 jump written by hand over the start of
// that pattern's code, before ours loads.
GameOption foreignJump("foreign-jump", 2, [](const GameArgs& a) { WriteJump(PatternCode(a[0]), a[1]); });

// minhook-on <pattern> / minhook-off: another plugin's hook on that pattern's code, after ours.
GameCommand minhookOn("minhook-on", 1,
                      [](const GameArgs& a) { Report("minhook on", "%s", MinHookOn(PatternCode(a[0]))); });
GameCommand minhookOff("minhook-off", 0, [](const GameArgs&) { Report("minhook off", "%s", MinHookOff()); });
// minhook-passes: how often a game thread has gone through the other plugin's hook so far.
GameCommand minhookPasses("minhook-passes", 0,
                          [](const GameArgs&) {
                              Report("minhook passes", "%llu",
                                     static_cast<unsigned long long>(foreign_passes));
                          });
} // namespace
