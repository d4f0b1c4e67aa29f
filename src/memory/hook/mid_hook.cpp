// The kit's public interface: creating and removing hooks, batches and pairs. Each call takes the kit's
// lock and hands the work down: building a hook (hook_builder), writing it in a transaction, alone or with
// its batch (transaction, hook_batch), and removing it (removal).
//
// Two hooks on one address are not supported: the second would displace the first one's jump, and only
// removal in the reverse order would put the game's bytes back.
#include "memory/hook/mid_hook.hpp"

#include "memory/hook/hook_batch.hpp"
#include "memory/hook/hook_builder.hpp"
#include "memory/hook/hook_record.hpp"
#include "memory/hook/hook_registry.hpp"
#include "memory/hook/lock.hpp"
#include "memory/hook/process_exit.hpp"
#include "memory/hook/removal.hpp"
#include "memory/hook/transaction.hpp"

#include <memory>
#include <new>

namespace
{
HookRecord* Refuse(HookFailure& failure, HookError error, std::uintptr_t at)
{
    Fail(failure, error, at);
    return nullptr;
}

// Writes a hook made outside a batch at once, as a one-record transaction. Null when it could not be.
HookRecord* WriteAlone(std::unique_ptr<HookRecord> record, HookFailure& failure, const void* callerFrame)
{
    HookRecord* one = record.get();
    HookFailure result;
    CommitHooks(&one, 1, &result, callerFrame);
    if (record->state == HookRecord::State::Placed) return record.release();
    failure = result;
    Hooks().Discard(record.release());
    return nullptr;
}

HookRecord* Install(std::uint8_t* target, MidHookCallback callback, HookFailure& failure,
                    const void* callerFrame)
{
    const auto site = reinterpret_cast<std::uintptr_t>(target);
    if (!target || !callback) return Refuse(failure, HookError::NullTarget, site);
    ProcessIsExiting(); // asked now, so that its lookup is done: at exit the loader is busy unloading
    std::unique_ptr<HookRecord> record(new (std::nothrow) HookRecord);
    if (!record) return Refuse(failure, HookError::NoMemory, site);
    record->target = target;
    const std::size_t readable = CopySiteBytes(target, record->original);
    if (!readable) return Refuse(failure, HookError::UnreadableTarget, site);

    ExclusiveLock guard(Hooks().Lock());
    if (!BuildHook(*record, callback, readable, failure)) return nullptr;
    if (!Batch().IsOpenHere()) return WriteAlone(std::move(record), failure, callerFrame);
    Batch().Add(record.get());
    return record.release();
}

void Release(HookRecord* record, const void* callerFrame)
{
    ExclusiveLock guard(Hooks().Lock());
    if (record->state == HookRecord::State::Placed)
    {
        RemoveHook(record, callerFrame);
        return;
    }
    Batch().Drop(record);
    Hooks().Discard(record);
}
} // namespace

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
    if (!ProcessIsExiting()) Release(record_, &callerFrame);
    record_ = nullptr;
}

bool MidFunctionHook::IsInstalled() const
{
    return record_ && record_->state != HookRecord::State::Failed;
}

void SetHookRemovalReport(void (*report)(const void* site, HookRemovalNote note))
{
    ExclusiveLock guard(Hooks().Lock());
    ReportRemovalsTo(report);
}

void BeginHookBatch()
{
    ExclusiveLock guard(Hooks().Lock());
    Batch().Open();
}

void EndHookBatch(void (*report)(const void* site, const HookFailure& failure))
{
    const int callerFrame = 0;
    ExclusiveLock guard(Hooks().Lock());
    Batch().End(report, &callerFrame);
}

void WriteTogether(MidFunctionHook& one, MidFunctionHook& other)
{
    ExclusiveLock guard(Hooks().Lock());
    Batch().Tie(one.record_, other.record_);
}

MidFunctionHook CreateMidFunctionHook(void* target, MidHookCallback callback, HookFailure* failure)
{
    HookFailure ignored;
    HookFailure& result = failure ? *failure : ignored;
    result = HookFailure{};
    MidFunctionHook hook;
    const int callerFrame = 0;
    hook.record_ = Install(static_cast<std::uint8_t*>(target), callback, result, &callerFrame);
    return hook;
}
