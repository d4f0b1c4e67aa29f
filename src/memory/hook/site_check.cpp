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
constexpr std::size_t kLongestInstruction = 15;
constexpr std::size_t kMaxTableEntries = 4096;
// A rel8 branch of up to 3 bytes (with a prefix) lands from 128 bytes before its end to 127 past it.
constexpr std::ptrdiff_t kShortReach = 131;
// Decoding the neighbourhood from the end of a table entry further back than this starts a short branch's
// reach before the site instead: x86 code falls back into step within a few instructions.
constexpr std::ptrdiff_t kMostDecodedBack = 4096;
// The widest read of constants placed among code (an xmm load): a read from up to this many bytes before
// the site may reach into it.
constexpr std::ptrdiff_t kWidestRead = 16;
// How far behind a lea the instruction that reads a jump table through its register is looked for.
constexpr int kTableReadWithin = 8;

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

// The REX prefix of a one-byte-map instruction, 0 when it has none.
std::uint8_t RexOf(const std::uint8_t* at, const DecodedInstruction& insn)
{
    if (insn.opcodeMap != 0 || insn.opcodeOffset == 0) return 0;
    const std::uint8_t rex = at[insn.opcodeOffset - 1];
    return (rex & 0xF0) == 0x40 ? rex : 0;
}

bool IsLea(const DecodedInstruction& insn)
{
    return insn.opcodeMap == 0 && insn.opcode == 0x8D;
}

const std::uint8_t* RipTarget(const std::uint8_t* at, const DecodedInstruction& insn)
{
    std::int32_t disp;
    std::memcpy(&disp, at + insn.ripDispOffset, sizeof(disp));
    return Offset(at + insn.length, disp);
}

// The base register of a 32-bit load from [base + index*4] (mov r32 or movsxd r64, no displacement), or
// -1: how a table of 32-bit offsets is read once its address is in a register.
int TableReadBase(const std::uint8_t* at, const DecodedInstruction& insn)
{
    const std::size_t modrm = insn.opcodeOffset + 1u;
    if (insn.opcodeMap != 0 || (insn.opcode != 0x8B && insn.opcode != 0x63) || modrm + 2 > insn.length)
        return -1;
    const std::uint8_t mod = at[modrm] >> 6, rm = at[modrm] & 7, sib = at[modrm + 1];
    if (mod != 0 || rm != 4 || (sib >> 6) != 2 || (sib & 7) == 5) return -1;
    return (sib & 7) | ((RexOf(at, insn) & 1) << 3);
}

// Whether the register a rip-relative lea at `at` loads is read as a jump table's base by one of the
// instructions just behind it, within `end`. A lea that takes a function's address (to pass it on) is
// no table.
bool LeaLoadsTableBase(const std::uint8_t* at, const DecodedInstruction& lea, const std::uint8_t* end)
{
    const int reg = ((at[lea.opcodeOffset + 1u] >> 3) & 7) | ((RexOf(at, lea) & 4) << 1);
    const std::uint8_t* next = at + lea.length;
    for (int k = 0; k < kTableReadWithin && next < end; ++k)
    {
        const DecodedInstruction insn = DecodeInstruction(next, static_cast<std::size_t>(end - next));
        if (insn.length == 0) return false;
        if (TableReadBase(next, insn) == reg) return true;
        next += insn.length;
    }
    return false;
}

// The switch table an instruction may address: a rip-relative lea of the table itself whose register
// reads it (entries relative to it), or mov r32, [base + index*4 + disp32] whose displacement is the
// table's place in the image (entries relative to the image). `end`: where the instruction's code ends.
SwitchTable TableAddressedBy(const std::uint8_t* at, const DecodedInstruction& insn,
                             const FunctionExtent& function, const std::uint8_t* end)
{
    if (!function.imageBase) return {};
    if (insn.ripRelative && IsLea(insn))
    {
        if (!LeaLoadsTableBase(at, insn, end)) return {};
        const std::uint8_t* table = RipTarget(at, insn);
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
                           const SwitchTable table = TableAddressedBy(at, insn, function, fragment.codeEnd);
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

// Whether a read of data at `target` may take bytes of the site.
bool ReadsInto(const std::uint8_t* target, const std::uint8_t* site, std::size_t length)
{
    return target > site - kWidestRead && target < site + length;
}

// What the instruction at `at` does to the site, of what its own bytes tell: a relative branch that lands
// inside it, a rip-relative read of its bytes, or a rip-relative address inside it that is taken (lea).
HookError ReachOf(const std::uint8_t* at, const DecodedInstruction& insn, const std::uint8_t* site,
                  std::size_t length)
{
    if (insn.branch != BranchKind::None && Lands(BranchTarget(at, insn), site, length))
        return HookError::BranchIntoSite;
    if (!insn.ripRelative) return HookError::None;
    const std::uint8_t* target = RipTarget(at, insn);
    if (IsLea(insn)) return Lands(target, site, length) ? HookError::AddressTaken : HookError::None;
    return ReadsInto(target, site, length) ? HookError::ReadsOwnBytes : HookError::None;
}

// The first instruction of the function's code whose relative branch, switch table or rip-relative
// operand reaches inside the site, with what it does there.
HookFailure ReachIntoSite(const FunctionExtent& function, std::vector<Fragment>& fragments,
                          const std::uint8_t* site, std::size_t length)
{
    const auto inCode = [&](const std::uint8_t* at) { return InCode(fragments, at); };
    HookFailure found;
    ForEachInstruction(fragments,
                       [&](Fragment& fragment, const std::uint8_t* at, const DecodedInstruction& insn)
                       {
                           HookError reach = ReachOf(at, insn, site, length);
                           ForEachTarget(TableAddressedBy(at, insn, function, fragment.codeEnd), function,
                                         inCode,
                                         [&](const std::uint8_t* target)
                                         {
                                             if (Lands(target, site, length))
                                                 reach = HookError::BranchIntoSite;
                                             return reach != HookError::None;
                                         });
                           if (reach != HookError::None)
                               found = {reach, reinterpret_cast<std::uintptr_t>(at)};
                           return reach != HookError::None;
                       });
    return found;
}

const std::uint8_t* ScopeTargetInside(const FunctionExtent& function, const std::uint8_t* site,
                                      std::size_t length)
{
    for (const std::uint8_t* target : function.scopeTargets)
        if (Lands(target, site, length)) return target;
    return nullptr;
}

// int3, or a nop (90 with no prefix but 66, or 0F 1F /0): what compilers and assemblers pad with.
bool IsPadding(const std::uint8_t* at, const DecodedInstruction& insn)
{
    for (std::size_t k = 0; k < insn.opcodeOffset; ++k)
        if (at[k] != 0x66 && at[k] != 0x2E &&
            !(insn.opcodeMap == 1 && k + 1 == insn.opcodeOffset && at[k] == 0x0F) &&
            !(insn.opcodeMap == 1 && (at[k] & 0xF0) == 0x40))
            return false;
    if (insn.opcodeMap == 0)
        return (insn.opcode == 0x90 && insn.opcodeOffset == 0) || insn.opcode == 0xCC ||
               (insn.opcode == 0x90 && at[0] == 0x66);
    return insn.opcodeMap == 1 && insn.opcode == 0x1F && ((at[insn.opcodeOffset + 1u] >> 3) & 7) == 0;
}

// ret, or an unconditional jump: nothing runs into the bytes behind it.
bool EndsFlow(const std::uint8_t* at, const DecodedInstruction& insn)
{
    if (insn.branch == BranchKind::JmpRel8 || insn.branch == BranchKind::JmpRel32) return true;
    if (insn.opcodeMap != 0) return false;
    if (insn.opcode == 0xC3 || insn.opcode == 0xC2) return true;
    return insn.opcode == 0xFF && ((at[insn.opcodeOffset + 1u] >> 3) & 7) == 4;
}

// The first displaced instruction that padding runs into: padding that starts the site, stands behind
// the end of a flow or is int3, followed by code. Null when there is none.
const std::uint8_t* CodeAfterPadding(const std::uint8_t* site, std::size_t length)
{
    bool inPadding = false, flowEnded = false;
    for (const std::uint8_t* at = site; at < site + length;)
    {
        const DecodedInstruction insn = DecodeInstruction(at, static_cast<std::size_t>(site + length - at));
        if (insn.length == 0) return nullptr;
        const bool padding = IsPadding(at, insn);
        if (padding && (at == site || flowEnded || insn.opcode == 0xCC))
            inPadding = true;
        else if (!padding && inPadding)
            return at;
        flowEnded = !padding && EndsFlow(at, insn);
        at += insn.length;
    }
    return nullptr;
}

// The readable bytes around the site that a short branch could come from, clamped to the image.
CodeRange Neighbourhood(const std::uint8_t* site, std::size_t length, const FunctionExtent& function)
{
    const auto address = reinterpret_cast<std::uintptr_t>(site);
    const std::uint8_t* from = address > static_cast<std::uintptr_t>(kShortReach) ? site - kShortReach : site;
    if (function.nearbyFrom && function.nearbyFrom < from) from = function.nearbyFrom;
    const std::uint8_t* to = site + length + kShortReach;
    if (function.imageBase) from = std::max(from, function.imageBase);
    if (function.imageEnd) to = std::min(to, function.imageEnd);
    if (!IsReadable(from, static_cast<std::size_t>(site - from))) from = site;
    return {from, FirstUnreadable(site, static_cast<std::size_t>(to - site))};
}

// The end of the fragment of a function the table knows that holds `at`, or null.
const std::uint8_t* OwnFragmentEnd(const FunctionExtent& function, const std::uint8_t* at)
{
    if (!function.Known()) return nullptr;
    if (function.fragments.empty()) return at >= function.begin && at < function.end ? function.end : nullptr;
    for (const CodeRange& fragment : function.fragments)
        if (at >= fragment.begin && at < fragment.end) return fragment.end;
    return nullptr;
}

// The table entry of another function that holds `at`, and where its code ends: its function's switch
// tables lie behind that, inside the entry, and are no code to decode. Empty when no entry holds `at`, the
// function's index is not known, or a page of it cannot be read (then all of it is taken for code).
Fragment NeighbourEntry(const FunctionExtent& function, const std::uint8_t* at)
{
    const CodeRange entry = EntryHolding(function.table, at);
    if (!entry.begin) return {nullptr, nullptr, nullptr};
    Fragment whole{entry.begin, entry.end, entry.end};
    if (!function.chains) return whole;
    const FunctionExtent neighbour = FindFunctionExtentInTable(function.table, *function.chains, at);
    std::vector<Fragment> fragments = FragmentsOf(neighbour);
    for (const Fragment& fragment : fragments)
        if (FirstUnreadable(fragment.begin, static_cast<std::size_t>(fragment.end - fragment.begin)) !=
            fragment.end)
            return whole;
    FindCodeEnds(neighbour, fragments);
    const Fragment* holder = FragmentHolding(fragments, at);
    return holder ? *holder : whole;
}

// Decodes the code around the site, keeping step with the site's own first instruction, for a branch, a
// read or a taken address that reaches inside it. The site's own function is passed over: its code was
// checked up to its data, which is no code to decode; so is the data of the functions around it. Branches
// found here come from elsewhere in the image.
HookFailure NearbyReachIntoSite(const std::uint8_t* site, std::size_t length, const FunctionExtent& function)
{
    const CodeRange around = Neighbourhood(site, length, function);
    Fragment neighbour{nullptr, nullptr, nullptr};
    for (const std::uint8_t* at = around.begin; at < around.end;)
    {
        if (const std::uint8_t* end = OwnFragmentEnd(function, at))
        {
            at = end;
            continue;
        }
        if (at >= neighbour.codeEnd && at < neighbour.end)
        {
            at = neighbour.end;
            continue;
        }
        const DecodedInstruction insn = DecodeInstruction(at, static_cast<std::size_t>(around.end - at));
        const std::uint8_t* next = at + (insn.length != 0 ? insn.length : 1);
        if (at < site && next > site)
        {
            at = site; // out of step: the site is where an instruction starts
            continue;
        }
        const HookError reach = insn.length != 0 ? ReachOf(at, insn, site, length) : HookError::None;
        // Where another function's code ends is only worked out (its whole function decoded) for what
        // would refuse the site: a switch table read as code may look like a branch.
        if (reach != HookError::None && (at < neighbour.begin || at >= neighbour.end))
        {
            neighbour = NeighbourEntry(function, at);
            if (at >= neighbour.codeEnd && at < neighbour.end) continue;
        }
        if (reach != HookError::None)
            return {reach == HookError::BranchIntoSite ? HookError::BranchFromImage : reach,
                    reinterpret_cast<std::uintptr_t>(at)};
        at = next;
    }
    return {};
}

// The direct branches a pass over an image found into sites about to be hooked, sorted by target.
SRWLOCK imageBranchesLock = SRWLOCK_INIT;
std::vector<ImageBranch>& ImageBranches()
{
    static auto* branches = new std::vector<ImageBranch>; // never freed: hooks may go in at unload
    return *branches;
}

// Whether decoding from the bytes just before `at` keeps arriving at `at`. x86 code falls into step within
// a few instructions, so from most starting points a real instruction's first byte is reached, and a
// byte inside another instruction (an immediate or displacement that looks like a branch) is passed over.
// For code that no function table knows; bounded, and wrong now and then, which costs a refusal.
bool MostlyStartsInstruction(const std::uint8_t* at)
{
    constexpr int kBack = 32, kStarts = 16;
    if (!IsReadable(at - kBack, kBack + kLongestInstruction)) return true;
    int arrivals = 0;
    for (int k = 0; k < kStarts; ++k)
    {
        const std::uint8_t* p = at - kBack + k;
        while (p < at)
        {
            const DecodedInstruction insn =
                DecodeInstruction(p, static_cast<std::size_t>(at + kLongestInstruction - p));
            p += insn.length != 0 ? insn.length : 1;
        }
        arrivals += p == at;
    }
    return 2 * arrivals >= kStarts;
}

// Whether `at` starts an instruction of the code around it: inside a function the image's table knows,
// decoding its entry from the start arrives there (as the entry's own check decodes it); elsewhere, by
// the bounded guess above.
bool StartsInstruction(const ImageFunctionTable& table, const std::uint8_t* at)
{
    const CodeRange entry = EntryHolding(table, at);
    if (entry.begin >= entry.end || !IsReadable(entry.begin, static_cast<std::size_t>(at - entry.begin)))
        return MostlyStartsInstruction(at);
    const std::uint8_t* p = entry.begin;
    while (p < at)
    {
        const DecodedInstruction insn = DecodeInstruction(p, static_cast<std::size_t>(entry.end - p));
        p += insn.length != 0 ? insn.length : 1;
    }
    return p == at;
}

// Whether the bytes at `at`, which the pass named, decode as a rel32 branch or a rip-relative lea whose
// target lands inside the site (the pass took them for one by their opcode alone).
bool ReachesInside(const std::uint8_t* at, const std::uint8_t* site, std::size_t length)
{
    if (!IsReadable(at, kLongestInstruction)) return false;
    const DecodedInstruction insn = DecodeInstruction(at, kLongestInstruction);
    if (insn.length == 0) return false;
    if (insn.branch == BranchKind::JmpRel32 || insn.branch == BranchKind::JccRel32 ||
        insn.branch == BranchKind::CallRel32)
        return Lands(BranchTarget(at, insn), site, length);
    return insn.ripRelative && IsLea(insn) && Lands(RipTarget(at, insn), site, length);
}

// The first branch or lea that the pass named into the site that really is one: its bytes decode so and
// start an instruction of the code around them.
const std::uint8_t* NotedBranchInto(const std::uint8_t* site, std::size_t length,
                                    const FunctionExtent& function)
{
    std::vector<const std::uint8_t*> named;
    {
        ExclusiveLock guard(imageBranchesLock);
        const std::vector<ImageBranch>& branches = ImageBranches();
        for (auto it = std::upper_bound(branches.begin(), branches.end(), site,
                                        [](const std::uint8_t*at, const ImageBranch&b) { return at < b.to; });
             it != branches.end() && Lands(it->to, site, length); ++it)
            named.push_back(it->from);
    }
    if (named.empty()) return nullptr;
    const ImageFunctionTable table =
        function.table.image ? function.table : ImageFunctionTableAt(function.imageBase);
    for (const std::uint8_t* from : named)
        if (ReachesInside(from, site, length) && StartsInstruction(table, from)) return from;
    return nullptr;
}

// Whether the instruction at `at`, which a pass over the image named, is a lea rather than a branch.
bool TakesAnAddress(const std::uint8_t* at)
{
    if (!IsReadable(at, kLongestInstruction)) return false;
    const DecodedInstruction insn = DecodeInstruction(at, kLongestInstruction);
    return insn.length != 0 && insn.ripRelative && IsLea(insn);
}

HookFailure CheckOwnFunction(const std::uint8_t* site, std::size_t displacedLength,
                             const FunctionExtent& function)
{
    const auto at = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    if (site < function.begin || site + displacedLength > function.end)
        return {HookError::PastFunctionEnd, at(function.end)};
    std::vector<Fragment> fragments = FragmentsOf(function);
    for (const Fragment& fragment : fragments)
    {
        const std::uint8_t* unreadable =
            FirstUnreadable(fragment.begin, static_cast<std::size_t>(fragment.end - fragment.begin));
        if (unreadable != fragment.end) return {HookError::UnreadableTarget, at(unreadable)};
    }
    FindCodeEnds(function, fragments);
    const Fragment* own = FragmentHolding(fragments, site);
    if (own && site + displacedLength > own->codeEnd) return {HookError::PastFunctionEnd, at(own->codeEnd)};
    const HookFailure reach = ReachIntoSite(function, fragments, site, displacedLength);
    if (reach.error != HookError::None) return reach;
    if (const std::uint8_t* target = ScopeTargetInside(function, site, displacedLength))
        return {HookError::AddressTaken, at(target)};
    return {};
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

void SetImageBranches(std::span<const ImageBranch> branches)
{
    std::vector<ImageBranch> sorted(branches.begin(), branches.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const ImageBranch& a, const ImageBranch& b)
              { return a.to < b.to || (a.to == b.to && a.from < b.from); });
    ExclusiveLock guard(imageBranchesLock);
    ImageBranches().swap(sorted);
}

// Every fragment is read in full first: a page inside the function that cannot be read refuses the site.
// Then each fragment's code is decoded up to its data, and every relative branch, switch table and
// rip-relative operand of it checked, then the scope tables. Then, for any site, its own instructions,
// the code around it and the branches a pass over the image named. Computed jumps cannot be seen.
bool CheckSiteInFunction(const std::uint8_t* site, std::size_t displacedLength,
                         const FunctionExtent& function, HookFailure& failure)
{
    if (function.Known())
    {
        const HookFailure own = CheckOwnFunction(site, displacedLength, function);
        if (own.error != HookError::None)
            return Refuse(failure, own.error, reinterpret_cast<const std::uint8_t*>(own.at));
    }
    // Inside a function the table knows, a nop (after a call, at a loop's head) is no padding: the code
    // behind it is reached by the branches checked above. Padding lies between functions.
    if (const std::uint8_t* code = function.Known() ? nullptr : CodeAfterPadding(site, displacedLength))
        return Refuse(failure, HookError::PaddingIntoCode, code);
    const HookFailure nearby = NearbyReachIntoSite(site, displacedLength, function);
    if (nearby.error != HookError::None)
        return Refuse(failure, nearby.error, reinterpret_cast<const std::uint8_t*>(nearby.at));
    if (const std::uint8_t* branch = NotedBranchInto(site, displacedLength, function))
        return Refuse(failure, TakesAnAddress(branch) ? HookError::AddressTaken : HookError::BranchFromImage,
                      branch);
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
