// Removes a hook: the game's bytes go back, or the hook stays and passes threads on; the callback stops.
//
// The plugin removes hooks when it unloads: at process exit the other threads are gone and nothing is put
// back; after FreeLibrary while the game runs they are not, and a thread may be inside a callback whose
// code is about to be unmapped, so the stub stops calling the callback first and the removal waits for such
// a thread to come out of it.
#include "memory/hook/removal.hpp"

#include "memory/hook/code_write.hpp"
#include "memory/hook/hook_map.hpp"
#include "memory/hook/hook_registry.hpp"
#include "memory/hook/threads.hpp"
#include "memory/hook/trampoline_moves.hpp"

#include <windows.h>

#include <cstring>

namespace
{
void (*removalReport)(const void* site, HookRemovalNote note) = nullptr;

// How long a removal waits for threads to come out of the callback: callbacks run for microseconds.
constexpr ULONGLONG kCallbackWaitMs = 500;

void Report(const HookRecord& record, HookRemovalNote note)
{
    if (removalReport) removalReport(record.target, note);
}

bool SiteHoldsOurJump(const HookRecord& record)
{
    return std::memcmp(record.target, record.patch, record.code.displacedLength) == 0;
}

// From now on a thread that enters the stub calls the `ret` at the end of the stub's room instead of the
// callback, and so runs the displaced instructions and goes on, touching no code of a plugin that may be
// unloaded next. The stub calls through an aligned word of its own: one store changes it for every
// thread at once, whether running or held, and a thread that has read the old one is inside the
// callback already.
void StopCallingBack(HookRecord& record)
{
    const auto ret = reinterpret_cast<LONG64>(record.slot + kPassOnRetOffset);
    auto* callbackWord =
        reinterpret_cast<volatile LONG64*>(record.slot + record.stubSize - kStubCallbackFromEnd);
    InterlockedExchange64(callbackWord, ret);
}

// While frozen: why the hook must stay where it is, or TakenOut when the game's bytes can go back.
HookRemovalNote WhyLeftInPlace(const ThreadFreeze& freeze, const WritableCode& writable,
                               const HookRecord& record)
{
    if (!writable.Ok()) return HookRemovalNote::SiteNotWritable;
    // Bytes written while a thread runs might be executed half old, half new.
    if (!freeze.AllFrozen()) return HookRemovalNote::ThreadNotHeld;
    // Bytes that are no longer our jump are another plugin's hook over ours: writing the game's bytes
    // back would take it out (and its own removal would later put back a jump into memory we had freed).
    if (!SiteHoldsOurJump(record)) return HookRemovalNote::LeftToNeighbour;
    return HookRemovalNote::TakenOut;
}

// Whether a thread other than this one may still run the callback: its stack holds the stub's return
// address (the callback's own frames and whatever it called lie below it), or it cannot be told.
bool CallbackMayRun(const ThreadFreeze& freeze, const HookRecord& record)
{
    return !freeze.AllFrozen() ||
           freeze.AnyOtherThreadMayBeIn(record.SlotBegin(), record.SlotBegin() + record.stubSize);
}

// After StopCallingBack no thread enters the callback again; one that was inside finishes its pass
// through the stub and the trampoline, which stay. False when one may still be inside when the time is
// up.
bool WaitForCallbackToEnd(const HookRecord& record, const void* callerFrame)
{
    const ULONGLONG start = GetTickCount64();
    do
    {
        Sleep(1);
        ThreadFreeze freeze(callerFrame);
        Hooks().CountFreeze();
        if (!CallbackMayRun(freeze, record)) return true;
    } while (GetTickCount64() - start < kCallbackWaitMs);
    return false;
}

// What one removal found while the game's threads were held.
struct Removal
{
    HookRemovalNote note = HookRemovalNote::TakenOut;
    bool callbackMayRun = false;
};

// While frozen: the game's bytes go back, or the stub leads straight on from now on.
void TakeOutOrLeave(ThreadFreeze& freeze, HookRecord& record, HookRemovalNote note)
{
    // The game's bytes again, or the other plugin's: no longer ours.
    if (note == HookRemovalNote::TakenOut || note == HookRemovalNote::LeftToNeighbour)
        MapHookSite(record.SlotBegin(), 0);
    if (note == HookRemovalNote::TakenOut)
    {
        MoveThreadsOutOfTrampoline(freeze, record);
        WriteHeldCode(record.target, record.original, record.code.displacedLength);
    }
    else if (freeze.AllFrozen())
        LeadStubStraightOn(record.slot, record.Trampoline()); // the rest of its life: straight on
}

// One freeze: takes the hook out or leaves it, and notes whether its slot can go at once.
Removal RemoveWhileFrozen(HookRecord& record, const WritableCode& writable, const void* callerFrame)
{
    Removal removal;
    ThreadFreeze freeze(callerFrame); // no allocation, no logging until it ends
    Hooks().CountFreeze();
    removal.note = WhyLeftInPlace(freeze, writable, record);
    TakeOutOrLeave(freeze, record, removal.note);
    Hooks().MarkReclaimable(freeze);
    // A callback that removes its own hook is still inside the slot: it stays until left.
    record.reclaim = removal.note == HookRemovalNote::TakenOut && freeze.AllFrozen() &&
                     !freeze.AnyThreadMayBeIn(record.SlotBegin(), record.SlotEnd());
    removal.callbackMayRun = CallbackMayRun(freeze, record);
    return removal;
}
} // namespace

// Either way the callback is never called again once this returns (but for a thread that was still inside
// it when the time was up, which the report hears of): the plugin may be unloaded right after.
void RemoveHook(HookRecord* record, const void* callerFrame)
{
    StopCallingBack(*record);
    WritableCode writable(record->target, record->code.displacedLength);
    Hooks().RemoveInstalled(record);
    Hooks().MakeRoomForRemoving();
    const Removal removal = RemoveWhileFrozen(*record, writable, callerFrame);
    if (removal.callbackMayRun && !WaitForCallbackToEnd(*record, callerFrame))
        Report(*record, HookRemovalNote::CallbackStillRunning);
    if (removal.note == HookRemovalNote::TakenOut)
    {
        Hooks().Retire(record);
        return;
    }
    Hooks().LeaveInPlace(record);
    Report(*record, removal.note);
}

void ReportRemovalsTo(void (*report)(const void* site, HookRemovalNote note))
{
    removalReport = report;
}
