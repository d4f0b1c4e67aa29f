#pragma once
// Which hook an address belongs to: its slot (stub, trampoline), the game's bytes its jump overwrites, or its
// callback's code as the kit read it when it chose the stub. For an exception handler that must name the
// hook a thread faulted in: lookups take no lock, allocate nothing and call nothing, so they can run on a
// thread that faulted while it held any lock of the process. The installer fills the table under its own
// lock; a lookup that meets an entry being changed skips it.
#include <cstddef>
#include <cstdint>

enum class HookPart : std::uint8_t
{
    None,       // no hook's
    Stub,       // the stub that saves the registers and calls the callback
    Trampoline, // the displaced instructions and the jump back
    Slot,       // the rest of the hook's slot (its unwind records, the spare bytes)
    SiteBytes,  // the game's bytes the hook's jump overwrites (a thread sent into the middle of the jump)
    Callback,   // the callback's own code
};

struct HookAddress
{
    HookPart part = HookPart::None;
    std::uintptr_t site = 0;  // the hook's site
    std::uintptr_t start = 0; // where that part begins
};

// At most this many hooks are known at once (the plugin has 22); further ones are not named.
inline constexpr std::size_t kMaxMappedHooks = 64;

// A hook's slot, its stub's and trampoline's sizes and its callback's code, from when the slot is filled
// until it is freed.
struct MappedHook
{
    std::uintptr_t site = 0;
    std::uintptr_t slot = 0;
    std::size_t slotSize = 0;
    std::size_t stubSize = 0;
    std::size_t trampolineOffset = 0; // from the slot
    std::size_t trampolineSize = 0;
    std::uintptr_t callbackBegin = 0;
    std::uintptr_t callbackEnd = 0;
    std::size_t siteLength = 0; // the game's bytes the jump overwrites, while it is written there
};

void MapHook(const MappedHook& hook);
// The jump is in the game's code (length: the bytes it overwrites), or 0: the game's bytes are back.
void MapHookSite(std::uintptr_t slot, std::size_t length);
void UnmapHook(std::uintptr_t slot);

// What `address` is part of; part None when no hook's. The site bytes win over the rest (a fault there
// is in the game's code, under our jump).
HookAddress FindHookAddress(std::uintptr_t address);
