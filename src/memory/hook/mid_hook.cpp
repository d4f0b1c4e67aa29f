#include "memory/hook/mid_hook.hpp"
#include "memory/hook/lock.hpp"

#include "memory/hook/callback_check.hpp"
#include "memory/hook/code_write.hpp"
#include "memory/hook/hook_map.hpp"
#include "memory/hook/near_alloc.hpp"
#include "memory/hook/process_exit.hpp"
#include "memory/hook/relocate.hpp"
#include "memory/hook/site_check.hpp"
#include "memory/hook/stub.hpp"
#include "memory/hook/threads.hpp"
#include "memory/hook/unwind.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// A hook's slot holds its stub, then its trampoline (the displaced instructions and the jump back).
//
// Removing a hook puts the game's bytes back at once, but a thread may still be inside the stub, the
// callback, the trampoline or a function that a displaced call went to. So a removed hook's record is
// retired, not freed: its slot is given back at a later install or removal, when, with every thread
// frozen, no instruction pointer lies in the slot and no stack holds a return address into it. The plugin
// removes hooks when it unloads: at process exit the other threads are gone and nothing is put back; after
// FreeLibrary while the game runs they are not, and a thread may be inside a callback whose code is about
// to be unmapped, so the stub stops calling the callback first and the removal waits for such a thread to
// come out of it.
//
// Two hooks on one address are not supported: the second would displace the first one's jump, and only
// removal in the reverse order would put the game's bytes back.

namespace
{
constexpr std::size_t kNearJumpSize = 5;  // jmp rel32
constexpr std::size_t kFarJumpSize = 14;  // jmp qword [rip+0]; dq address
constexpr std::size_t kSiteCopySize = 32; // enough for 14 bytes of whole instructions, each at most 15
constexpr std::size_t kTrampolineOffset = kMaxStubSize + 1;
constexpr std::size_t kPassOnRetOffset = kMaxStubSize; // a `ret` for a hook left to a neighbour
static_assert(kTrampolineOffset + RelocatedCode::kMaxBytes + kSlotUnwindSize <= kHookSlotSize,
              "stub, trampoline and unwind records fit a slot");

constexpr DWORD kExecutableReadable = PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kReadable = kExecutableReadable | PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY;

bool IsCommitted(const MEMORY_BASIC_INFORMATION& info, DWORD protections)
{
    return info.State == MEM_COMMIT && !(info.Protect & PAGE_GUARD) && (info.Protect & protections);
}

// Copies up to kSiteCopySize bytes of the target into `out` (the rest int3) and returns how many could be
// read: 0 unless the target itself is committed executable code.
std::size_t CopySiteBytes(const std::uint8_t* target, std::uint8_t* out)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(target, &info, sizeof(info)) || !IsCommitted(info, kExecutableReadable)) return 0;
    std::size_t readable = 0;
    for (;;)
    {
        const auto regionEnd = static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize;
        readable = static_cast<std::size_t>(regionEnd - target);
        if (readable >= kSiteCopySize || !VirtualQuery(regionEnd, &info, sizeof(info)) ||
            !IsCommitted(info, kReadable))
            break;
    }
    if (readable > kSiteCopySize) readable = kSiteCopySize;
    std::memset(out, 0xCC, kSiteCopySize);
    std::memcpy(out, target, readable);
    return readable;
}

// The jump written over the hook site, padded with int3 to the end of the displaced instructions.
void BuildSitePatch(std::uint8_t* patch, std::size_t length, std::uintptr_t site, std::uintptr_t stub,
                    bool nearJump)
{
    std::memset(patch, 0xCC, length);
    if (nearJump)
    {
        const auto rel = static_cast<std::int32_t>(stub - (site + kNearJumpSize));
        patch[0] = 0xE9; // jmp rel32
        std::memcpy(patch + 1, &rel, 4);
        return;
    }
    const std::uint8_t jmpRip[] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp qword [rip+0], the address follows
    std::memcpy(patch, jmpRip, sizeof(jmpRip));
    std::memcpy(patch + sizeof(jmpRip), &stub, 8);
}

void WriteCode(void* address, const void* bytes, std::size_t length)
{
    std::memcpy(address, bytes, length);
    FlushInstructionCache(GetCurrentProcess(), address, length);
}
} // namespace

struct MidFunctionHook::Record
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
    Record* partner = nullptr;
    bool decidesPair = false;
    std::uint64_t retiredInFreeze = 0;
    bool reclaim = false;

    std::uintptr_t Site() const { return reinterpret_cast<std::uintptr_t>(target); }
    std::uintptr_t Trampoline() const { return reinterpret_cast<std::uintptr_t>(slot) + kTrampolineOffset; }
    std::uintptr_t SlotBegin() const { return reinterpret_cast<std::uintptr_t>(slot); }
    std::uintptr_t SlotEnd() const { return SlotBegin() + kHookSlotSize; }
};

struct HookInstaller
{
    using Record = MidFunctionHook::Record;

    static inline SRWLOCK lock = SRWLOCK_INIT; // one install or removal at a time
    static inline std::uint64_t freezes = 0;
    // How often an install waits 1 ms for threads to leave a removed hook whose way back it would cover.
    static constexpr int kMaxRetiredWaits = 200;

    // Never destroyed: hook objects that are statics of other files may be removed after this file's
    // statics are gone.
    static std::vector<Record*>& Retired()
    {
        static auto* retired = new std::vector<Record*>;
        return *retired;
    }

    // Hooks in place now, never destroyed for the same reason.
    static std::vector<Record*>& Installed()
    {
        static auto* installed = new std::vector<Record*>;
        return *installed;
    }

    static bool Fail(HookFailure& failure, HookError error, std::uintptr_t at)
    {
        failure.error = error;
        failure.at = at;
        return false;
    }

    static void ReleaseSlot(std::uint8_t* slot)
    {
        UnmapHook(reinterpret_cast<std::uintptr_t>(slot));
        UnregisterSlotUnwindData(slot);
        FreeHookSlot(slot);
    }

    static Record* Refuse(HookFailure& failure, HookError error, std::uintptr_t at)
    {
        Fail(failure, error, at);
        return nullptr;
    }

    // Fills the record's slot and trampoline. Nothing of the game is touched yet.
    static bool Prepare(Record& record, MidHookCallback callback, std::size_t readable, HookFailure& failure)
    {
        const std::uintptr_t site = record.Site();
        record.slot = AllocateHookSlot(site);
        if (!record.slot) return Fail(failure, HookError::NoMemory, site);
        record.nearJump = IsRel32Reachable(site + kNearJumpSize, record.SlotBegin());
        const std::size_t jumpSize = record.nearJump ? kNearJumpSize : kFarJumpSize;
        if (!RelocateInstructions(record.original, site, jumpSize, record.Trampoline(), record.code, failure))
        {
            if (failure.error == HookError::None) Fail(failure, HookError::CannotRelocate, site);
            return false;
        }
        if (record.code.displacedLength > readable)
            return Fail(failure, HookError::UnreadableTarget, site + readable);
        if (!CheckSiteInFunction(record.target, record.code.displacedLength,
                                 FindFunctionExtent(record.target), failure))
            return false;
        // A callback whose code can change nothing beyond the record and MXCSR gets the light stub.
        CodeRange callbackCode;
        const ExtendedState& state =
            CallbackStaysInRecord(callback, &callbackCode) ? LightExtendedState() : HookExtendedState();
        std::uint8_t stub[kMaxStubSize];
        const std::size_t stubSize = EmitHookStub(stub, callback, record.Trampoline(), site, state);
        record.stubSize = stubSize;
        std::memcpy(record.slot, stub, stubSize);
        record.slot[kPassOnRetOffset] = 0xC3; // ret: what the stub calls once the hook is removed
        std::memcpy(record.slot + kTrampolineOffset, record.code.bytes, record.code.size);
        FlushInstructionCache(GetCurrentProcess(), record.slot, kHookSlotSize);
        if (!RegisterSlotUnwindData(record.slot, stubSize, HookStubFrame(state), record.Trampoline(), site,
                                    record.code))
            return Fail(failure, HookError::NoMemory, site);
        MapHook({site, record.SlotBegin(), kHookSlotSize, stubSize, kTrampolineOffset, record.code.size,
                 reinterpret_cast<std::uintptr_t>(callbackCode.begin),
                 reinterpret_cast<std::uintptr_t>(callbackCode.end)});
        return true;
    }

    // Threads stopped inside the bytes about to be replaced go to the same instruction in the trampoline.
    // A thread at the site's first byte stays: it will take the jump. False when a thread cannot be
    // moved, `stuck` saying where: between instruction starts (which a suspended thread cannot be; nothing
    // is moved then) or its context refused to change (threads moved before it run the trampoline).
    static bool MoveThreadsIntoTrampoline(ThreadFreeze& freeze, const Record& record, std::uintptr_t& stuck)
    {
        const std::uintptr_t site = record.Site();
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < freeze.Count(); ++i)
            {
                const std::uintptr_t rip = freeze.InstructionPointer(i);
                if (rip <= site || rip >= site + record.code.displacedLength) continue;
                const int k = FindOffset(record.code.originalOffset, record.code.count, rip - site);
                if (k < 0)
                {
                    stuck = rip;
                    return false;
                }
                if (pass == 1 &&
                    !freeze.MoveInstructionPointer(i, record.Trampoline() + record.code.relocatedOffset[k]))
                {
                    stuck = rip;
                    return false;
                }
            }
        return true;
    }

    // Threads stopped at the start of a relocated instruction go back to the game's instruction. Any other
    // thread in the slot stays and finishes there: the slot lives on until it has left.
    static void MoveThreadsOutOfTrampoline(ThreadFreeze& freeze, const Record& record)
    {
        const std::uintptr_t trampoline = record.Trampoline();
        for (std::size_t i = 0; i < freeze.Count(); ++i)
        {
            const std::uintptr_t rip = freeze.InstructionPointer(i);
            if (rip < trampoline || rip >= trampoline + record.code.size) continue;
            const int k = FindOffset(record.code.relocatedOffset, record.code.count, rip - trampoline);
            if (k >= 0) freeze.MoveInstructionPointer(i, record.Site() + record.code.originalOffset[k]);
        }
    }

    static int FindOffset(const std::uint8_t* offsets, std::size_t count, std::uintptr_t offset)
    {
        for (std::size_t k = 0; k < count; ++k)
            if (offsets[k] == offset) return static_cast<int>(k);
        return -1;
    }

    // While frozen: flags retired records from earlier freezes that no thread can be using any more.
    static void MarkReclaimable(const ThreadFreeze& freeze)
    {
        if (!freeze.AllFrozen()) return;
        for (Record* record : Retired())
            if (record->retiredInFreeze < freezes &&
                !freeze.AnyThreadMayBeIn(record->SlotBegin(), record->SlotEnd()))
                record->reclaim = true;
    }

    // After the freeze: frees what MarkReclaimable flagged.
    static void ReleaseReclaimed()
    {
        std::vector<Record*>& retired = Retired();
        for (std::size_t i = 0; i < retired.size();)
        {
            Record* record = retired[i];
            if (!record->reclaim)
            {
                ++i;
                continue;
            }
            ReleaseSlot(record->slot);
            delete record;
            retired[i] = retired.back();
            retired.pop_back();
        }
    }

    static void Retire(Record* record)
    {
        record->retiredInFreeze = freezes;
        Retired().push_back(record);
        ReleaseReclaimed();
    }

    // Hooks prepared while a batch is open on its thread, written when it ends.
    static inline DWORD batchThread = 0;
    static std::vector<Record*>& Pending()
    {
        static auto* pending = new std::vector<Record*>;
        return *pending;
    }

    static Record* Install(std::uint8_t* target, MidHookCallback callback, HookFailure& failure,
                           const void* callerFrame)
    {
        const std::uintptr_t site = reinterpret_cast<std::uintptr_t>(target);
        if (!target || !callback) return Refuse(failure, HookError::NullTarget, site);
        ProcessIsExiting(); // asked now, so that its lookup is done: at exit the loader is busy unloading
        std::unique_ptr<Record> record(new (std::nothrow) Record);
        if (!record) return Refuse(failure, HookError::NoMemory, site);
        record->target = target;
        const std::size_t readable = CopySiteBytes(target, record->original);
        if (!readable) return Refuse(failure, HookError::UnreadableTarget, site);

        ExclusiveLock guard(lock);
        if (!Prepare(*record, callback, readable, failure))
        {
            if (record->slot) ReleaseSlot(record->slot);
            return nullptr;
        }
        BuildSitePatch(record->patch, record->code.displacedLength, site, record->SlotBegin(),
                       record->nearJump);
        if (batchThread == GetCurrentThreadId())
        {
            Pending().push_back(record.get());
            return record.release();
        }
        Record* one = record.get();
        HookFailure result;
        Commit(&one, 1, &result, callerFrame);
        if (record->state == Record::State::Placed) return record.release();
        failure = result;
        Discard(record.release());
        return nullptr;
    }

    // A record whose jump was never written: its slot goes at once, unless threads were moved into it.
    static void Discard(Record* record)
    {
        if (record->threadsMovedIn)
        {
            Retire(record);
            return;
        }
        ReleaseSlot(record->slot);
        delete record;
    }

    // Writes the jumps of `count` prepared records within one freeze (waiting a little for threads to leave
    // removed hooks in the way). Each record ends Placed, or Failed with its reason in `failures`.
    static void Commit(Record* const* records, std::size_t count, HookFailure* failures,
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
        Retired().reserve(Retired().size() + count);
        Installed().reserve(Installed().size() + count);
        for (int wait = 0;; ++wait)
        {
            bool waitForRetired = false;
            {
                ThreadFreeze freeze(
                    callerFrame); // from here to the end of the block: no allocation, no logging
                ++freezes;
                MarkReclaimable(freeze);
                for (std::size_t i = 0; i < count; ++i)
                    if (records[i]->state == Record::State::Pending)
                        waitForRetired |=
                            !PlaceOne(freeze, *records[i], failures[i], wait == kMaxRetiredWaits);
            }
            ReleaseReclaimed();
            if (!waitForRetired) break;
            Sleep(1); // a thread in a removed hook leaves it within a callback's time
        }
    }

    static void Mark(Record& record, HookFailure& failure, HookError error, std::uintptr_t at)
    {
        record.state = Record::State::Failed;
        Fail(failure, error, at);
    }

    // While frozen. False when the record must wait for a thread to leave a removed hook (unless `last`).
    static bool PlaceOne(ThreadFreeze& freeze, Record& record, HookFailure& failure, bool last)
    {
        if (!record.partner) return PlaceAlone(freeze, record, failure, last);
        if (record.partner->state == Record::State::Failed)
        {
            Mark(record, failure, HookError::PartnerNotWritten, record.partner->Site());
            return true;
        }
        if (record.decidesPair) return PlaceSecondOfPair(freeze, record, failure, last);
        return PlaceAlone(freeze, record, failure, last);
    }

    // While frozen, for the second of a tied pair, whose first went in during this freeze or waits: the
    // second goes in too, or the first comes out again (to wait with it, or to fail with it).
    static bool PlaceSecondOfPair(ThreadFreeze& freeze, Record& record, HookFailure& failure, bool last)
    {
        Record& first = *record.partner;
        if (first.state == Record::State::Pending) return false; // it waits for a removed hook: so does this
        const bool placedOrFailed = PlaceAlone(freeze, record, failure, last);
        if (record.state == Record::State::Placed) return true;
        TakeOut(freeze, first);
        first.state = placedOrFailed ? Record::State::Failed : Record::State::Pending;
        return placedOrFailed;
    }

    // While frozen: takes out a jump written in this same freeze. No thread has run since, so the threads
    // in its trampoline are the ones its placement moved there, and they go back.
    static void TakeOut(ThreadFreeze& freeze, Record& record)
    {
        MoveThreadsOutOfTrampoline(freeze, record);
        WriteCode(record.target, record.original, record.code.displacedLength);
        MapHookSite(record.SlotBegin(), 0);
        std::vector<Record*>& installed = Installed();
        installed.erase(std::remove(installed.begin(), installed.end(), &record), installed.end());
        record.threadsMovedIn |= freeze.AnyThreadMayBeIn(record.SlotBegin(), record.SlotEnd());
    }

    // While frozen. False when the record must wait for a thread to leave a removed hook (unless `last`).
    static bool PlaceAlone(ThreadFreeze& freeze, Record& record, HookFailure& failure, bool last)
    {
        std::uintptr_t at = 0;
        switch (Place(freeze, record, at))
        {
        case Placement::Placed:
            record.state = Record::State::Placed;
            Installed().push_back(&record);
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

    // Writes every hook prepared since the batch began; `report` hears of each that could not be written.
    static void EndBatch(void (*report)(const void* site, const HookFailure& failure),
                         const void* callerFrame)
    {
        ExclusiveLock guard(lock);
        batchThread = 0;
        std::vector<Record*> pending;
        pending.swap(Pending());
        std::vector<HookFailure> failures(pending.size());
        Commit(pending.data(), pending.size(), failures.data(), callerFrame);
        for (std::size_t i = 0; i < pending.size(); ++i)
            if (pending[i]->state == Record::State::Failed && report)
                report(pending[i]->target,
                       failures[i].error != HookError::None ? failures[i] : TakenOutWith(*pending[i]));
        for (Record* record : pending)
            Untie(*record);
    }

    // The failure of a hook that was written, then taken out again because its partner could not be.
    static HookFailure TakenOutWith(const Record& record)
    {
        return {HookError::PartnerNotWritten, record.partner ? record.partner->Site() : 0};
    }

    static void Tie(MidFunctionHook& one, MidFunctionHook& other)
    {
        ExclusiveLock guard(lock);
        std::vector<Record*>& pending = Pending();
        const auto first = std::find(pending.begin(), pending.end(), one.record_);
        const auto second = std::find(pending.begin(), pending.end(), other.record_);
        if (first == pending.end() || second == pending.end() || first == second) return;
        (*first)->partner = *second;
        (*second)->partner = *first;
        (first < second ? *second : *first)->decidesPair = true;
    }

    static void Untie(Record& record)
    {
        if (!record.partner) return;
        record.partner->partner = nullptr;
        record.partner->decidesPair = false;
        record.partner = nullptr;
    }

    enum class Placement
    {
        Placed,
        Stuck,            // a thread inside the displaced bytes could not be moved (`stuck`)
        ThreadNotHeld,    // nothing written
        Overlaps,         // the bytes are another hook's (`stuck`: that hook)
        LiveExitInside,   // another hook's trampoline continues inside the new jump (`stuck`: that hook)
        RetiredHookInUse, // a removed hook's trampoline, still in use, would (`stuck`: that hook)
    };

    // While frozen: checks that every thread is held and that no thread can come out of another hook's
    // trampoline into the bytes about to be replaced, moves threads out of them and writes the jump.
    static Placement Place(ThreadFreeze& freeze, const Record& record, std::uintptr_t& stuck)
    {
        if (!freeze.AllFrozen()) return Placement::ThreadNotHeld;
        const std::uintptr_t begin = record.Site() + 1;
        const std::uintptr_t end = record.Site() + record.code.displacedLength;
        for (const Record* other : Installed())
            if (other->Site() < end && record.Site() < other->Site() + other->code.displacedLength)
            {
                stuck = other->Site();
                return Placement::Overlaps;
            }
        for (const Record* other : Installed())
            if (ExitsInside(*other, begin, end))
            {
                stuck = other->Site();
                return Placement::LiveExitInside;
            }
        for (const Record* retired : Retired())
            if (!retired->reclaim && ExitsInside(*retired, begin, end))
            {
                stuck = retired->Site();
                return Placement::RetiredHookInUse;
            }
        if (!MoveThreadsIntoTrampoline(freeze, record, stuck)) return Placement::Stuck;
        WriteCode(record.target, record.patch, record.code.displacedLength);
        MapHookSite(record.SlotBegin(), record.code.displacedLength);
        return Placement::Placed;
    }

    // Whether a thread leaving `record`'s trampoline (its jump back, the return address of its final call,
    // a relocated branch) lands in [begin, end).
    static bool ExitsInside(const Record& record, std::uintptr_t begin, std::uintptr_t end)
    {
        for (std::size_t i = 0; i < record.code.exitCount; ++i)
            if (record.code.exits[i] >= begin && record.code.exits[i] < end) return true;
        return false;
    }

    static void Release(Record* record, const void* callerFrame)
    {
        ExclusiveLock guard(lock);
        if (record->state == Record::State::Placed)
        {
            Remove(record, callerFrame);
            return;
        }
        std::vector<Record*>& pending = Pending();
        pending.erase(std::remove(pending.begin(), pending.end(), record), pending.end());
        Untie(*record);
        Discard(record);
    }

    static inline void (*removalReport)(const void* site, HookRemovalNote note) = nullptr;

    // Hooks left in place when removed (another plugin's hook over ours, a site that could not be made
    // writable, a thread that could not be held): never freed, they pass threads on.
    static std::vector<Record*>& LeftInPlace()
    {
        static auto* left = new std::vector<Record*>;
        return *left;
    }

    static bool SiteHoldsOurJump(const Record& record)
    {
        return std::memcmp(record.target, record.patch, record.code.displacedLength) == 0;
    }

    // From now on a thread that enters the stub calls the `ret` at the end of the stub's room instead of the
    // callback, and so runs the displaced instructions and goes on, touching no code of a plugin that may be
    // unloaded next. The stub calls through an aligned word of its own: one store changes it for every
    // thread at once, whether running or held, and a thread that has read the old one is inside the
    // callback already.
    static void StopCallingBack(Record& record)
    {
        const auto ret = reinterpret_cast<LONG64>(record.slot + kPassOnRetOffset);
        auto* callbackWord =
            reinterpret_cast<volatile LONG64*>(record.slot + record.stubSize - kStubCallbackFromEnd);
        InterlockedExchange64(callbackWord, ret);
    }

    // While frozen: why the hook must stay where it is, or TakenOut when the game's bytes can go back.
    static HookRemovalNote WhyLeftInPlace(const ThreadFreeze& freeze, const WritableCode& writable,
                                          const Record& record)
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
    static bool CallbackMayRun(const ThreadFreeze& freeze, const Record& record)
    {
        return !freeze.AllFrozen() ||
               freeze.AnyOtherThreadMayBeIn(record.SlotBegin(), record.SlotBegin() + record.stubSize);
    }

    // How long a removal waits for threads to come out of the callback: callbacks run for microseconds.
    static constexpr ULONGLONG kCallbackWaitMs = 500;

    // After StopCallingBack no thread enters the callback again; one that was inside finishes its pass
    // through the stub and the trampoline, which stay. False when one may still be inside when the time is
    // up.
    static bool WaitForCallbackToEnd(const Record& record, const void* callerFrame)
    {
        const ULONGLONG start = GetTickCount64();
        do
        {
            Sleep(1);
            ThreadFreeze freeze(callerFrame);
            ++freezes;
            if (!CallbackMayRun(freeze, record)) return true;
        } while (GetTickCount64() - start < kCallbackWaitMs);
        return false;
    }

    // Takes the hook out: the game's bytes go back, or, when they cannot, the hook stays and passes threads
    // on. Either way the callback is never called again once this returns (but for a thread that was still
    // inside it when the time was up, which the report hears of): the plugin may be unloaded right after.
    static void Remove(Record* record, const void* callerFrame)
    {
        StopCallingBack(*record);
        const std::size_t length = record->code.displacedLength;
        WritableCode writable(record->target, length);
        std::vector<Record*>& installed = Installed();
        installed.erase(std::remove(installed.begin(), installed.end(), record), installed.end());
        Retired().reserve(Retired().size() + 1);
        LeftInPlace().reserve(LeftInPlace().size() + 1);
        HookRemovalNote note = HookRemovalNote::TakenOut;
        bool callbackMayRun = false;
        {
            ThreadFreeze freeze(callerFrame); // no allocation, no logging until the block ends
            ++freezes;
            note = WhyLeftInPlace(freeze, writable, *record);
            // The game's bytes again, or the other plugin's: no longer ours.
            if (note == HookRemovalNote::TakenOut || note == HookRemovalNote::LeftToNeighbour)
                MapHookSite(record->SlotBegin(), 0);
            if (note == HookRemovalNote::TakenOut)
            {
                MoveThreadsOutOfTrampoline(freeze, *record);
                WriteCode(record->target, record->original, length);
            }
            else if (freeze.AllFrozen())
                LeadStubStraightOn(record->slot, record->Trampoline()); // the rest of its life: straight on
            MarkReclaimable(freeze);
            // A callback that removes its own hook is still inside the slot: it stays until left.
            record->reclaim = note == HookRemovalNote::TakenOut && freeze.AllFrozen() &&
                              !freeze.AnyThreadMayBeIn(record->SlotBegin(), record->SlotEnd());
            callbackMayRun = CallbackMayRun(freeze, *record);
        }
        if (callbackMayRun && !WaitForCallbackToEnd(*record, callerFrame))
            Report(*record, HookRemovalNote::CallbackStillRunning);
        if (note == HookRemovalNote::TakenOut)
        {
            Retire(record);
            return;
        }
        LeftInPlace().push_back(record);
        ReleaseReclaimed();
        Report(*record, note);
    }

    static void Report(const Record& record, HookRemovalNote note)
    {
        if (removalReport) removalReport(record.target, note);
    }
};

MidFunctionHook::MidFunctionHook(MidFunctionHook&& other) noexcept : record_(other.record_)
{
    other.record_ = nullptr;
}

MidFunctionHook& MidFunctionHook::operator=(MidFunctionHook&& other) noexcept
{
    if (this != &other)
    {
        Reset();
        record_ = other.record_;
        other.record_ = nullptr;
    }
    return *this;
}

MidFunctionHook::~MidFunctionHook()
{
    Reset();
}

void MidFunctionHook::Reset()
{
    if (!record_) return;
    const int callerFrame = 0;
    if (!ProcessIsExiting()) HookInstaller::Release(record_, &callerFrame);
    record_ = nullptr;
}

bool MidFunctionHook::IsInstalled() const
{
    return record_ && record_->state != Record::State::Failed;
}

void SetHookRemovalReport(void (*report)(const void* site, HookRemovalNote note))
{
    ExclusiveLock guard(HookInstaller::lock);
    HookInstaller::removalReport = report;
}

void BeginHookBatch()
{
    ExclusiveLock guard(HookInstaller::lock);
    HookInstaller::batchThread = GetCurrentThreadId();
}

void EndHookBatch(void (*report)(const void* site, const HookFailure& failure))
{
    const int callerFrame = 0;
    HookInstaller::EndBatch(report, &callerFrame);
}

void WriteTogether(MidFunctionHook& one, MidFunctionHook& other)
{
    HookInstaller::Tie(one, other);
}

MidFunctionHook CreateMidFunctionHook(void* target, MidHookCallback callback, HookFailure* failure)
{
    HookFailure ignored;
    HookFailure& result = failure ? *failure : ignored;
    result = HookFailure{};
    MidFunctionHook hook;
    const int callerFrame = 0;
    hook.record_ = HookInstaller::Install(static_cast<std::uint8_t*>(target), callback, result, &callerFrame);
    return hook;
}
