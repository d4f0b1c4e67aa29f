#pragma once
// Checks relocated code by decoding it back: every displaced instruction must reappear at its
// relocatedOffset in a form that does the same from the new place, followed by the jump back.
#include "hex.hpp"
#include "memory/hook/decoder.hpp"
#include "memory/hook/relocate.hpp"

#include <gtest/gtest.h>

#include <cstring>

struct Relocation
{
    std::vector<std::uint8_t> source;
    std::uintptr_t sourceAddress = 0;
    std::uintptr_t destination = 0;
    RelocatedCode out{};
    HookFailure failure{};
    bool ok = false;
};

// The source bytes are padded with int3 so that the relocator may read its minBytes + 14.
inline Relocation Relocate(std::string_view hex, std::uintptr_t sourceAddress, std::uintptr_t destination,
                           std::size_t minBytes = 5)
{
    Relocation r;
    r.source = Hex(hex);
    r.source.resize(r.source.size() + 32, 0xCC);
    r.sourceAddress = sourceAddress;
    r.destination = destination;
    r.ok = RelocateInstructions(r.source.data(), sourceAddress, minBytes, destination, r.out, r.failure);
    return r;
}

// Whether covering minBytes displaces a call that is followed by more displaced code (a thread inside the
// callee would return into the hook's jump) or a far call: the relocator must refuse it.
inline bool DisplacesACallBeforeTheEnd(const std::uint8_t* code, std::size_t minBytes)
{
    for (std::size_t offset = 0; offset < minBytes;)
    {
        const DecodedInstruction insn = DecodeInstruction(code + offset, 15);
        if (insn.length == 0) return false;
        if (insn.call == CallKind::Far || (insn.call != CallKind::None && offset + insn.length < minBytes))
            return true;
        offset += insn.length;
    }
    return false;
}

inline std::int64_t ReadSigned(const std::uint8_t* p, std::size_t size)
{
    if (size == 1) return static_cast<std::int8_t>(*p);
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t ReadAddress(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

namespace relocation_check
{
// A branch through a memory word, FF /n with [rip + disp32] (/4 jmp, /2 call): where the word is in
// `out`, or -1.
inline std::int64_t RipWord(const RelocatedCode& out, std::size_t at, std::uint8_t modrm)
{
    const std::uint8_t* p = out.bytes + at;
    if (p[0] != 0xFF || p[1] != modrm) return -1;
    const std::int64_t word = static_cast<std::int64_t>(at + 6) + ReadSigned(p + 2, 4);
    return word >= 0 && word + 8 <= static_cast<std::int64_t>(out.size) ? word : -1;
}

// `rel32Opcode` rel32 (E9 jmp, E8 call), or the same through a word, [rip + disp32] with `modrm` (25 jmp,
// which the kit follows with its address at once; 15 call): where it goes and how long it is.
inline bool FollowBranch(const RelocatedCode& out, std::size_t at, std::uintptr_t base,
                         std::uint8_t rel32Opcode, std::uint8_t modrm, std::uintptr_t& target,
                         std::size_t& size)
{
    const std::uint8_t* p = out.bytes + at;
    if (p[0] == rel32Opcode)
    {
        size = 5;
        target = base + at + 5 + static_cast<std::uintptr_t>(ReadSigned(p + 1, 4));
        return true;
    }
    const std::int64_t word = RipWord(out, at, modrm);
    if (word < 0) return false;
    target = static_cast<std::uintptr_t>(ReadAddress(out.bytes + word));
    size = modrm == 0x25 ? 14 : 6;
    return modrm != 0x25 || word == static_cast<std::int64_t>(at + 6);
}

// jmp rel32, or jmp [rip+0] followed by the address.
inline bool FollowJump(const RelocatedCode& out, std::size_t at, std::uintptr_t base, std::uintptr_t& target,
                       std::size_t& size)
{
    return FollowBranch(out, at, base, 0xE9, 0x25, target, size);
}

// call rel32, or call qword [rip+disp32] through a word of the trampoline.
inline bool FollowCall(const RelocatedCode& out, std::size_t at, std::uintptr_t base, std::uintptr_t& target,
                       std::size_t& size)
{
    return FollowBranch(out, at, base, 0xE8, 0x15, target, size);
}
} // namespace relocation_check

inline testing::AssertionResult RelocatedCorrectly(const Relocation& r)
{
    using namespace relocation_check;
    const RelocatedCode& out = r.out;
    const std::uintptr_t start = r.sourceAddress;
    const std::uintptr_t end = start + out.displacedLength;
    if (!r.ok) return testing::AssertionFailure() << "relocation failed at +" << (r.failure.at - start);
    // Where a branch to `target` must go from the trampoline.
    auto map = [&](std::uintptr_t target, std::uintptr_t& mapped)
    {
        mapped = target;
        if (target <= start || target >= end) return true;
        for (std::size_t j = 0; j < out.count; ++j)
            if (start + out.originalOffset[j] == target)
            {
                mapped = r.destination + out.relocatedOffset[j];
                return true;
            }
        return false;
    };
    std::size_t expectedOriginal = 0;
    std::size_t cursor = 0; // where the next replacement must start
    bool finalCall = false, addressWord = false;
    for (std::size_t i = 0; i < out.count; ++i)
    {
        if (out.originalOffset[i] != expectedOriginal)
            return testing::AssertionFailure()
                   << "instruction " << i << " starts at +" << int(out.originalOffset[i]);
        const std::uint8_t* orig = r.source.data() + out.originalOffset[i];
        const DecodedInstruction o = DecodeInstruction(orig, 15);
        expectedOriginal += o.length;
        const std::size_t at = out.relocatedOffset[i];
        if (at != cursor)
            return testing::AssertionFailure()
                   << "instruction " << i << " relocated to +" << at << ", not +" << cursor;
        const std::size_t next = std::min<std::size_t>(at + 16, out.size);
        const std::uint8_t* p = out.bytes + at;
        const std::uintptr_t here = r.destination + at;
        const std::uintptr_t origNext = start + out.originalOffset[i] + o.length;
        auto fail = [&]()
        {
            return testing::AssertionFailure() << "instruction " << i << " (" << ToHex(orig, o.length)
                                               << ") became " << ToHex(p, next > at ? next - at : 0);
        };
        std::size_t size = 0;
        // Everything but the relative branches is copied, call r/m too (a real call, its operand re-aimed).
        if (o.branch == BranchKind::None)
        {
            const DecodedInstruction c = DecodeInstruction(p, out.size - at);
            size = c.length;
            if (c.length != o.length) return fail();
            for (std::size_t k = 0; k < o.length; ++k)
                if ((!o.ripRelative || k < o.ripDispOffset || k >= o.ripDispOffset + 4u) && p[k] != orig[k])
                    return fail();
            if (o.ripRelative && here + c.length + ReadSigned(p + c.ripDispOffset, 4) !=
                                     origNext + ReadSigned(orig + o.ripDispOffset, 4))
                return fail() << ": rip operand aims elsewhere";
        }
        else
        {
            const bool rel8 = o.branch == BranchKind::JmpRel8 || o.branch == BranchKind::JccRel8 ||
                              o.branch == BranchKind::LoopRel8;
            std::uintptr_t target = 0;
            if (!map(origNext + ReadSigned(orig + o.branchOffset, rel8 ? 1 : 4), target))
                return fail() << ": target inside a displaced instruction";
            std::uintptr_t got = 0;
            std::size_t jump = 0;
            const std::uint8_t cc = o.opcode & 0x0F;
            switch (o.branch)
            {
            case BranchKind::JmpRel8:
            case BranchKind::JmpRel32:
                if (!FollowJump(out, at, r.destination, got, size)) return fail();
                break;
            case BranchKind::JccRel8:
            case BranchKind::JccRel32:
                if (p[0] == 0x0F && p[1] == (0x80 | cc))
                {
                    size = 6;
                    got = here + 6 + static_cast<std::uintptr_t>(ReadSigned(p + 2, 4));
                }
                else if (p[0] == (0x70 | (cc ^ 1)) && FollowJump(out, at + 2, r.destination, got, jump) &&
                         p[1] == jump)
                    size = 2 + jump;
                else
                    return fail();
                break;
            case BranchKind::CallRel32:
                if (!FollowCall(out, at, r.destination, got, size)) return fail();
                addressWord = size == 6; // the callee's address follows the jump back
                break;
            case BranchKind::LoopRel8:
            {
                // The same loop instruction aimed two bytes on, a short jmp over the jump to the target.
                const std::size_t l = o.length;
                if (std::memcmp(p, orig, l - 1) != 0 || p[l - 1] != 2 || p[l] != 0xEB ||
                    !FollowJump(out, at + l + 2, r.destination, got, jump) || p[l + 1] != jump)
                    return fail();
                size = l + 2 + jump;
                break;
            }
            case BranchKind::None:
                break;
            }
            if (got != target) return fail() << ": goes to " << std::hex << got << " instead of " << target;
        }
        cursor = at + size;
        finalCall = o.call != CallKind::None;
        if (finalCall && i + 1 != out.count) return fail() << ": a call must end the range";
    }
    if (expectedOriginal != out.displacedLength)
        return testing::AssertionFailure() << "displaced instructions end at +" << expectedOriginal;
    // A final call returns to a nop (no epilogue starts at its return address), then the jump back.
    if (out.returnPoint != cursor)
        return testing::AssertionFailure()
               << "the return point is +" << out.returnPoint << ", not +" << cursor;
    if (finalCall && out.bytes[cursor++] != 0x90)
        return testing::AssertionFailure() << "no nop after the final call: " << ToHex(out.bytes, out.size);
    std::uintptr_t back = 0;
    std::size_t size = 0;
    if (!FollowJump(out, cursor, r.destination, back, size) ||
        cursor + size + (addressWord ? 8 : 0) != out.size || back != end)
        return testing::AssertionFailure()
               << "no jump back to +" << out.displacedLength << " at the end: " << ToHex(out.bytes, out.size);
    return testing::AssertionSuccess();
}
