// Finds the function that holds an address in its image's function table, with every fragment of it.
#include "memory/hook/function_extent.hpp"

#include "memory/hook/lock.hpp"

#include <windows.h>

#include <memory>

namespace
{
// Decoding the neighbourhood from the end of a table entry further back than this starts a short branch's
// reach before the site instead: x86 code falls back into step within a few instructions.
constexpr std::ptrdiff_t kMostDecodedBack = 4096;

// The function-table index of each image that sites were checked in, built at its first site; never
// freed, so a reference handed out stays good.
struct CachedChains
{
    ImageFunctionTable table;
    FunctionChains chains;
};
SRWLOCK chainsLock = SRWLOCK_INIT;

const FunctionChains& ChainsOf(const ImageFunctionTable& table)
{
    static auto* cache = new std::vector<std::unique_ptr<CachedChains>>;
    ExclusiveLock guard(chainsLock);
    for (const auto& cached : *cache)
        if (cached->table.image == table.image && cached->table.imageSize == table.imageSize &&
            cached->table.tableOffset == table.tableOffset && cached->table.count == table.count &&
            cached->table.timeStamp == table.timeStamp)
            return cached->chains;
    cache->push_back(std::make_unique<CachedChains>(CachedChains{table, FindFunctionChains(table)}));
    return cache->back()->chains;
}

// Where decoding the code a short branch's reach before `site` can start in step (see nearbyFrom).
const std::uint8_t* NearbyStart(const ImageFunctionTable& table, const std::uint8_t* site)
{
    const std::uint8_t* reach = site - kShortReach;
    const CodeRange entry = EntryAtOrBefore(table, reach);
    if (!entry.begin) return nullptr;
    if (reach < entry.end) return entry.begin;
    return reach - entry.end <= kMostDecodedBack ? entry.end : nullptr;
}
} // namespace

FunctionExtent FindFunctionExtentInTable(const ImageFunctionTable& table, const FunctionChains& chains,
                                         const std::uint8_t* site)
{
    FunctionExtent function;
    function.imageBase = table.image;
    function.imageEnd = table.image + table.imageSize;
    function.nearbyFrom = NearbyStart(table, site);
    function.table = table;
    function.chains = &chains;
    CodeRange own;
    if (!FindFunctionFragments(table, chains, site, own, function.fragments))
    {
        function.fragments.clear();
        return function;
    }
    function.begin = own.begin;
    function.end = own.end;
    FindScopeTargets(table, function.fragments, function.scopeTargets);
    return function;
}

FunctionExtent FindFunctionExtent(const void* site)
{
    const auto* at = static_cast<const std::uint8_t*>(site);
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION* entry =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(site), &imageBase, nullptr);
    if (!entry)
    {
        // No entry holds the site (a leaf, or code without unwind data): the image's table still tells
        // where the code around it starts and which function holds a branch named into it.
        PVOID image = nullptr;
        if (!RtlPcToFileHeader(const_cast<void*>(site), &image)) return {};
        const ImageFunctionTable table = ImageFunctionTableAt(static_cast<const std::uint8_t*>(image));
        if (table.imageSize == 0) return {};
        return FindFunctionExtentInTable(table, ChainsOf(table), at);
    }
    const auto* base = reinterpret_cast<const std::uint8_t*>(imageBase);
    const ImageFunctionTable table = ImageFunctionTableAt(base);
    if (table.count != 0)
    {
        FunctionExtent function = FindFunctionExtentInTable(table, ChainsOf(table), at);
        if (function.Known()) return function;
    }
    // A table registered at run time (no image behind it), or an entry the image's own table lacks: that
    // entry alone.
    if (entry->EndAddress <= entry->BeginAddress) return {};
    FunctionExtent function;
    function.begin = base + entry->BeginAddress;
    function.end = base + entry->EndAddress;
    if (table.imageSize != 0) function.imageBase = base, function.imageEnd = base + table.imageSize;
    return function;
}
