#include "memory/hook/site_check.hpp"

#include "memory/hook/decoder.hpp"

#include <windows.h>

#include <cstring>

namespace
{
constexpr std::size_t kSiteBytes = 32; // enough for 14 bytes of whole instructions, each at most 15

bool Refuse(HookFailure& failure, HookError error, const std::uint8_t* at)
{
    failure = {error, reinterpret_cast<std::uintptr_t>(at)};
    return false;
}

const std::uint8_t* BranchTarget(const std::uint8_t* at, const DecodedInstruction& insn)
{
    const std::uint8_t* field = at + insn.branchOffset;
    const bool shortField = insn.branch == BranchKind::JmpRel8 || insn.branch == BranchKind::JccRel8 ||
                            insn.branch == BranchKind::LoopRel8;
    std::int32_t rel = static_cast<std::int8_t>(field[0]);
    if (!shortField) std::memcpy(&rel, field, sizeof(rel));
    return at + insn.length + rel;
}
} // namespace

FunctionExtent FindFunctionExtent(const void* site)
{
    DWORD64 imageBase = 0;
    const auto address = reinterpret_cast<DWORD64>(site);
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(address, &imageBase, nullptr);
    if (!entry || entry->EndAddress <= entry->BeginAddress) return {};
    const auto* base = reinterpret_cast<const std::uint8_t*>(imageBase);
    return {base + entry->BeginAddress, base + entry->EndAddress};
}

// Every relative branch of the function is decoded in one sweep from its start. Bytes that do not decode
// (data placed among the code) are passed over one at a time. Branches from other functions and indirect
// jumps (through tables) cannot be seen this way.
bool CheckSiteInFunction(const std::uint8_t* site, std::size_t displacedLength,
                         const FunctionExtent& function, HookFailure& failure)
{
    if (!function.Known()) return true;
    if (site < function.begin || site + displacedLength > function.end)
        return Refuse(failure, HookError::PastFunctionEnd, function.end);
    for (const std::uint8_t* at = function.begin; at < function.end;)
    {
        const DecodedInstruction insn = DecodeInstruction(at, static_cast<std::size_t>(function.end - at));
        if (insn.length == 0)
        {
            ++at;
            continue;
        }
        if (insn.branch != BranchKind::None)
        {
            const std::uint8_t* target = BranchTarget(at, insn);
            if (target > site && target < site + displacedLength)
                return Refuse(failure, HookError::BranchIntoSite, at);
        }
        at += insn.length;
    }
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
