// Hooks that wait for their batch to end, the pairs among them, and the batch's one transaction.
#include "memory/hook/hook_batch.hpp"

#include "memory/hook/transaction.hpp"

#include <algorithm>

namespace
{
void Untie(HookRecord& record)
{
    if (!record.partner) return;
    record.partner->partner = nullptr;
    record.partner->decidesPair = false;
    record.partner = nullptr;
}

// The failure of a hook that was written, then taken out again because its partner could not be.
HookFailure TakenOutWith(const HookRecord& record)
{
    return {HookError::PartnerNotWritten, record.partner ? record.partner->Site() : 0};
}
} // namespace

HookBatch& Batch()
{
    static auto* batch = new HookBatch;
    return *batch;
}

void HookBatch::Drop(HookRecord* record)
{
    pending_.erase(std::remove(pending_.begin(), pending_.end(), record), pending_.end());
    Untie(*record);
}

void HookBatch::Tie(HookRecord* one, HookRecord* other)
{
    const auto first = std::find(pending_.begin(), pending_.end(), one);
    const auto second = std::find(pending_.begin(), pending_.end(), other);
    if (first == pending_.end() || second == pending_.end() || first == second) return;
    (*first)->partner = *second;
    (*second)->partner = *first;
    (first < second ? *second : *first)->decidesPair = true;
}

void HookBatch::End(void (*report)(const void* site, const HookFailure& failure), const void* callerFrame)
{
    thread_ = 0;
    std::vector<HookRecord*> pending;
    pending.swap(pending_);
    std::vector<HookFailure> failures(pending.size());
    CommitHooks(pending.data(), pending.size(), failures.data(), callerFrame);
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i]->state == HookRecord::State::Failed && report)
            report(pending[i]->target,
                   failures[i].error != HookError::None ? failures[i] : TakenOutWith(*pending[i]));
    for (HookRecord* record : pending)
        Untie(*record);
}
