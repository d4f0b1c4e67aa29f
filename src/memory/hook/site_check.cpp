#include "memory/hook/site_check.hpp"

#include "memory/hook/decoder.hpp"
#include "memory/hook/lock.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
constexpr std::size_t kSiteBytes = 32; // enough for 14 bytes of whole instructions, each at most 15
constexpr std::size_t kMaxTableEntries = 4096;

bool Refuse(HookFailure& failure, HookError error, const std::uint8_t* at)
{
    failure = {error, reinterpret_cast<std::uintptr_t>(at)};
    return false;
}

// One entry of the function being checked. Its code ends where its data begins: compilers put a
// function's switch tables after its code, inside its entry (or in an entry of their own).
struct Fragment
{
    const std::uint8_t* begin;
    const std::uint8_t* codeEnd;
    const std::uint8_t* end;
};

std::vector<Fragment> FragmentsOf(const FunctionExtent& function)
{
    std::vector<Fragment> fragments;
    for (const CodeRange& range : function.fragments)
        fragments.push_back({range.begin, range.end, range.end});
    if (fragments.empty()) fragments.push_back({function.begin, function.end, function.end});
    return fragments;
}

Fragment* FragmentHolding(std::vector<Fragment>& fragments, const std::uint8_t* at)
{
    for (Fragment& fragment : fragments)
        if (at >= fragment.begin && at < fragment.end) return &fragment;
    return nullptr;
}

bool InCode(const std::vector<Fragment>& fragments, const std::uint8_t* at)
{
    for (const Fragment& fragment : fragments)
        if (at >= fragment.begin && at < fragment.codeEnd) return true;
    return false;
}

bool Lands(const std::uint8_t* target, const std::uint8_t* site, std::size_t length)
{
    return target > site && target < site + length;
}

const std::uint8_t* Offset(const std::uint8_t* origin, std::int64_t offset)
{
    return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(origin) +
                                                 static_cast<std::uintptr_t>(offset));
}

const std::uint8_t* BranchTarget(const std::uint8_t* at, const DecodedInstruction& insn)
{
    const std::uint8_t* field = at + insn.branchOffset;
    const bool shortField = insn.branch == BranchKind::JmpRel8 || insn.branch == BranchKind::JccRel8 ||
                            insn.branch == BranchKind::LoopRel8;
    std::int32_t rel = static_cast<std::int8_t>(field[0]);
    if (!shortField) std::memcpy(&rel, field, sizeof(rel));
    return Offset(at + insn.length, rel);
}

// A switch table of 32-bit entries, each giving a target as `origin` + entry.
struct SwitchTable
{
    const std::uint8_t* table = nullptr;
    const std::uint8_t* origin = nullptr;
};

// The switch table an instruction may address, reading only the instruction's own bytes: a rip-relative
// lea of the table itself (entries relative to it), or mov r32, [base + index*4 + disp32] whose
// displacement is the table's place in the image (entries relative to the image).
SwitchTable TableAddressedBy(const std::uint8_t* at, const DecodedInstruction& insn,
                             const FunctionExtent& function)
{
    if (!function.imageBase) return {};
    if (insn.ripRelative && insn.opcode == 0x8D)
    {
        std::int32_t disp;
        std::memcpy(&disp, at + insn.ripDispOffset, sizeof(disp));
        const std::uint8_t* table = Offset(at + insn.length, disp);
        return {table, table};
    }
    const std::size_t modrm = insn.opcodeOffset + 1u;
    if (insn.opcode != 0x8B || insn.branch != BranchKind::None || modrm + 6 > insn.length) return {};
    const std::uint8_t mod = at[modrm] >> 6, rm = at[modrm] & 7, scale = at[modrm + 1] >> 6;
    std::int32_t rva;
    std::memcpy(&rva, at + modrm + 2, sizeof(rva));
    if (mod != 2 || rm != 4 || scale != 2 || rva <= 0) return {};
    return {Offset(function.imageBase, rva), function.imageBase};
}

// Calls `visit` with the target of each entry of `table`, for as long as the entries can be read and
// their targets lie in `inFunction`, or until `visit` says enough.
template <typename InFunction, typename Visit>
void ForEachTarget(const SwitchTable& table, const FunctionExtent& function, const InFunction& inFunction,
                   const Visit& visit)
{
    if (table.table < function.imageBase || table.table >= function.imageEnd) return;
    const auto room = static_cast<std::size_t>(function.imageEnd - table.table) / 4;
    const std::size_t count = std::min(room, kMaxTableEntries);
    const auto readable = static_cast<std::size_t>(FirstUnreadable(table.table, count * 4) - table.table) / 4;
    for (std::size_t k = 0; k < readable; ++k)
    {
        std::int32_t entry;
        std::memcpy(&entry, table.table + 4 * k, sizeof(entry));
        const std::uint8_t* target = Offset(table.origin, entry);
        if (!inFunction(target) || visit(target)) return;
    }
}

// Calls `visit(fragment, at, insn)` for each instruction of each fragment's code, in order, until it says
// enough; true then. A fragment's end may move while it is walked. Bytes that do not decode (data placed
// among the code) are passed over one at a time.
template <typename Visit> bool ForEachInstruction(std::vector<Fragment>& fragments, const Visit& visit)
{
    for (Fragment& fragment : fragments)
        for (const std::uint8_t* at = fragment.begin; at < fragment.codeEnd;)
        {
            const DecodedInstruction insn =
                DecodeInstruction(at, static_cast<std::size_t>(fragment.codeEnd - at));
            if (insn.length != 0 && visit(fragment, at, insn)) return true;
            at += insn.length != 0 ? insn.length : 1;
        }
    return false;
}

// Where each fragment's data begins: at a switch table that an instruction of the function addresses,
// inside a fragment and behind that instruction, whose first entry leads into the function.
void FindCodeEnds(const FunctionExtent& function, std::vector<Fragment>& fragments)
{
    const auto inFunction = [&](const std::uint8_t* at) { return FragmentHolding(fragments, at) != nullptr; };
    ForEachInstruction(fragments,
                       [&](Fragment& fragment, const std::uint8_t* at, const DecodedInstruction& insn)
                       {
                           const SwitchTable table = TableAddressedBy(at, insn, function);
                           Fragment* holder = table.table ? FragmentHolding(fragments, table.table) : nullptr;
                           if (!holder || (holder == &fragment && table.table < at + insn.length))
                               return false;
                           ForEachTarget(table, function, inFunction,
                                         [&](const std::uint8_t*)
                                         {
                                             holder->codeEnd = std::min(holder->codeEnd, table.table);
                                             return true;
                                         });
                           return false;
                       });
}

// The instruction of the function's code, if any, whose relative branch or switch table leads inside the
// site.
const std::uint8_t* BranchIntoSite(const FunctionExtent& function, std::vector<Fragment>& fragments,
                                   const std::uint8_t* site, std::size_t length)
{
    const auto inCode = [&](const std::uint8_t* at) { return InCode(fragments, at); };
    const std::uint8_t* branch = nullptr;
    ForEachInstruction(fragments,
                       [&](Fragment&, const std::uint8_t* at, const DecodedInstruction& insn)
                       {
                           bool lands =
                               insn.branch != BranchKind::None && Lands(BranchTarget(at, insn), site, length);
                           ForEachTarget(TableAddressedBy(at, insn, function), function, inCode,
                                         [&](const std::uint8_t* target)
                                         { return lands = lands || Lands(target, site, length); });
                           if (lands) branch = at;
                           return lands;
                       });
    return branch;
}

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
} // namespace

FunctionExtent FindFunctionExtentInTable(const ImageFunctionTable& table, const FunctionChains& chains,
                                         const std::uint8_t* site)
{
    FunctionExtent function;
    CodeRange own;
    if (!FindFunctionFragments(table, chains, site, own, function.fragments)) return {};
    function.begin = own.begin;
    function.end = own.end;
    function.imageBase = table.image;
    function.imageEnd = table.image + table.imageSize;
    return function;
}

FunctionExtent FindFunctionExtent(const void* site)
{
    DWORD64 imageBase = 0;
    const auto address = reinterpret_cast<DWORD64>(site);
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(address, &imageBase, nullptr);
    if (!entry) return {};
    const auto* base = reinterpret_cast<const std::uint8_t*>(imageBase);
    const ImageFunctionTable table = ImageFunctionTableAt(base);
    if (table.count != 0)
    {
        FunctionExtent function =
            FindFunctionExtentInTable(table, ChainsOf(table), static_cast<const std::uint8_t*>(site));
        if (function.Known()) return function;
    }
    // A table registered at run time (no image behind it), or an entry the image's own table lacks: that
    // entry alone.
    if (entry->EndAddress <= entry->BeginAddress) return {};
    const bool image = table.imageSize != 0;
    return {base + entry->BeginAddress,
            base + entry->EndAddress,
            image ? base : nullptr,
            image ? base + table.imageSize : nullptr,
            {}};
}

// Every fragment is read in full first: a page inside the function that cannot be read refuses the site.
// Then each fragment's code is decoded up to its data, and every relative branch and switch table of it
// checked. Branches from other functions and computed jumps cannot be seen this way.
bool CheckSiteInFunction(const std::uint8_t* site, std::size_t displacedLength,
                         const FunctionExtent& function, HookFailure& failure)
{
    if (!function.Known()) return true;
    if (site < function.begin || site + displacedLength > function.end)
        return Refuse(failure, HookError::PastFunctionEnd, function.end);
    std::vector<Fragment> fragments = FragmentsOf(function);
    for (const Fragment& fragment : fragments)
    {
        const std::uint8_t* unreadable =
            FirstUnreadable(fragment.begin, static_cast<std::size_t>(fragment.end - fragment.begin));
        if (unreadable != fragment.end) return Refuse(failure, HookError::UnreadableTarget, unreadable);
    }
    FindCodeEnds(function, fragments);
    const Fragment* own = FragmentHolding(fragments, site);
    if (own && site + displacedLength > own->codeEnd)
        return Refuse(failure, HookError::PastFunctionEnd, own->codeEnd);
    if (const std::uint8_t* branch = BranchIntoSite(function, fragments, site, displacedLength))
        return Refuse(failure, HookError::BranchIntoSite, branch);
    return true;
}

bool CheckHookSite(const std::uint8_t* site, std::size_t readable, const FunctionExtent& function,
                   std::size_t jumpSize, RelocatedCode& code, HookFailure& failure)
{
    // The relocator may look 14 bytes past what it must cover: give it int3 where the code ends.
    std::uint8_t bytes[kSiteBytes];
    std::memset(bytes, 0xCC, sizeof(bytes));
    std::memcpy(bytes, site, readable < sizeof(bytes) ? readable : sizeof(bytes));
    const auto address = reinterpret_cast<std::uintptr_t>(site);
    if (!RelocateInstructions(bytes, address, jumpSize, address, code, failure))
    {
        if (failure.error == HookError::None) failure = {HookError::CannotRelocate, address};
        return false;
    }
    if (code.displacedLength > readable) return Refuse(failure, HookError::UnreadableTarget, site + readable);
    return CheckSiteInFunction(site, code.displacedLength, function, failure);
}
