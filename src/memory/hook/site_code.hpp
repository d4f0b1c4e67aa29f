#pragma once
// How the site check reads code, for the rules about a site's own function and those about the code
// around it: a function's fragments and where their code ends, its switch tables, and what one
// instruction's own bytes reach.
#include "memory/hook/decoder.hpp"
#include "memory/hook/function_extent.hpp"
#include "memory/hook/hook_error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The most entries of a switch table that are read.
inline constexpr std::size_t kMaxTableEntries = 4096;

// One entry of the function being checked. Its code ends where its data begins: compilers put a
// function's switch tables after its code, inside its entry (or in an entry of their own).
struct Fragment
{
    const std::uint8_t* begin;
    const std::uint8_t* codeEnd;
    const std::uint8_t* end;
};

// The fragments of `function`: its table entries, or its one entry, each taken for code to its end.
std::vector<Fragment> FragmentsOf(const FunctionExtent& function);
Fragment* FragmentHolding(std::vector<Fragment>& fragments, const std::uint8_t* at);
// Whether `at` lies in the code of one of the fragments.
bool InCode(const std::vector<Fragment>& fragments, const std::uint8_t* at);

// Whether `target` lands inside the site's bytes past its first.
inline bool Lands(const std::uint8_t* target, const std::uint8_t* site, std::size_t length)
{
    return target > site && target < site + length;
}

inline const std::uint8_t* Offset(const std::uint8_t* origin, std::int64_t offset)
{
    return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(origin) +
                                                 static_cast<std::uintptr_t>(offset));
}

// The target of the relative branch at `at`.
inline const std::uint8_t* BranchTarget(const std::uint8_t* at, const DecodedInstruction& insn)
{
    const std::uint8_t* field = at + insn.branchOffset;
    const bool shortField = insn.branch == BranchKind::JmpRel8 || insn.branch == BranchKind::JccRel8 ||
                            insn.branch == BranchKind::LoopRel8;
    std::int32_t rel = static_cast<std::int8_t>(field[0]);
    if (!shortField) std::memcpy(&rel, field, sizeof(rel));
    return Offset(at + insn.length, rel);
}

inline bool IsLea(const DecodedInstruction& insn)
{
    return insn.opcodeMap == 0 && insn.opcode == 0x8D;
}

// The address of the [rip + disp32] operand of the instruction at `at`.
inline const std::uint8_t* RipTarget(const std::uint8_t* at, const DecodedInstruction& insn)
{
    std::int32_t disp;
    std::memcpy(&disp, at + insn.ripDispOffset, sizeof(disp));
    return Offset(at + insn.length, disp);
}

// A switch table of 32-bit entries, each giving a target as `origin` + entry.
struct SwitchTable
{
    const std::uint8_t* table = nullptr;
    const std::uint8_t* origin = nullptr;
};

// The switch table an instruction may address: a rip-relative lea of the table itself whose register
// reads it (entries relative to it), or mov r32, [base + index*4 + disp32] whose displacement is the
// table's place in the image (entries relative to the image). `end`: where the instruction's code ends.
// Empty when none.
SwitchTable TableAddressedBy(const std::uint8_t* at, const DecodedInstruction& insn,
                             const FunctionExtent& function, const std::uint8_t* end);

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
void FindCodeEnds(const FunctionExtent& function, std::vector<Fragment>& fragments);

// What the instruction at `at` does to the site, of what its own bytes tell: a relative branch that lands
// inside it, a rip-relative read of its bytes, or a rip-relative address inside it that is taken (lea).
HookError ReachOf(const std::uint8_t* at, const DecodedInstruction& insn, const std::uint8_t* site,
                  std::size_t length);
