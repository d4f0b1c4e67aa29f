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
