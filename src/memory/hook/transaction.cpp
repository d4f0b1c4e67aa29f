// Writes prepared hooks into the game's code under one freeze, all of a pair or none.
#include "memory/hook/transaction.hpp"

#include "memory/hook/code_write.hpp"
#include "memory/hook/hook_map.hpp"
#include "memory/hook/hook_registry.hpp"
#include "memory/hook/threads.hpp"
#include "memory/hook/trampoline_moves.hpp"

#include <windows.h>

#include <memory>
#include <vector>

namespace
{
// How often an install waits 1 ms for threads to leave a removed hook whose way back it would cover.
constexpr int kMaxRetiredWaits = 200;

using State = HookRecord::State;

void Mark(HookRecord& record, HookFailure& failure, HookError error, std::uintptr_t at)
{
    record.state = State::Failed;
    Fail(failure, error, at);
}

enum class Placement
{
    Placed,
    Stuck,            // a thread inside the displaced bytes could not be moved (`at`)
    ThreadNotHeld,    // nothing written
    Overlaps,         // the bytes are another hook's (`at`: that hook)
    LiveExitInside,   // another hook's trampoline continues inside the new jump (`at`: that hook)
    RetiredHookInUse, // a removed hook's trampoline, still in use, would (`at`: that hook)
};

// What of the kit's other hooks stands in the way of the record's jump; Placed when nothing does.
Placement FindObstacle(const HookRecord& record, std::uintptr_t& at)
{
    const HookRegistry& hooks = Hooks();
    const std::uintptr_t begin = record.Site() + 1; // a thread coming back to the first byte takes the jump
    const HookRecord* other = nullptr;
    Placement obstacle = Placement::Placed;
    if ((other = hooks.FindOverlap(record.Site(), record.SiteEnd())))
        obstacle = Placement::Overlaps;
    else if ((other = hooks.FindInstalledExitInto(begin, record.SiteEnd())))
        obstacle = Placement::LiveExitInside;
    else if ((other = hooks.FindRetiredExitInto(begin, record.SiteEnd())))
        obstacle = Placement::RetiredHookInUse;
    if (other) at = other->Site();
    return obstacle;
}

// While frozen: checks that every thread is held and that no thread can come out of another hook's
// trampoline into the bytes about to be replaced, moves threads out of them and writes the jump.
Placement Place(ThreadFreeze& freeze, const HookRecord& record, std::uintptr_t& at)
{
    if (!freeze.AllFrozen()) return Placement::ThreadNotHeld;
    const Placement obstacle = FindObstacle(record, at);
    if (obstacle != Placement::Placed) return obstacle;
    if (!MoveThreadsIntoTrampoline(freeze, record, at)) return Placement::Stuck;
    WriteHeldCode(record.target, record.patch, record.code.displacedLength);
    MapHookSite(record.SlotBegin(), record.code.displacedLength);
    return Placement::Placed;
}

// While frozen. False when the record must wait for a thread to leave a removed hook (unless `last`).
bool PlaceAlone(ThreadFreeze& freeze, HookRecord& record, HookFailure& failure, bool last)
{
    std::uintptr_t at = 0;
    switch (Place(freeze, record, at))
    {
    case Placement::Placed:
        record.state = State::Placed;
        Hooks().AddInstalled(&record);
        return true;
    case Placement::Stuck:
        record.threadsMovedIn = true;
        Mark(record, failure, HookError::CannotRelocate, at);
        return true;
    case Placement::ThreadNotHeld:
        Mark(record, failure, HookError::ThreadNotHeld, record.Site());
        return true;
    case Placement::Overlaps:
        Mark(record, failure, HookError::OverlapsHook, at);
        return true;
    case Placement::LiveExitInside:
        Mark(record, failure, HookError::BranchIntoSite, at);
        return true;
    case Placement::RetiredHookInUse:
        if (!last) return false;
        Mark(record, failure, HookError::RetiredHookInUse, at);
        return true;
    }
    return true;
}

// While frozen: takes out a jump written in this same freeze. No thread has run since, so the threads
// in its trampoline are the ones its placement moved there, and they go back.
void TakeOut(ThreadFreeze& freeze, HookRecord& record)
{
    MoveThreadsOutOfTrampoline(freeze, record);
    WriteHeldCode(record.target, record.original, record.code.displacedLength);
    MapHookSite(record.SlotBegin(), 0);
    Hooks().RemoveInstalled(&record);
    record.threadsMovedIn |= freeze.AnyThreadMayBeIn(record.SlotBegin(), record.SlotEnd());
}

// While frozen, for the second of a tied pair, whose first went in during this freeze or waits: the
// second goes in too, or the first comes out again (to wait with it, or to fail with it).
bool PlaceSecondOfPair(ThreadFreeze& freeze, HookRecord& record, HookFailure& failure, bool last)
{
    HookRecord& first = *record.partner;
    if (first.state == State::Pending) return false; // it waits for a removed hook: so does this
    const bool placedOrFailed = PlaceAlone(freeze, record, failure, last);
    if (record.state == State::Placed) return true;
    TakeOut(freeze, first);
    first.state = placedOrFailed ? State::Failed : State::Pending;
    return placedOrFailed;
}

// While frozen. False when the record must wait for a thread to leave a removed hook (unless `last`).
bool PlaceOne(ThreadFreeze& freeze, HookRecord& record, HookFailure& failure, bool last)
{
    if (!record.partner) return PlaceAlone(freeze, record, failure, last);
    if (record.partner->state == State::Failed)
    {
        Mark(record, failure, HookError::PartnerNotWritten, record.partner->Site());
        return true;
    }
    if (record.decidesPair) return PlaceSecondOfPair(freeze, record, failure, last);
    return PlaceAlone(freeze, record, failure, last);
}

// One freeze: every record still pending is placed, or fails. True when one must wait for a thread to
// leave a removed hook.
bool PlacePending(HookRecord* const* records, std::size_t count, HookFailure* failures, bool last,
                  const void* callerFrame)
{
    bool waitForRetired = false;
    ThreadFreeze freeze(callerFrame); // from here to the end: no allocation, no logging
    Hooks().CountFreeze();
    Hooks().MarkReclaimable(freeze);
    for (std::size_t i = 0; i < count; ++i)
        if (records[i]->state == State::Pending)
            waitForRetired |= !PlaceOne(freeze, *records[i], failures[i], last);
    return waitForRetired;
}
} // namespace

void CommitHooks(HookRecord* const* records, std::size_t count, HookFailure* failures,
                 const void* callerFrame)
{
    // Made writable before the freeze and given back after it, so the frozen window holds nothing but
    // the writes and the thread moves.
    std::vector<std::unique_ptr<WritableCode>> writable;
    writable.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        writable.push_back(
            std::make_unique<WritableCode>(records[i]->target, records[i]->code.displacedLength));
        if (!writable.back()->Ok())
            Mark(*records[i], failures[i], HookError::ProtectionRefused, records[i]->Site());
    }
    Hooks().MakeRoomForPlacing(count);
    for (int wait = 0;; ++wait)
    {
        const bool waitForRetired =
            PlacePending(records, count, failures, wait == kMaxRetiredWaits, callerFrame);
        Hooks().ReleaseReclaimed();
        if (!waitForRetired) break;
        Sleep(1); // a thread in a removed hook leaves it within a callback's time
    }
}
