// The kit's lists of hooks and the rule by which a removed hook's slot is given back.
#include "memory/hook/hook_registry.hpp"

#include "memory/hook/hook_builder.hpp"
#include "memory/hook/threads.hpp"

#include <algorithm>

namespace
{
void Erase(std::vector<HookRecord*>& records, const HookRecord* record)
{
    records.erase(std::remove(records.begin(), records.end(), record), records.end());
}
} // namespace

HookRegistry& Hooks()
{
    static auto* registry = new HookRegistry;
    return *registry;
}

void HookRegistry::MakeRoomForPlacing(std::size_t count)
{
    retired_.reserve(retired_.size() + count);
    installed_.reserve(installed_.size() + count);
}

void HookRegistry::MakeRoomForRemoving()
{
    retired_.reserve(retired_.size() + 1);
    leftInPlace_.reserve(leftInPlace_.size() + 1);
}

void HookRegistry::RemoveInstalled(HookRecord* record)
{
    Erase(installed_, record);
}

void HookRegistry::Retire(HookRecord* record)
{
    record->retiredInFreeze = freezes_;
    retired_.push_back(record);
    ReleaseReclaimed();
}

void HookRegistry::LeaveInPlace(HookRecord* record)
{
    leftInPlace_.push_back(record);
    ReleaseReclaimed();
}

void HookRegistry::Discard(HookRecord* record)
{
    if (record->threadsMovedIn)
    {
        Retire(record);
        return;
    }
    ReleaseHookSlot(*record);
    delete record;
}

void HookRegistry::MarkReclaimable(const ThreadFreeze& freeze)
{
    if (!freeze.AllFrozen()) return;
    for (HookRecord* record : retired_)
        if (record->retiredInFreeze < freezes_ &&
            !freeze.AnyThreadMayBeIn(record->SlotBegin(), record->SlotEnd()))
            record->reclaim = true;
}

void HookRegistry::ReleaseReclaimed()
{
    for (std::size_t i = 0; i < retired_.size();)
    {
        HookRecord* record = retired_[i];
        if (!record->reclaim)
        {
            ++i;
            continue;
        }
        ReleaseHookSlot(*record);
        delete record;
        retired_[i] = retired_.back();
        retired_.pop_back();
    }
}

const HookRecord* HookRegistry::FindOverlap(std::uintptr_t begin, std::uintptr_t end) const
{
    for (const HookRecord* other : installed_)
        if (other->Site() < end && begin < other->SiteEnd()) return other;
    return nullptr;
}

const HookRecord* HookRegistry::FindInstalledExitInto(std::uintptr_t begin, std::uintptr_t end) const
{
    for (const HookRecord* other : installed_)
        if (other->ExitsInto(begin, end)) return other;
    return nullptr;
}

const HookRecord* HookRegistry::FindRetiredExitInto(std::uintptr_t begin, std::uintptr_t end) const
{
    for (const HookRecord* retired : retired_)
        if (!retired->reclaim && retired->ExitsInto(begin, end)) return retired;
    return nullptr;
}
