// Reads a function's code for the site check: the fragments of the function that holds a
// site, where each entry's code ends before its switch tables, where those tables lead, and what one
// instruction's own bytes reach (its branch target, its rip-relative operand).
#include "memory/hook/site_code.hpp"

#include <algorithm>
#include <cstring>

namespace
{
// The widest read of constants placed among code (an xmm load): a read from up to this many bytes before
// the site may reach into it.
constexpr std::ptrdiff_t kWidestRead = 16;
// How far behind a lea the instruction that reads a jump table through its register is looked for.
constexpr int kTableReadWithin = 8;

// The REX prefix of a one-byte-map instruction, 0 when it has none.
std::uint8_t RexOf(const std::uint8_t* at, const DecodedInstruction& insn)
{
    if (insn.opcodeMap != 0 || insn.opcodeOffset == 0) return 0;
    const std::uint8_t rex = at[insn.opcodeOffset - 1];
    return (rex & 0xF0) == 0x40 ? rex : 0;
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

// Whether a read of data at `target` may take bytes of the site.
bool ReadsInto(const std::uint8_t* target, const std::uint8_t* site, std::size_t length)
{
    return target > site - kWidestRead && target < site + length;
}

} // namespace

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
