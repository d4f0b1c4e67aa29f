#pragma once
// The hooks the kit knows, and the kit's one lock (one install or removal at a time): the hooks whose jump
// is in the game's code, the removed ones whose slot a thread may still be in (retired, their slot given
// back once no thread can be there), and the removed ones left in place for good (they pass threads on).
//
// Removing a hook puts the game's bytes back at once, but a thread may still be inside the stub, the
// callback, the trampoline or a function that a displaced call went to. So a removed hook's record is
// retired, not freed: its slot is given back at a later install or removal, when, with every thread
// frozen, no instruction pointer lies in the slot and no stack holds a return address into it.
#include "memory/hook/hook_record.hpp"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class ThreadFreeze;

class HookRegistry
{
  public:
    SRWLOCK& Lock() { return lock_; }

    // Every freeze of the game's threads is counted: a record retired in one freeze can be reclaimed in a
    // later one only.
    void CountFreeze() { ++freezes_; }

    // Room made before a freeze, which must not allocate, for what placing `count` records or removing one
    // may add.
    void MakeRoomForPlacing(std::size_t count);
    void MakeRoomForRemoving();

    void AddInstalled(HookRecord* record) { installed_.push_back(record); }
    void RemoveInstalled(HookRecord* record);
    // The record is out of the game's code but its slot may be in use: kept until it is not.
    void Retire(HookRecord* record);
    // The record stays for the life of the process.
    void LeaveInPlace(HookRecord* record);
    // A record whose jump was never written: its slot goes at once, unless threads were moved into it.
    void Discard(HookRecord* record);

    // While frozen: flags retired records from earlier freezes that no thread can be using any more.
    void MarkReclaimable(const ThreadFreeze& freeze);
    // After the freeze: frees what MarkReclaimable flagged.
    void ReleaseReclaimed();

    // The hook in place whose bytes overlap [begin, end); null when none.
    const HookRecord* FindOverlap(std::uintptr_t begin, std::uintptr_t end) const;
    // A hook in place from whose trampoline a thread comes out into [begin, end); null when none.
    const HookRecord* FindInstalledExitInto(std::uintptr_t begin, std::uintptr_t end) const;
    // The same for a removed hook that a thread may still be in.
    const HookRecord* FindRetiredExitInto(std::uintptr_t begin, std::uintptr_t end) const;

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::uint64_t freezes_ = 0;
    std::vector<HookRecord*> installed_;
    std::vector<HookRecord*> retired_;
    std::vector<HookRecord*> leftInPlace_;
};

// The one registry, never destroyed: hook objects that are statics of other files may be removed after
// this file's statics are gone.
HookRegistry& Hooks();
