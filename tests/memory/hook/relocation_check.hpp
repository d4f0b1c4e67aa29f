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
// jmp rel32, or jmp [rip+0] followed by the address: where it goes and how long it is.
inline bool FollowJump(const RelocatedCode& out, std::size_t at, std::uintptr_t base, std::uintptr_t& target,
                       std::size_t& size)
{
    const std::uint8_t* p = out.bytes + at;
    if (p[0] == 0xE9)
    {
        size = 5;
        target = base + at + 5 + static_cast<std::uintptr_t>(ReadSigned(p + 1, 4));
        return true;
    }
    if (p[0] == 0xFF && p[1] == 0x25 && ReadSigned(p + 2, 4) == 0)
    {
        size = 14;
        target = static_cast<std::uintptr_t>(ReadAddress(p + 6));
        return true;
    }
    return false;
}

// mov dword [rsp], low; mov dword [rsp+4], high: the return address a relocated call pushes by hand.
inline bool ReturnAddressAtRsp(const std::uint8_t* p, std::uintptr_t& address)
{
    if (std::memcmp(p, "\xC7\x04\x24", 3) != 0 || std::memcmp(p + 7, "\xC7\x44\x24\x04", 4) != 0)
        return false;
    std::uint32_t low, high;
    std::memcpy(&low, p + 3, 4);
    std::memcpy(&high, p + 11, 4);
    address = (std::uintptr_t{high} << 32) | low;
    return true;
}
constexpr std::size_t kReturnAddressSize = 15;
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
        std::uintptr_t pushed = 0;
        if (o.call == CallKind::Indirect)
        {
            // push r/m (the same operand, /6), push [rsp], lea rsp,[rsp+8], the return address, jmp [rsp-8]
            const DecodedInstruction c = DecodeInstruction(p, out.size - at);
            const std::size_t m = c.opcodeOffset + 1;
            if (c.length == 0 || p[c.opcodeOffset] != 0xFF || ((p[m] >> 3) & 7) != 6 ||
                (p[m] & 0xC7) != (orig[o.opcodeOffset + 1] & 0xC7))
                return fail();
            if (c.ripRelative && here + c.length + ReadSigned(p + c.ripDispOffset, 4) !=
                                     origNext + ReadSigned(orig + o.ripDispOffset, 4))
                return fail() << ": rip operand aims elsewhere";
            const std::uint8_t* q = p + c.length;
            if (std::memcmp(q, "\xFF\x34\x24\x48\x8D\x64\x24\x08", 8) != 0 ||
                !ReturnAddressAtRsp(q + 8, pushed) ||
                std::memcmp(q + 8 + kReturnAddressSize, "\xFF\x64\x24\xF8", 4) != 0)
                return fail();
            size = c.length + 8 + kReturnAddressSize + 4;
        }
        else if (o.branch == BranchKind::None)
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
                // lea rsp,[rsp-8], the return address, a jump to the callee
                if (std::memcmp(p, "\x48\x8D\x64\x24\xF8", 5) != 0 || !ReturnAddressAtRsp(p + 5, pushed) ||
                    !FollowJump(out, at + 5 + kReturnAddressSize, r.destination, got, jump))
                    return fail();
                size = 5 + kReturnAddressSize + jump;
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
        if (o.call != CallKind::None && (i + 1 != out.count || pushed != start + out.displacedLength))
            return fail() << ": a call must end the range and return to its end";
    }
    if (expectedOriginal != out.displacedLength)
        return testing::AssertionFailure() << "displaced instructions end at +" << expectedOriginal;
    if (out.count > 0 &&
        DecodeInstruction(r.source.data() + out.originalOffset[out.count - 1], 15).call != CallKind::None)
        return cursor == out.size ? testing::AssertionSuccess()
                                  : testing::AssertionFailure() << "code after the final call";
    std::uintptr_t back = 0;
    std::size_t size = 0;
    if (!FollowJump(out, cursor, r.destination, back, size) || cursor + size != out.size || back != end)
        return testing::AssertionFailure()
               << "no jump back to +" << out.displacedLength << " at the end: " << ToHex(out.bytes, out.size);
    return testing::AssertionSuccess();
}
