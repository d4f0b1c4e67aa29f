#pragma once
// A hook as the kit keeps it from its preparation to its end: the game's bytes and the jump that goes over
// them, the slot near the site that holds its stub and its trampoline, and where it stands.
//
// A slot holds the stub, a `ret` in the stub's last byte of room (what a removed hook's stub calls instead
// of the callback), then the trampoline (the displaced instructions and the jump back), then the unwind
// records that describe both.
#include "memory/hook/hook_error.hpp"
#include "memory/hook/near_alloc.hpp"
#include "memory/hook/relocate.hpp"
#include "memory/hook/stub.hpp"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kSiteCopySize = 32; // enough for 14 bytes of whole instructions, each at most 15
inline constexpr std::size_t kTrampolineOffset = kMaxStubSize + 1;
inline constexpr std::size_t kPassOnRetOffset = kMaxStubSize;

struct HookRecord
{
    std::uint8_t* target = nullptr;
    std::uint8_t* slot = nullptr;
    RelocatedCode code;
    std::uint8_t original[kSiteCopySize] = {}; // the game's bytes, code.displacedLength of them
    bool nearJump = false;                     // jmp rel32 at the site, else the 14-byte absolute jump
    std::uint8_t patch[kSiteCopySize] = {};    // the jump written over them, padded with int3
    enum class State : std::uint8_t
    {
        Pending, // prepared, not written yet (alone for a moment, or until its batch ends)
        Placed,  // the jump is in the game's code
        Failed,  // could not be written; nothing of the game changed
    } state = State::Pending;
    bool threadsMovedIn = false; // a failed placement had moved threads into the trampoline already
    std::size_t stubSize = 0;
    // Tied by WriteTogether: this one and `partner` go in together or neither does. The later of the two
    // in the batch decides for both when its turn comes.
    HookRecord* partner = nullptr;
    bool decidesPair = false;
    std::uint64_t retiredInFreeze = 0; // the freeze in which it was retired
    bool reclaim = false;              // retired, and no thread can be in its slot any more

    std::uintptr_t Site() const { return reinterpret_cast<std::uintptr_t>(target); }
    std::uintptr_t SiteEnd() const { return Site() + code.displacedLength; }
    std::uintptr_t Trampoline() const { return reinterpret_cast<std::uintptr_t>(slot) + kTrampolineOffset; }
    std::uintptr_t SlotBegin() const { return reinterpret_cast<std::uintptr_t>(slot); }
    std::uintptr_t SlotEnd() const { return SlotBegin() + kHookSlotSize; }

    // Whether a thread leaving the trampoline (its jump back, the return address of its final call, a
    // relocated branch) lands in [begin, end).
    bool ExitsInto(std::uintptr_t begin, std::uintptr_t end) const
    {
        for (std::size_t i = 0; i < code.exitCount; ++i)
            if (code.exits[i] >= begin && code.exits[i] < end) return true;
        return false;
    }
};

// Sets `failure` and returns false, for the kit's routines that fail with a reason.
inline bool Fail(HookFailure& failure, HookError error, std::uintptr_t at)
{
    failure.error = error;
    failure.at = at;
    return false;
}
