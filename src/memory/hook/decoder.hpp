#pragma once
// x86-64 instruction length decoder: enough of each instruction to move it to another address.
#include <cstddef>
#include <cstdint>

enum class BranchKind : std::uint8_t
{
    None,
    JmpRel8,   // EB
    JccRel8,   // 70..7F
    LoopRel8,  // E0 loopne, E1 loope, E2 loop, E3 jrcxz/jecxz
    JmpRel32,  // E9
    JccRel32,  // 0F 80..8F
    CallRel32, // E8
};

// Instructions that push a return address.
enum class CallKind : std::uint8_t
{
    None,
    Relative, // E8 rel32
    Indirect, // FF /2: call r/m64, register, memory or [rip + disp32]
    Far,      // FF /3: call m16:64, which pushes cs as well
};

// The processor state beyond the general registers, rflags, MXCSR and xmm0-15 an instruction may change.
enum class StateReach : std::uint8_t
{
    Legacy,  // integer, legacy SSE and the VEX-encoded BMI1/BMI2 instructions, which touch only general
             // registers and flags: changes none of it (SSE leaves the ymm and zmm upper halves alone)
    Vector,  // VEX, EVEX or XOP: the upper halves, zmm16-31, the opmask and tile registers
    X87,     // x87 and MMX instructions: the x87 stack, tags and control word
    Restore, // a restore of saved state (fxrstor, xrstor, xrstors) or of the protection keys (wrpkru)
    System,  // not plain user code: hands the thread to the system (syscall, sysenter, int, int1, int3,
             // ud0-2), leaves without a call or jump (retf, iret), changes segment registers, the fs/gs
             // base or the shadow stack, or needs the kernel's privilege (cli, in, out, wrmsr, hlt): anything
};

struct DecodedInstruction
{
    std::uint8_t length = 0; // 0 when the bytes are not a valid instruction
    BranchKind branch = BranchKind::None;
    std::uint8_t branchOffset = 0;  // where the rel8/rel32 field starts inside the instruction
    bool ripRelative = false;       // ModRM operand is [rip + disp32]
    std::uint8_t ripDispOffset = 0; // where that disp32 starts inside the instruction
    std::uint8_t opcode = 0;        // last opcode byte (for jcc: the condition in the low nibble)
    CallKind call = CallKind::None;
    std::uint8_t opcodeOffset = 0; // where the last opcode byte is (prefixes and REX come before it)
    std::uint8_t opcodeMap = 0;    // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A; VEX, EVEX and XOP: the map they name
    // Depends on its own address in a form not described above, which relocation cannot rewrite: xbegin
    // (C7 F8, relative fallback address), a near branch or indirect call with the 66 prefix (rel16, or a
    // 16-bit return address or wrap on some processors; `branch` is then None), an [eip + disp32] operand
    // (67 prefix; `ripRelative` is then false).
    bool otherIpRelative = false;
    StateReach reach = StateReach::Legacy;
};

// Decodes one instruction from at most `available` bytes (at most 15 are looked at).
DecodedInstruction DecodeInstruction(const std::uint8_t* code, std::size_t available);
