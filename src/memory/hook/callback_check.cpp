#include "memory/hook/callback_check.hpp"

#include "memory/hook/decoder.hpp"
#include "memory/hook/site_check.hpp"

#include <windows.h>

#include <cstring>

namespace
{
// Longer callbacks are not read: they get the whole state. Ours are a few dozen instructions.
constexpr std::size_t kMaxCallbackBytes = 2048;
constexpr std::size_t kMaxBranches = 64;

// How many of the `wanted` bytes from `at` lie in committed, readable memory, without a guard page.
std::size_t ReadableBytes(const std::uint8_t* at, std::size_t wanted)
{
    MEMORY_BASIC_INFORMATION info;
    const std::uint8_t* end = at;
    while (end < at + wanted)
    {
        if (!VirtualQuery(end, &info, sizeof(info)) || info.State != MEM_COMMIT ||
            (info.Protect & PAGE_GUARD) ||
            !(info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)))
            break;
        end = static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize;
    }
    return end < at + wanted ? static_cast<std::size_t>(end - at) : wanted;
}

// The callback's bytes, copied, and what the walk over them has learnt.
struct CallbackCode
{
    std::uint8_t bytes[kMaxCallbackBytes];
    std::size_t size = 0;  // bytes that may be decoded
    bool knownEnd = false; // the function table gave the end: decode every byte up to it
    std::uint8_t starts[kMaxCallbackBytes / 8] = {}; // a bit for each byte where an instruction starts
    std::size_t targets[kMaxBranches];
    std::size_t targetCount = 0;
    std::size_t furthestTarget = 0; // a leaf's code goes on at least up to here
    std::size_t walked = 0;         // bytes decoded from the first one on
};

bool IsReturn(const DecodedInstruction& decoded)
{
    return decoded.opcodeMap == 0 && (decoded.opcode == 0xC3 || decoded.opcode == 0xC2); // ret, ret imm16
}

bool IsIndirectJump(const std::uint8_t* instruction, const DecodedInstruction& decoded)
{
    if (decoded.opcodeMap != 0 || decoded.opcode != 0xFF) return false;
    const std::uint8_t reg = (instruction[decoded.opcodeOffset + 1] >> 3) & 7;
    return reg == 4 || reg == 5; // FF /4 jmp r/m, FF /5 jmp far
}

std::int64_t BranchDisplacement(const std::uint8_t* instruction, const DecodedInstruction& decoded)
{
    const std::uint8_t* field = instruction + decoded.branchOffset;
    if (decoded.branchOffset + 1 == decoded.length) return static_cast<std::int8_t>(*field);
    std::int32_t rel32;
    std::memcpy(&rel32, field, 4);
    return rel32;
}

// Notes a relative branch's target; false when it leaves the callback's bytes or there are too many.
bool NoteBranch(CallbackCode& code, std::size_t next, std::int64_t displacement)
{
    const std::int64_t target = static_cast<std::int64_t>(next) + displacement;
    if (target < 0 || target >= static_cast<std::int64_t>(code.size) || code.targetCount == kMaxBranches)
        return false;
    code.targets[code.targetCount++] = static_cast<std::size_t>(target);
    if (static_cast<std::size_t>(target) > code.furthestTarget)
        code.furthestTarget = static_cast<std::size_t>(target);
    return true;
}

// Decodes the callback's instructions in order. False at the first one that can reach state beyond the
// record, calls, jumps out or through a register or memory, or cannot be decoded.
bool WalkInstructions(CallbackCode& code)
{
    std::size_t at = 0;
    while (code.knownEnd ? at < code.size : true)
    {
        if (at >= code.size) return false; // a leaf that runs on past what could be read
        const std::uint8_t* instruction = code.bytes + at;
        const DecodedInstruction decoded = DecodeInstruction(instruction, code.size - at);
        if (decoded.length == 0 || decoded.reach != StateReach::Legacy || decoded.call != CallKind::None ||
            decoded.otherIpRelative || IsIndirectJump(instruction, decoded))
            return false;
        code.starts[at / 8] |= static_cast<std::uint8_t>(1u << (at % 8));
        const std::size_t next = at + decoded.length;
        code.walked = next;
        if (decoded.branch != BranchKind::None &&
            !NoteBranch(code, next, BranchDisplacement(instruction, decoded)))
            return false;
        const bool unconditional = IsReturn(decoded) || decoded.branch == BranchKind::JmpRel8 ||
                                   decoded.branch == BranchKind::JmpRel32;
        at = next;
        // A leaf ends at a return or jump that no branch seen so far leads past.
        if (!code.knownEnd && unconditional && at > code.furthestTarget) return true;
    }
    return true;
}

// Every branch must land on an instruction the walk decoded: bytes reached otherwise were not checked.
bool BranchesLandOnInstructions(const CallbackCode& code)
{
    for (std::size_t i = 0; i < code.targetCount; ++i)
        if (!((code.starts[code.targets[i] / 8] >> (code.targets[i] % 8)) & 1)) return false;
    return true;
}
} // namespace

bool CallbackStaysInRecord(MidHookCallback callback, CodeRange* extent)
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(callback);
    CallbackCode code;
    const FunctionExtent function = FindFunctionExtent(begin);
    CodeRange ignored;
    CodeRange& read = extent ? *extent : ignored;
    read = {begin, begin};
    std::size_t wanted = kMaxCallbackBytes;
    if (function.Known())
    {
        read = {function.begin, function.end};
        if (begin < function.begin || begin >= function.end) return false;
        wanted = static_cast<std::size_t>(function.end - begin);
        if (wanted > kMaxCallbackBytes) return false;
        code.knownEnd = true;
    }
    code.size = ReadableBytes(begin, wanted);
    if (code.knownEnd && code.size < wanted) return false;
    std::memcpy(code.bytes, begin, code.size);
    const bool staysInRecord = WalkInstructions(code) && BranchesLandOnInstructions(code);
    if (!code.knownEnd) read.end = begin + code.walked; // a leaf: as far as it was decoded
    return staysInRecord;
}
