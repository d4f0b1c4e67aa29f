// Instruction length decoding: one line per encoding with the facts relocation needs.
#include "hex.hpp"
#include "memory/hook/decoder.hpp"

#include <gtest/gtest.h>

namespace
{
using B = BranchKind;
// Marks the rows whose length is valid although neither `branch` nor `ripOffset` can describe how
// they use their own address. A plain copy of such an instruction at another address would change
// its meaning, so the decoder has to report it separately.
constexpr bool kOther = true; // refers to its own address in a form relocation refuses

// One encoding and the facts expected from DecodeInstruction. Offsets count from the first byte,
// prefixes included: the displacement of "74 0e" is at 1, but that of "3e 74 05" is at 2, because
// the hint prefix comes first.
struct Case
{
    const char* bytes;
    // Counts prefixes, opcode, ModRM, SIB, displacement and immediate together. In a row with 0
    // here the remaining expectations are not looked at.
    int length; // 0: not a valid instruction
    BranchKind branch;
    // Where the relative displacement starts; compared only when `branch` is not None. "66 48 e9"
    // followed by four bytes has 3: two prefixes and one opcode byte come before it.
    int branchOffset;
    // Zero can stand for "none" because at least an opcode and a ModRM byte come before such a
    // displacement. The processor adds the displacement to the address of the next instruction, so
    // an immediate behind it matters too: in "83 3d 10 00 00 00 ff" the displacement ends at byte
    // 6, but the address counts from byte 7.
    int ripOffset; // 0: no [rip + disp32] operand
    bool other;
    const char* why;
};

const Case kCases[] = {
    // The hook sites' instruction forms.
    {"48 89 4b 08", 4, B::None, 0, 0, false, "mov [rbx+8], rcx: the current-resolution store"},
    {"89 05 10 20 30 40", 6, B::None, 0, 2, false, "mov [rip+disp32], eax: the movie store"},
    {"89 83 10 01 00 00", 6, B::None, 0, 0, false, "mov [rbx+disp32], eax"},
    {"0f 28 c1", 3, B::None, 0, 0, false, "movaps xmm0, xmm1"},
    {"89 43 10", 3, B::None, 0, 0, false, "mov [rbx+16], eax: the realtime HUD store"},
    {"4c 8b 42 10", 4, B::None, 0, 0, false, "mov r8, [rdx+16]"},
    {"4c 8b c2", 3, B::None, 0, 0, false, "mov r8, rdx: REX.WR"},
    {"f3 0f 10 4c 24 30", 6, B::None, 0, 0, false, "movss xmm1, [rsp+48]"},
    {"f3 0f 10 05 00 01 00 00", 8, B::None, 0, 4, false,
     "movss xmm0, [rip+disp32]: after the mouse-input call"},
    {"f3 0f 59 c8", 4, B::None, 0, 0, false, "mulss xmm1, xmm0: a four-byte F3 0F instruction"},
    {"f3 44 0f 10 84 24 90 00 00 00", 10, B::None, 0, 0, false, "movss xmm8, [rsp+disp32]"},
    {"83 bc 24 90 00 00 00 ff", 8, B::None, 0, 0, false,
     "cmp dword [rsp+disp32], -1: the character draw distance"},
    {"83 3d 10 00 00 00 ff", 7, B::None, 0, 2, false, "cmp dword [rip+disp32], -1: imm8 after the disp32"},
    {"85 c0", 2, B::None, 0, 0, false, "test eax, eax"},
    {"38 1d 00 10 00 00", 6, B::None, 0, 2, false, "cmp [rip+disp32], bl: the parts draw distance"},
    {"0f 2f 45 78", 4, B::None, 0, 0, false, "comiss xmm0, [rbp+0x78]: the HLOD distance"},
    {"48 8b 4c 24 28", 5, B::None, 0, 0, false, "mov rcx, [rsp+40]"},
    {"44 39 05 00 10 00 00", 7, B::None, 0, 3, false, "cmp [rip+disp32], r8d: the dynamic-FPS setting"},
    {"0f 85 10 00 00 00", 6, B::JccRel32, 2, 0, false, "jne rel32: the frameskip branch"},
    {"75 0e", 2, B::JccRel8, 1, 0, false, "jne rel8"},
    {"74 0e", 2, B::JccRel8, 1, 0, false, "je rel8: before the parts draw distance"},
    {"e8 00 01 00 00", 5, B::CallRel32, 1, 0, false, "call rel32"},
    {"41 c7 47 08 04 00 00 00", 8, B::None, 0, 0, false, "mov dword [r15+8], 4: the intro-skip store"},
    {"48 69 c0 e8 03 00 00", 7, B::None, 0, 0, false, "imul rax, rax, 1000"},
    {"80 7c 08 10 00", 5, B::None, 0, 0, false, "cmp byte [rax+rcx+16], 0: SIB and disp8"},
    {"80 bc 08 00 01 00 00 00", 8, B::None, 0, 0, false, "cmp byte [rax+rcx+disp32], 0"},
    {"c7 05 08 00 00 00 00 00 80 3f", 10, B::None, 0, 2, false, "mov dword [rip+disp32], 1.0f"},

    // Addressing.
    {"8b 04 25 44 33 22 11", 7, B::None, 0, 0, false, "SIB without base: disp32, not rip-relative"},
    {"8b 44 25 08", 4, B::None, 0, 0, false, "SIB base rbp with mod 01: disp8"},
    {"8b 84 24 00 01 00 00", 7, B::None, 0, 0, false, "[rsp+disp32]"},
    {"41 8b 45 00", 4, B::None, 0, 0, false, "[r13+0]: mod 01 with r13 is no rip form"},
    {"41 8b 05 00 00 00 00", 7, B::None, 0, 3, false, "REX.B does not change the rip form"},
    {"48 8d 0d f5 6f 08 00", 7, B::None, 0, 3, false, "lea rcx, [rip+disp32]"},
    {"ff 25 00 00 00 00", 6, B::None, 0, 2, false, "jmp [rip+0]: indirect, rip-relative"},
    {"ff 15 10 00 00 00", 6, B::None, 0, 2, false, "call [rip+disp32]"},
    {"ff 90 10 01 00 00", 6, B::None, 0, 0, false, "call [rax+disp32]: the virtual call"},
    {"66 c7 05 00 00 00 00 34 12", 9, B::None, 0, 3, false, "66 makes the store's immediate 16 bits"},
    {"80 3d 00 00 00 00 01", 7, B::None, 0, 2, false, "cmp byte [rip+disp32], 1"},
    {"67 8b 05 00 00 00 00", 7, B::None, 0, 0, kOther, "67: [eip+disp32]"},
    {"64 48 8b 04 25 30 00 00 00", 9, B::None, 0, 0, false, "fs segment, absolute disp32"},
    {"0f 20 c0", 3, B::None, 0, 0, false, "mov rax, cr0"},
    {"0f 22 45", 3, B::None, 0, 0, false, "mov cr0, rbp: the mod field is ignored, no displacement"},

    // Immediates.
    {"04 01", 2, B::None, 0, 0, false, "add al, imm8"},
    {"05 01 00 00 00", 5, B::None, 0, 0, false, "add eax, imm32"},
    {"66 05 34 12", 4, B::None, 0, 0, false, "66: imm16"},
    {"48 05 01 00 00 00", 6, B::None, 0, 0, false, "REX.W: still imm32"},
    {"66 48 05 01 00 00 00", 7, B::None, 0, 0, false, "REX.W overrides 66"},
    {"b8 01 00 00 00", 5, B::None, 0, 0, false, "mov eax, imm32"},
    {"66 b8 34 12", 4, B::None, 0, 0, false, "mov ax, imm16"},
    {"48 b8 88 77 66 55 44 33 22 11", 10, B::None, 0, 0, false, "mov rax, imm64"},
    {"49 bb 88 77 66 55 44 33 22 11", 10, B::None, 0, 0, false, "mov r11, imm64"},
    {"66 48 b8 88 77 66 55 44 33 22 11", 11, B::None, 0, 0, false, "REX.W wins over 66: imm64"},
    {"a0 88 77 66 55 44 33 22 11", 9, B::None, 0, 0, false, "mov al, [moffs64]"},
    {"48 a3 88 77 66 55 44 33 22 11", 10, B::None, 0, 0, false, "mov [moffs64], rax"},
    {"67 a1 44 33 22 11", 6, B::None, 0, 0, false, "67: moffs32"},
    {"68 00 01 00 00", 5, B::None, 0, 0, false, "push imm32"},
    {"66 68 00 01", 4, B::None, 0, 0, false, "push imm16"},
    {"6a ff", 2, B::None, 0, 0, false, "push imm8"},
    {"6b c0 05", 3, B::None, 0, 0, false, "imul eax, eax, imm8"},
    {"69 c0 00 01 00 00", 6, B::None, 0, 0, false, "imul eax, eax, imm32"},
    {"c8 20 00 01", 4, B::None, 0, 0, false, "enter imm16, imm8"},
    {"c2 08 00", 3, B::None, 0, 0, false, "ret imm16"},
    {"c3", 1, B::None, 0, 0, false, "ret"},
    {"cd 2e", 2, B::None, 0, 0, false, "int imm8"},
    {"f6 c1 01", 3, B::None, 0, 0, false, "test cl, imm8: F6 /0 has an immediate"},
    {"f6 d1", 2, B::None, 0, 0, false, "not cl: F6 /2 has none"},
    {"f7 c1 00 01 00 00", 6, B::None, 0, 0, false, "test ecx, imm32"},
    {"66 f7 c1 00 01", 5, B::None, 0, 0, false, "test cx, imm16"},
    {"f7 d9", 2, B::None, 0, 0, false, "neg ecx"},
    {"f7 84 24 90 00 00 00 00 00 00 01", 11, B::None, 0, 0, false, "test [rsp+disp32], imm32"},
    {"c0 e0 04", 3, B::None, 0, 0, false, "shl al, 4"},
    {"c6 f8 01", 3, B::None, 0, 0, false, "xabort imm8"},
    {"c7 f8 00 01 00 00", 6, B::None, 0, 0, kOther, "xbegin rel32: relative, not a branch form we move"},

    // Branches.
    {"eb fe", 2, B::JmpRel8, 1, 0, false, "jmp rel8"},
    {"e9 00 00 00 80", 5, B::JmpRel32, 1, 0, false, "jmp rel32"},
    {"0f 8f 00 00 00 00", 6, B::JccRel32, 2, 0, false, "jg rel32"},
    {"e2 fe", 2, B::LoopRel8, 1, 0, false, "loop"},
    {"e0 10", 2, B::LoopRel8, 1, 0, false, "loopne"},
    {"e1 10", 2, B::LoopRel8, 1, 0, false, "loope"},
    {"e3 10", 2, B::LoopRel8, 1, 0, false, "jrcxz"},
    {"67 e3 10", 3, B::LoopRel8, 2, 0, false, "jecxz"},
    {"3e 74 05", 3, B::JccRel8, 2, 0, false, "je with a taken hint"},
    {"f2 e9 00 01 00 00", 6, B::JmpRel32, 2, 0, false, "bnd jmp"},
    {"48 e8 00 01 00 00", 6, B::CallRel32, 2, 0, false, "REX.W call: still rel32"},
    {"66 e8 00 01", 4, B::None, 0, 0, kOther, "66 call: rel16 on AMD, wraps the target"},
    {"66 75 10", 3, B::None, 0, 0, kOther, "66 jne: wraps the target to 16 bits"},
    {"66 48 e9 00 01 00 00", 7, B::JmpRel32, 3, 0, false, "REX.W overrides 66 on a branch"},

    // Opcode maps and special encodings.
    {"90", 1, B::None, 0, 0, false, "nop"},
    {"48 66 90", 3, B::None, 0, 0, false, "a REX before 66 is ignored, not an instruction of its own"},
    {"f3 48 ab", 3, B::None, 0, 0, false, "rep stosq"},
    {"f0 48 0f b1 0a", 5, B::None, 0, 0, false, "lock cmpxchg [rdx], rcx"},
    {"66 2e 0f 1f 84 00 00 00 00 00", 10, B::None, 0, 0, false, "nopw cs:[rax+rax+0]"},
    {"0f 1f 44 00 00", 5, B::None, 0, 0, false, "nopl [rax+rax+0]"},
    {"f3 0f 1e fa", 4, B::None, 0, 0, false, "endbr64"},
    {"0f 0b", 2, B::None, 0, 0, false, "ud2"},
    {"0f a2", 2, B::None, 0, 0, false, "cpuid"},
    {"0f 05", 2, B::None, 0, 0, false, "syscall"},
    {"0f ba e0 05", 4, B::None, 0, 0, false, "bt eax, 5"},
    {"0f a4 c8 04", 4, B::None, 0, 0, false, "shld eax, ecx, 4"},
    {"0f c2 c1 01", 4, B::None, 0, 0, false, "cmpltps"},
    {"66 0f 70 c1 1b", 5, B::None, 0, 0, false, "pshufd imm8"},
    {"0f b6 c1", 3, B::None, 0, 0, false, "movzx eax, cl"},
    {"48 0f c7 0e", 4, B::None, 0, 0, false, "cmpxchg16b [rsi]"},
    {"0f c8", 2, B::None, 0, 0, false, "bswap eax"},
    {"f3 0f b8 c1", 4, B::None, 0, 0, false, "popcnt"},
    {"f2 0f 38 f1 c1", 5, B::None, 0, 0, false, "crc32 eax, ecx"},
    {"66 0f 38 00 05 00 00 00 00", 9, B::None, 0, 5, false, "pshufb xmm0, [rip+disp32]"},
    {"66 0f 3a 0f c1 08", 6, B::None, 0, 0, false, "palignr imm8"},
    {"66 0f 3a 0f 05 00 00 00 00 08", 10, B::None, 0, 5, false, "palignr with rip operand and imm8"},
    {"0f 0f c1 b4", 4, B::None, 0, 0, false, "3DNow! pfmul: its opcode is the trailing byte"},
    {"66 0f 78 c0 01 02", 6, B::None, 0, 0, false, "extrq xmm0, imm8, imm8"},
    {"f2 0f 78 c1 01 02", 6, B::None, 0, 0, false, "insertq xmm0, xmm1, imm8, imm8"},
    {"66 f2 0f 78 c1 01 02", 7, B::None, 0, 0, false, "insertq: F2 wins over 66"},
    {"66 f2 0f d6 c0", 5, B::None, 0, 0, false, "movdq2q mm0, xmm0 with 66 before F2"},
    {"f2 66 0f d6 c0", 5, B::None, 0, 0, false, "movdq2q mm0, xmm0 with 66 after F2"},
    {"66 48 f2 0f d6 c0", 6, B::None, 0, 0, false, "movdq2q: a REX between 66 and F2 is ignored"},
    {"66 f3 0f d6 c0", 5, B::None, 0, 0, false, "movq2dq xmm0, mm0 with 66 before F3"},
    {"c4 e3 7b f0 c1 05", 6, B::None, 0, 0, false, "rorx eax, ecx, 5"},
    {"c4 e2 70 f2 05 10 00 00 00", 9, B::None, 0, 5, false, "andn eax, ecx, [rip+disp32]"},
    {"0f 78 c1", 3, B::None, 0, 0, false, "vmread rcx, rax"},
    {"0f ff c0", 3, B::None, 0, 0, false, "ud0 eax, eax"},
    {"8f c0", 2, B::None, 0, 0, false, "pop rax (8F /0)"},
    {"8f 05 00 00 00 00", 6, B::None, 0, 2, false, "pop [rip+disp32]"},

    // x87.
    {"d9 c9", 2, B::None, 0, 0, false, "fxch st1"},
    {"dd 05 00 00 00 00", 6, B::None, 0, 2, false, "fld qword [rip+disp32]"},
    {"d9 7c 24 04", 4, B::None, 0, 0, false, "fnstcw [rsp+4]"},
    {"9b", 1, B::None, 0, 0, false, "wait: an instruction of its own"},
    {"df e0", 2, B::None, 0, 0, false, "fnstsw ax"},
    {"db 2c 24", 3, B::None, 0, 0, false, "fld tword [rsp]"},

    // VEX.
    {"c5 f8 77", 3, B::None, 0, 0, false, "vzeroupper: no ModRM"},
    {"c5 fc 77", 3, B::None, 0, 0, false, "vzeroall"},
    {"c5 fc 28 c1", 4, B::None, 0, 0, false, "vmovaps ymm0, ymm1"},
    {"c5 fa 10 05 00 00 00 00", 8, B::None, 0, 4, false, "vmovss xmm0, [rip+disp32]"},
    {"c5 f9 70 c1 1b", 5, B::None, 0, 0, false, "vpshufd: imm8 in map 0F"},
    {"c5 f8 c6 c1 44", 5, B::None, 0, 0, false, "vshufps imm8"},
    {"c4 e2 7d 18 05 00 00 00 00", 9, B::None, 0, 5, false, "vbroadcastss ymm0, [rip+disp32]"},
    {"c4 e3 7d 18 c1 01", 6, B::None, 0, 0, false, "vinsertf128: map 0F 3A has imm8"},
    {"c4 e3 79 04 05 00 00 00 00 1b", 10, B::None, 0, 5, false, "vpermilps with rip operand and imm8"},
    {"c4 e2 f9 a9 c1", 5, B::None, 0, 0, false, "vfmadd213sd"},
    {"c4 c1 78 10 04 24", 6, B::None, 0, 0, false, "vmovups xmm0, [r12]"},
    {"c4 e2 78 f2 c1", 5, B::None, 0, 0, false, "andn (BMI1)"},
    {"c4 e3 fb f0 c1 05", 6, B::None, 0, 0, false, "rorx imm8"},
    {"c4 62 7d 90 04 88", 6, B::None, 0, 0, false, "vpgatherdd with SIB"},

    // EVEX.
    {"62 f1 7c 48 58 c1", 6, B::None, 0, 0, false, "vaddps zmm0, zmm0, zmm1"},
    {"62 f1 7c 48 28 05 00 00 00 00", 10, B::None, 0, 6, false, "vmovaps zmm0, [rip+disp32]"},
    {"62 f1 fd 48 6f 44 24 01", 8, B::None, 0, 0, false, "vmovdqa64 zmm0, [rsp+64]: disp8 scaled, one byte"},
    {"62 f3 7d 48 1b c1 01", 7, B::None, 0, 0, false, "vextractf32x8 imm8"},
    {"62 f1 7d 48 72 e1 05", 7, B::None, 0, 0, false, "vpsrad zmm0, zmm1, 5: imm8 in map 0F"},
    {"62 f2 7d 48 18 05 00 00 00 00", 10, B::None, 0, 6, false, "vbroadcastss zmm0, [rip+disp32]"},
    {"62 f5 7c 48 58 c1", 6, B::None, 0, 0, false, "vaddph: map 5"},
    {"62 f6 7d 48 98 c1", 6, B::None, 0, 0, false, "vfmadd132ph: map 6"},

    // XOP.
    {"8f e8 78 c0 c1 05", 6, B::None, 0, 0, false, "vprotb imm8: XOP map 8"},
    {"8f e9 78 81 c1", 5, B::None, 0, 0, false, "vfrczps: XOP map 9"},
    {"8f ea 78 10 c1 01 02 00 00", 9, B::None, 0, 0, false, "bextr imm32: XOP map A"},

    // Not valid in 64-bit mode, or incomplete.
    {"06", 0, B::None, 0, 0, false, "push es"},
    {"07", 0, B::None, 0, 0, false, "pop es"},
    {"1e", 0, B::None, 0, 0, false, "push ds"},
    {"27", 0, B::None, 0, 0, false, "daa"},
    {"37", 0, B::None, 0, 0, false, "aaa"},
    {"60", 0, B::None, 0, 0, false, "pusha"},
    {"61", 0, B::None, 0, 0, false, "popa"},
    {"82 c0 01", 0, B::None, 0, 0, false, "82: an alias of 80 outside 64-bit mode"},
    {"9a 00 00 00 00 00 00", 0, B::None, 0, 0, false, "call far"},
    {"ce", 0, B::None, 0, 0, false, "into"},
    {"d4 0a", 0, B::None, 0, 0, false, "aam"},
    {"d6", 0, B::None, 0, 0, false, "salc"},
    {"ea 00 00 00 00 00 00", 0, B::None, 0, 0, false, "jmp far"},
    {"fe d0", 0, B::None, 0, 0, false, "FE /2"},
    {"ff f8", 0, B::None, 0, 0, false, "FF /7"},
    {"c6 c8 01", 0, B::None, 0, 0, false, "C6 /1"},
    {"c7 38 00 00 00 00", 0, B::None, 0, 0, false, "C7 /7 other than xbegin"},
    {"8f 20", 0, B::None, 0, 0, false, "8F /4 with a map field below 8: neither pop nor XOP"},
    {"0f 04", 0, B::None, 0, 0, false, "0F 04"},
    {"0f b8 c1", 0, B::None, 0, 0, false, "0F B8 without F3"},
    {"f3 66 0f 78 c1 01 02", 0, B::None, 0, 0, false, "0F 78 has no F3 form, and F3 wins over 66"},
    {"66 c5 f8 28 c1", 0, B::None, 0, 0, false, "VEX after 66"},
    {"48 c5 f8 28 c1", 0, B::None, 0, 0, false, "VEX after REX"},
    {"f3 c4 e2 7d 18 c1", 0, B::None, 0, 0, false, "VEX after F3"},
    {"c4 e0 78 10 c0", 0, B::None, 0, 0, false, "VEX map 0"},
    {"c4 e4 78 10 c0", 0, B::None, 0, 0, false, "VEX map 4"},
    {"62 f9 7c 48 58 c1", 0, B::None, 0, 0, false, "EVEX with reserved bit 3 set"},
    {"62 f1 78 48 58 c1", 0, B::None, 0, 0, false, "EVEX with bit 2 of P1 clear"},
    {"62 f4 7c 48 58 c1", 0, B::None, 0, 0, false, "EVEX map 4"},
    {"8f eb 78 10 c1", 0, B::None, 0, 0, false, "XOP map B"},
    {"48 8b", 0, B::None, 0, 0, false, "ModRM missing"},
    {"e8 00 00", 0, B::None, 0, 0, false, "rel32 cut short"},
    {"66 66", 0, B::None, 0, 0, false, "prefixes only"},
    {"", 0, B::None, 0, 0, false, "nothing"},
    {"66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 15, B::None, 0, 0, false,
     "15 bytes: the longest allowed"},
    {"66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 0, B::None, 0, 0, false, "16 bytes"},
};

// Compares the decoder's answer for each row with the table. The checks are EXPECT, not ASSERT, so
// one wrong row does not hide the results of those after it.
TEST(Decoder, DecodesEachEncoding)
{
    for (const Case& c : kCases)
    {
        // The rows share the same check lines, so this puts the bytes and the reason of the
        // current row into each failure message.
        SCOPED_TRACE(std::string(c.bytes) + ": " + c.why);
        const std::vector<std::uint8_t> code = Hex(c.bytes);
        // The exact size is passed, so an instruction cut short has to be refused. For the empty
        // row the size is 0 and data() may be null, which means the decoder must look at the size
        // before it reads a byte.
        const DecodedInstruction d = DecodeInstruction(code.data(), code.size());
        EXPECT_EQ(d.length, c.length);
        // The length was compared just above, so a refusal is still checked. The other fields have
        // no expected values for bytes that are not an instruction.
        if (c.length == 0) continue;
        EXPECT_EQ(d.branch, c.branch);
        // An offset has a meaning only when there is a branch displacement. For "0f 85 10 00 00
        // 00" it is 2, behind the two opcode bytes, and the target lies 0x10 past the end, 0x16
        // from the start.
        if (c.branch != B::None)
        {
            EXPECT_EQ(d.branchOffset, c.branchOffset);
        }
        // Checked for each valid row, with or without such an operand, so a false report is caught
        // as well. "8b 04 25 44 33 22 11" has a disp32 but reaches it through a SIB byte without a
        // base: an absolute address that must stay unchanged when the instruction moves.
        EXPECT_EQ(d.ripRelative, c.ripOffset != 0);
        // The offset has to be right even with bytes behind the displacement. In the vpermilps row
        // it is 5 of 10: bytes 5 to 8 are the displacement and byte 9 is the immediate, so
        // counting back four from the end would miss.
        if (c.ripOffset != 0)
        {
            EXPECT_EQ(d.ripDispOffset, c.ripOffset);
        }
        // Also compared for rows that expect false. A report too many would make relocation refuse
        // an instruction that it could move.
        EXPECT_EQ(d.otherIpRelative, c.other);
    }
}

TEST(Decoder, LooksAtNoMoreThanItIsGiven)
{
    // Every valid encoding above, cut one byte short, must not decode.
    for (const Case& c : kCases)
    {
        // Rows without a valid instruction have nothing to cut. The empty row must not get further
        // in any case: its size() - 1 would wrap round to the largest std::size_t.
        if (c.length == 0) continue;
        SCOPED_TRACE(std::string(c.bytes) + ": " + c.why);
        const std::vector<std::uint8_t> code = Hex(c.bytes);
        // Only the stated size shrinks; the missing byte still lies in the buffer. A decoder that
        // read past its limit would therefore find the whole instruction and return its real
        // length, which fails here. For a one-byte row such as "c3" the size becomes 0.
        EXPECT_EQ(DecodeInstruction(code.data(), code.size() - 1).length, 0);
    }
}

// Walks through code as a caller does that needs several instructions: decode one, step on by its
// length, decode the next. Bytes that follow an instruction must not change its result.
TEST(Decoder, ReadsOnlyTheFirstInstruction)
{
    // Three instructions in a row: a store of 4 bytes, a jne of 2 and a rip-relative load of 6, 12
    // bytes together.
    const std::vector<std::uint8_t> code = Hex("48 89 4b 08 75 0e 8b 05 00 00 00 00");
    const DecodedInstruction first = DecodeInstruction(code.data(), code.size());
    // The step of 4 is written out and not taken from first.length, so a wrong first length cannot
    // spoil the second check. The size goes down by the same 4, leaving 8 bytes, which keeps the
    // end of the buffer where it was.
    const DecodedInstruction second = DecodeInstruction(code.data() + 4, code.size() - 4);
    EXPECT_EQ(first.length, 4);
    EXPECT_EQ(second.length, 2);
    EXPECT_EQ(second.branch, BranchKind::JccRel8);
    // 0x75 has the low nibble 5, the condition "not equal".
    EXPECT_EQ(second.opcode, 0x75); // the condition sits in the low nibble
}

// In the two-byte form `opcode` is the byte after 0F, not 0F itself. The low nibble then gives the
// condition as it does in the short form: 0x86 ends in 6, "below or equal", just like 0x76. Code
// that rewrites a short jump as a long one, or turns a condition round, can treat both alike.
TEST(Decoder, ReportsTheConditionOfARel32Jcc)
{
    const std::vector<std::uint8_t> code = Hex("0f 86 00 00 00 00");
    EXPECT_EQ(DecodeInstruction(code.data(), code.size()).opcode, 0x86);
}
} // namespace

// What a callback's instructions can change beyond the general registers, rflags, MXCSR and xmm0-15.
TEST(Decoder, TellsWhichStateAnInstructionReaches)
{
    struct Case
    {
        const char* bytes;
        StateReach reach;
        const char* what;
    };
    const Case cases[] = {
        {"48 01 c8", StateReach::Legacy, "add rax, rcx"},
        {"f3 0f 58 c1", StateReach::Legacy, "addss xmm0, xmm1: legacy SSE keeps the upper halves"},
        {"66 0f ef c0", StateReach::Legacy, "pxor xmm0, xmm0"},
        {"f3 0f 7e c1", StateReach::Legacy, "movq xmm0, xmm1"},
        {"f3 48 0f 2a c0", StateReach::Legacy, "cvtsi2ss xmm0, rax"},
        {"0f ae 14 24", StateReach::Legacy, "ldmxcsr [rsp]: MXCSR is kept"},
        {"c5 f8 77", StateReach::Vector, "vzeroupper"},
        {"c5 fa 58 c1", StateReach::Vector, "vaddss xmm0, xmm0, xmm1: zeroes the upper half"},
        {"c4 e2 7d 58 c0", StateReach::Vector, "vpbroadcastd ymm0, xmm0"},
        {"62 f1 7c 48 28 c1", StateReach::Vector, "vmovaps zmm0, zmm1"},
        {"8f e9 78 80 c0", StateReach::Vector, "XOP vfrczps"},
        {"d9 e8", StateReach::X87, "fld1"},
        {"dd 1c 24", StateReach::X87, "fstp qword [rsp]"},
        {"9b", StateReach::X87, "fwait"},
        {"0f ef c0", StateReach::X87, "pxor mm0, mm0"},
        {"0f 77", StateReach::X87, "emms"},
        {"0f 2a c0", StateReach::X87, "cvtpi2ps xmm0, mm0"},
        {"66 0f 2d c0", StateReach::X87, "cvtpd2pi mm0, xmm0"},
        {"f2 0f d6 c0", StateReach::X87, "movdq2q mm0, xmm0"},
        {"0f 38 00 c1", StateReach::X87, "pshufb mm0, mm1"},
        {"0f 3a 0f c1 04", StateReach::X87, "palignr mm0, mm1, 4"},
        {"48 0f ae 0c 24", StateReach::Restore, "fxrstor64 [rsp]"},
        {"48 0f ae 2c 24", StateReach::Restore, "xrstor64 [rsp]"},
        {"48 0f c7 1c 24", StateReach::Restore, "xrstors64 [rsp]"},
        {"0f 01 ef", StateReach::Restore, "wrpkru"},
        {"48 0f ae 24 24", StateReach::Legacy, "xsave64 [rsp]: only stores"},
        {"0f ae e8", StateReach::Legacy, "lfence"},
        {"0f 05", StateReach::System, "syscall"},
        {"cd 2e", StateReach::System, "int 0x2e"},
        {"cc", StateReach::System, "int3"},
        {"0f 0b", StateReach::System, "ud2"},

        // The mandatory prefix: the last F2 or F3 wins over 66 in any order, a REX between them ignored.
        {"66 f2 0f d6 c0", StateReach::X87, "movdq2q mm0, xmm0: F2 wins over a 66 before it"},
        {"f2 66 0f d6 c0", StateReach::X87, "movdq2q mm0, xmm0: and over a 66 after it"},
        {"66 48 f2 0f d6 c0", StateReach::X87, "movdq2q: a REX between the prefixes is ignored"},
        {"66 f3 0f d6 c0", StateReach::X87, "movq2dq xmm0, mm0 with 66 before F3"},
        {"f3 66 0f d6 c0", StateReach::X87, "movq2dq xmm0, mm0 with 66 after F3"},
        {"f3 f2 0f d6 c0", StateReach::X87, "movdq2q: of F3 and F2 the last counts"},
        {"66 0f d6 c0", StateReach::Legacy, "movq xmm0, xmm0: 66 alone chooses the SSE form"},
        {"f3 0f 0e", StateReach::X87, "femms: no form of its own for F3"},
        {"66 0f 0f c1 b4", StateReach::X87, "3DNow! pfmul: none for 66"},
        {"f2 0f d7 c1", StateReach::X87, "pmovmskb eax, mm1: none for F2"},
        {"66 f3 0f 2a c0", StateReach::Legacy, "cvtsi2ss xmm0, eax: F3 wins, not cvtpi2pd xmm0, mm0"},
        {"f2 66 0f 2d c0", StateReach::Legacy, "cvtsd2si eax, xmm0: F2 wins, not cvtpd2pi mm0, xmm0"},

        // Control that leaves the function without a call or jump, and instructions that are not plain
        // user code.
        {"cb", StateReach::System, "retf"},
        {"48 cb", StateReach::System, "retfq"},
        {"ca 08 00", StateReach::System, "retf 8"},
        {"48 cf", StateReach::System, "iretq"},
        {"fa", StateReach::System, "cli"},
        {"fb", StateReach::System, "sti"},
        {"ec", StateReach::System, "in al, dx"},
        {"ee", StateReach::System, "out dx, al"},
        {"e4 60", StateReach::System, "in al, 0x60"},
        {"e6 80", StateReach::System, "out 0x80, al"},
        {"6c", StateReach::System, "insb"},
        {"6f", StateReach::System, "outsd"},
        {"0f 30", StateReach::System, "wrmsr"},
        {"0f 32", StateReach::System, "rdmsr"},
        {"f4", StateReach::System, "hlt"},
        {"f1", StateReach::System, "int1"},
        {"0f 34", StateReach::System, "sysenter"},
        {"8e d8", StateReach::System, "mov ds, eax"},
        {"8e 00", StateReach::System, "mov es, word [rax]"},
        {"0f a1", StateReach::System, "pop fs"},
        {"0f b2 00", StateReach::System, "lss eax, [rax]"},
        {"f3 0f ae d0", StateReach::System, "wrfsbase eax"},
        {"f3 48 0f ae d8", StateReach::System, "wrgsbase rax"},
        {"f3 0f ae c0", StateReach::Legacy, "rdfsbase eax: only reads"},
        {"0f 01 f8", StateReach::System, "swapgs"},
        {"f3 48 0f ae e8", StateReach::System, "incsspq rax"},
        {"0f ae e8", StateReach::Legacy, "lfence: incssp's opcode without F3"},
        {"f3 48 0f 1e c8", StateReach::System, "rdsspq rax"},
        {"f3 0f 1e fa", StateReach::Legacy, "endbr64: rdssp's opcode with another ModRM"},
        {"f3 0f 01 ea", StateReach::System, "saveprevssp"},
        {"f3 0f 01 28", StateReach::System, "rstorssp [rax]"},
        {"0f 38 f6 08", StateReach::System, "wrssd [rax], ecx"},
        {"48 0f 38 f6 08", StateReach::System, "wrssq [rax], rcx"},
        {"66 0f 38 f6 c1", StateReach::Legacy, "adcx eax, ecx: wrss's opcode with 66"},
        {"f3 0f 38 f6 c1", StateReach::Legacy, "adox eax, ecx: and with F3"},
        {"66 0f 38 f5 08", StateReach::System, "wrussd [rax], ecx"},
        {"f3 0f 01 e8", StateReach::System, "setssbsy"},
        {"0f 01 e8", StateReach::Legacy, "serialize: setssbsy's bytes without F3"},
        {"f3 0f ae 30", StateReach::System, "clrssbsy [rax]"},
        {"0f ae 30", StateReach::Legacy, "xsaveopt [rax]: clrssbsy's bytes without F3, only stores"},
        {"0f 01 f9", StateReach::Legacy, "rdtscp"},
        {"0f 01 d0", StateReach::Legacy, "xgetbv"},
        {"0f 01 d1", StateReach::System, "xsetbv"},
        {"0f 01 10", StateReach::System, "lgdt [rax]"},
        {"0f 22 c0", StateReach::System, "mov cr0, rax"},

        // BMI1 and BMI2: VEX-encoded, but only general registers and flags.
        {"c4 e2 70 f2 c2", StateReach::Legacy, "andn eax, ecx, edx"},
        {"c4 e2 f0 f2 c2", StateReach::Legacy, "andn rax, rcx, rdx"},
        {"c4 e2 70 f2 05 10 00 00 00", StateReach::Legacy, "andn eax, ecx, [rip+0x10]"},
        {"c4 e2 70 f7 c2", StateReach::Legacy, "bextr eax, edx, ecx"},
        {"c4 e2 60 f3 d9", StateReach::Legacy, "blsi ebx, ecx"},
        {"c4 e2 60 f3 d1", StateReach::Legacy, "blsmsk ebx, ecx"},
        {"c4 e2 60 f3 c9", StateReach::Legacy, "blsr ebx, ecx"},
        {"c4 e2 e0 f3 08", StateReach::Legacy, "blsr rbx, [rax]"},
        {"c4 e2 70 f5 c2", StateReach::Legacy, "bzhi eax, edx, ecx"},
        {"c4 e2 63 f6 c1", StateReach::Legacy, "mulx eax, ebx, ecx"},
        {"c4 e2 63 f5 c1", StateReach::Legacy, "pdep eax, ebx, ecx"},
        {"c4 e2 62 f5 c1", StateReach::Legacy, "pext eax, ebx, ecx"},
        {"c4 e3 7b f0 c1 05", StateReach::Legacy, "rorx eax, ecx, 5"},
        {"c4 e2 6a f7 c1", StateReach::Legacy, "sarx eax, ecx, edx"},
        {"c4 e2 69 f7 c1", StateReach::Legacy, "shlx eax, ecx, edx"},
        {"c4 e2 eb f7 c1", StateReach::Legacy, "shrx rax, rcx, rdx"},
        {"c4 e2 74 f2 c2", StateReach::Vector, "andn's bytes with L = 1: not BMI"},
        {"c4 e2 60 f3 c1", StateReach::Vector, "VEX 0F38 F3 /0: not BMI"},
        {"c4 e2 61 f5 c1", StateReach::Vector, "VEX 66 0F38 F5: not BMI"},
        {"c4 e2 61 f6 c1", StateReach::Vector, "VEX 66 0F38 F6: not mulx"},
        {"c4 e3 79 f0 c1 05", StateReach::Vector, "VEX 66 0F3A F0: not rorx"},
        {"8f ea 78 10 c1 01 02 00 00", StateReach::Vector, "XOP bextr (TBM) stays with the vector forms"},
    };
    for (const Case& c : cases)
    {
        const std::vector<std::uint8_t> code = Hex(c.bytes);
        const DecodedInstruction decoded = DecodeInstruction(code.data(), code.size());
        EXPECT_EQ(decoded.length, code.size()) << c.what;
        EXPECT_EQ(decoded.reach, c.reach) << c.what;
    }
}
