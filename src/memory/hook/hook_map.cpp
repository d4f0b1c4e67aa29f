// The table of which hook each address belongs to, read without a lock.
#include "memory/hook/hook_map.hpp"

#include <atomic>

// Each entry is guarded by a sequence number that is odd while it is being written: a reader copies the
// entry and keeps the copy only if the number was even and the same before and after. Readers never
// wait. Every address the table ever held also widens a range per kind of part, so that an address far
// from all of them (most of the game's own faults) is answered by a few comparisons.

namespace
{
struct Entry
{
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uintptr_t> site{0};
    std::atomic<std::uintptr_t> slot{0}; // 0: a free entry
    std::atomic<std::uintptr_t> slotSize{0};
    std::atomic<std::uintptr_t> stubSize{0};
    std::atomic<std::uintptr_t> trampolineOffset{0};
    std::atomic<std::uintptr_t> trampolineSize{0};
    std::atomic<std::uintptr_t> callbackBegin{0};
    std::atomic<std::uintptr_t> callbackEnd{0};
    std::atomic<std::uintptr_t> siteLength{0};
};

struct Range
{
    std::atomic<std::uintptr_t> low{UINTPTR_MAX};
    std::atomic<std::uintptr_t> high{0};

    void Widen(std::uintptr_t begin, std::uintptr_t end)
    {
        if (begin < low.load(std::memory_order_relaxed)) low.store(begin, std::memory_order_release);
        if (end > high.load(std::memory_order_relaxed)) high.store(end, std::memory_order_release);
    }
    bool Holds(std::uintptr_t address) const
    {
        return address >= low.load(std::memory_order_acquire) &&
               address < high.load(std::memory_order_acquire);
    }
};

Entry entries[kMaxMappedHooks];
std::atomic<std::size_t> entriesUsed{0}; // entries at and above this index have never been used
Range slots;
Range sites;
Range callbacks;
std::atomic_flag writing = ATOMIC_FLAG_INIT; // writers only (the installer, under its own lock anyway)

class WriterLock
{
  public:
    WriterLock()
    {
        while (writing.test_and_set(std::memory_order_acquire))
        {
        }
    }
    ~WriterLock() { writing.clear(std::memory_order_release); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
};

// Opens and closes one entry's write: readers skip it meanwhile.
class EntryWrite
{
  public:
    explicit EntryWrite(Entry& entry) : entry_(entry)
    {
        entry_.sequence.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~EntryWrite() { entry_.sequence.fetch_add(1, std::memory_order_release); }
    EntryWrite(const EntryWrite&) = delete;
    EntryWrite& operator=(const EntryWrite&) = delete;

  private:
    Entry& entry_;
};

Entry* EntryOfSlot(std::uintptr_t slot)
{
    const std::size_t used = entriesUsed.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < used; ++i)
        if (entries[i].slot.load(std::memory_order_relaxed) == slot) return &entries[i];
    return nullptr;
}

Entry* FreeEntry()
{
    if (Entry* entry = EntryOfSlot(0)) return entry;
    const std::size_t used = entriesUsed.load(std::memory_order_relaxed);
    if (used == kMaxMappedHooks) return nullptr;
    entriesUsed.store(used + 1, std::memory_order_release);
    return &entries[used];
}

void Store(std::atomic<std::uintptr_t>& field, std::uintptr_t value)
{
    field.store(value, std::memory_order_relaxed);
}

std::uintptr_t Load(const std::atomic<std::uintptr_t>& field)
{
    return field.load(std::memory_order_relaxed);
}

// One entry as a reader sees it; false while it is being written.
bool ReadEntry(const Entry& entry, MappedHook& copy)
{
    const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
    if (before & 1) return false;
    copy.site = Load(entry.site);
    copy.slot = Load(entry.slot);
    copy.slotSize = Load(entry.slotSize);
    copy.stubSize = Load(entry.stubSize);
    copy.trampolineOffset = Load(entry.trampolineOffset);
    copy.trampolineSize = Load(entry.trampolineSize);
    copy.callbackBegin = Load(entry.callbackBegin);
    copy.callbackEnd = Load(entry.callbackEnd);
    copy.siteLength = Load(entry.siteLength);
    std::atomic_thread_fence(std::memory_order_acquire);
    return entry.sequence.load(std::memory_order_relaxed) == before && copy.slot != 0;
}

bool Within(std::uintptr_t address, std::uintptr_t begin, std::size_t size)
{
    return address >= begin && address - begin < size;
}

HookAddress PartOf(const MappedHook& hook, std::uintptr_t address)
{
    if (Within(address, hook.site, hook.siteLength)) return {HookPart::SiteBytes, hook.site, hook.site};
    if (Within(address, hook.slot, hook.stubSize)) return {HookPart::Stub, hook.site, hook.slot};
    const std::uintptr_t trampoline = hook.slot + hook.trampolineOffset;
    if (Within(address, trampoline, hook.trampolineSize))
        return {HookPart::Trampoline, hook.site, trampoline};
    if (Within(address, hook.slot, hook.slotSize)) return {HookPart::Slot, hook.site, hook.slot};
    if (address >= hook.callbackBegin && address < hook.callbackEnd)
        return {HookPart::Callback, hook.site, hook.callbackBegin};
    return {};
}
} // namespace

void MapHook(const MappedHook& hook)
{
    WriterLock lock;
    Entry* entry = FreeEntry();
    if (!entry) return;
    slots.Widen(hook.slot, hook.slot + hook.slotSize);
    callbacks.Widen(hook.callbackBegin, hook.callbackEnd);
    EntryWrite write(*entry);
    Store(entry->site, hook.site);
    Store(entry->slotSize, hook.slotSize);
    Store(entry->stubSize, hook.stubSize);
    Store(entry->trampolineOffset, hook.trampolineOffset);
    Store(entry->trampolineSize, hook.trampolineSize);
    Store(entry->callbackBegin, hook.callbackBegin);
    Store(entry->callbackEnd, hook.callbackEnd);
    Store(entry->siteLength, 0);
    Store(entry->slot, hook.slot);
}

void MapHookSite(std::uintptr_t slot, std::size_t length)
{
    WriterLock lock;
    Entry* entry = EntryOfSlot(slot);
    if (!entry) return;
    const std::uintptr_t site = Load(entry->site);
    sites.Widen(site, site + length);
    EntryWrite write(*entry);
    Store(entry->siteLength, length);
}

void UnmapHook(std::uintptr_t slot)
{
    WriterLock lock;
    Entry* entry = slot ? EntryOfSlot(slot) : nullptr;
    if (!entry) return;
    EntryWrite write(*entry);
    Store(entry->slot, 0);
    Store(entry->siteLength, 0);
}

HookAddress FindHookAddress(std::uintptr_t address)
{
    if (!slots.Holds(address) && !sites.Holds(address) && !callbacks.Holds(address)) return {};
    const std::size_t used = entriesUsed.load(std::memory_order_acquire);
    HookAddress found;
    for (std::size_t i = 0; i < used; ++i)
    {
        MappedHook hook;
        if (!ReadEntry(entries[i], hook)) continue;
        const HookAddress part = PartOf(hook, address);
        if (part.part == HookPart::SiteBytes) return part;
        if (found.part == HookPart::None) found = part;
    }
    return found;
}
