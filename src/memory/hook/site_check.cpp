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

constexpr std::size_t kMaxTableEntries = 4096;

bool Readable(const std::uint8_t* at, std::size_t size)
{
    MEMORY_BASIC_INFORMATION info;
    for (const std::uint8_t* page = at; page < at + size;)
    {
        if (!VirtualQuery(page, &info, sizeof(info)) || info.State != MEM_COMMIT ||
            (info.Protect & PAGE_GUARD) ||
            !(info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)))
            return false;
        page = static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

bool Lands(const std::uint8_t* target, const std::uint8_t* site, std::size_t length)
{
    return target > site && target < site + length;
}

// Reads a switch table of 32-bit entries at `table`, each giving a target as `origin` + entry, for as long
// as the targets stay inside the function. True when one of them lands inside the site.
bool TableLandsInSite(const std::uint8_t* table, const std::uint8_t* origin, const FunctionExtent& function,
                      const std::uint8_t* site, std::size_t length)
{
    if (table < function.imageBase || table >= function.imageEnd) return false;
    const auto room = static_cast<std::size_t>(function.imageEnd - table) / 4;
    const std::size_t count = room < kMaxTableEntries ? room : kMaxTableEntries;
    if (count == 0 || !Readable(table, count * 4)) return false;
    for (std::size_t k = 0; k < count; ++k)
    {
        std::int32_t entry;
        std::memcpy(&entry, table + 4 * k, sizeof(entry));
        const std::uint8_t* target = origin + entry;
        if (target < function.begin || target >= function.end) return false;
        if (Lands(target, site, length)) return true;
    }
    return false;
}

// The switch tables an instruction may address: a rip-relative lea of the table itself (entries relative
// to it), or a 32-bit displacement in a [base + index*4 + disp32] operand that is the table's place in the
// image (entries relative to the image).
bool SwitchTableLandsInSite(const std::uint8_t* at, const DecodedInstruction& insn,
                            const FunctionExtent& function, const std::uint8_t* site, std::size_t length)
{
    if (!function.imageBase) return false;
    if (insn.ripRelative && insn.opcode == 0x8D)
    {
        std::int32_t disp;
        std::memcpy(&disp, at + insn.ripDispOffset, sizeof(disp));
        const std::uint8_t* table = at + insn.length + disp;
        return TableLandsInSite(table, table, function, site, length);
    }
    const std::uint8_t* modrm = at + insn.opcodeOffset + 1;
    const bool sibWithDisp32 = (modrm[0] >> 6) == 2 && (modrm[0] & 7) == 4 && (modrm[1] >> 6) == 2;
    if (insn.opcode != 0x8B || !sibWithDisp32 || insn.opcodeOffset + 7u > insn.length) return false;
    std::int32_t rva;
    std::memcpy(&rva, modrm + 2, sizeof(rva));
    return rva > 0 && TableLandsInSite(function.imageBase + rva, function.imageBase, function, site, length);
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
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return {base + entry->BeginAddress, base + entry->EndAddress, base,
            base + nt->OptionalHeader.SizeOfImage};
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
        if ((insn.branch != BranchKind::None && Lands(BranchTarget(at, insn), site, displacedLength)) ||
            SwitchTableLandsInSite(at, insn, function, site, displacedLength))
            return Refuse(failure, HookError::BranchIntoSite, at);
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
