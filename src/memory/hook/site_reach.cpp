// The site check's rules about the code around a site and the rest of its image: padding that runs into
// code, branches and reads of the code nearby, and the branches a pass over the image named.
#include "memory/hook/site_reach.hpp"

#include "memory/hook/lock.hpp"
#include "memory/hook/site_code.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace
{
constexpr std::size_t kLongestInstruction = 15;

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
} // namespace

void SetImageBranches(std::span<const ImageBranch> branches)
{
    std::vector<ImageBranch> sorted(branches.begin(), branches.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const ImageBranch& a, const ImageBranch& b)
              { return a.to < b.to || (a.to == b.to && a.from < b.from); });
    ExclusiveLock guard(imageBranchesLock);
    ImageBranches().swap(sorted);
}

HookFailure CheckAroundSite(const std::uint8_t* site, std::size_t length, const FunctionExtent& function)
{
    const auto at = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    // Inside a function the table knows, a nop (after a call, at a loop's head) is no padding: the code
    // behind it is reached by the branches of the function, which its own check looks at. Padding lies
    // between functions.
    if (const std::uint8_t* code = function.Known() ? nullptr : CodeAfterPadding(site, length))
        return {HookError::PaddingIntoCode, at(code)};
    const HookFailure nearby = NearbyReachIntoSite(site, length, function);
    if (nearby.error != HookError::None) return nearby;
    if (const std::uint8_t* branch = NotedBranchInto(site, length, function))
        return {TakesAnAddress(branch) ? HookError::AddressTaken : HookError::BranchFromImage, at(branch)};
    return {};
}
