// Writes into code that other threads may run (bytes within one aligned word with one compare-exchange,
// others with every other thread held), and keeps code pages writable, each given back the protection it
// had before the first change.
#include "memory/hook/code_write.hpp"

#include "memory/hook/threads.hpp"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace
{
constexpr std::uintptr_t kWordSize = 8;

// The aligned word lies in the page of `address`, which is committed: reading all of it is safe. Other
// bytes of the word may change meanwhile (the game's data, another patch): the exchange only succeeds
// against the word as it was, so their changes are kept.
void ExchangeWithinWord(std::uint8_t* address, const void* bytes, std::size_t size)
{
    auto* word =
        reinterpret_cast<volatile LONG64*>(reinterpret_cast<std::uintptr_t>(address) & ~(kWordSize - 1));
    const std::size_t shift =
        static_cast<std::size_t>(address - reinterpret_cast<std::uint8_t*>(const_cast<LONG64*>(word)));
    for (;;)
    {
        const LONG64 old = *word;
        LONG64 replaced = old;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&replaced) + shift, bytes, size);
        if (InterlockedCompareExchange64(word, replaced, old) == old) return;
    }
}
} // namespace

bool StoreCode(void* address, const void* bytes, std::size_t size)
{
    auto* at = static_cast<std::uint8_t*>(address);
    const auto first = reinterpret_cast<std::uintptr_t>(at);
    if (first / kWordSize == (first + size - 1) / kWordSize)
        ExchangeWithinWord(at, bytes, size);
    else
    {
        ThreadFreeze freeze; // no allocation, no logging until the block ends
        if (!freeze.AllFrozen()) return false;
        std::memcpy(at, bytes, size);
    }
    FlushInstructionCache(GetCurrentProcess(), at, size);
    return true;
}

namespace
{
constexpr std::uintptr_t kPageSize = 0x1000;

// Every page a WritableCode holds now: its protection from before the first change and how many hold it.
// Static, with its own lock: a freeze may be open while a range ends, and nothing here allocates.
struct HeldPage
{
    std::uintptr_t page;
    DWORD previous;
    unsigned holders;
};
constexpr std::size_t kMaxHeldPages = 256;
HeldPage heldPages[kMaxHeldPages];
std::size_t heldPageCount = 0;
SRWLOCK heldPagesLock = SRWLOCK_INIT;

HeldPage* FindHeld(std::uintptr_t page)
{
    for (std::size_t i = 0; i < heldPageCount; ++i)
        if (heldPages[i].page == page) return &heldPages[i];
    return nullptr;
}

bool HoldPage(std::uintptr_t page)
{
    if (HeldPage* held = FindHeld(page))
    {
        ++held->holders;
        return true;
    }
    DWORD previous = 0;
    if (heldPageCount == kMaxHeldPages ||
        !VirtualProtect(reinterpret_cast<void*>(page), 1, PAGE_EXECUTE_READWRITE, &previous))
        return false;
    heldPages[heldPageCount++] = HeldPage{page, previous, 1};
    return true;
}

void LetPageGo(std::uintptr_t page)
{
    HeldPage* held = FindHeld(page);
    if (!held || --held->holders > 0) return;
    DWORD ignored = 0;
    VirtualProtect(reinterpret_cast<void*>(page), 1, held->previous, &ignored);
    *held = heldPages[--heldPageCount];
}

void LetPagesGo(std::uintptr_t first, std::uintptr_t last)
{
    for (std::uintptr_t page = first; page <= last; page += kPageSize)
        LetPageGo(page);
}
} // namespace

WritableCode::WritableCode(void* address, std::size_t length)
    : firstPage_(reinterpret_cast<std::uintptr_t>(address) & ~(kPageSize - 1)),
      lastPage_((reinterpret_cast<std::uintptr_t>(address) + (length ? length : 1) - 1) & ~(kPageSize - 1))
{
    AcquireSRWLockExclusive(&heldPagesLock);
    ok_ = true;
    for (std::uintptr_t page = firstPage_; ok_ && page <= lastPage_; page += kPageSize)
        if (!HoldPage(page))
        {
            ok_ = false;
            if (page > firstPage_) LetPagesGo(firstPage_, page - kPageSize);
        }
    ReleaseSRWLockExclusive(&heldPagesLock);
}

WritableCode::~WritableCode()
{
    if (!ok_) return;
    AcquireSRWLockExclusive(&heldPagesLock);
    LetPagesGo(firstPage_, lastPage_);
    ReleaseSRWLockExclusive(&heldPagesLock);
}

void WriteHeldCode(void* address, const void* bytes, std::size_t length)
{
    std::memcpy(address, bytes, length);
    FlushInstructionCache(GetCurrentProcess(), address, length);
}
