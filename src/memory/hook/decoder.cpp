// Length decoding of x86-64 instructions in 64-bit mode.
//
// An instruction is: legacy prefixes, an optional REX byte, an opcode (one byte, or 0F xx, 0F 38 xx,
// 0F 3A xx, or a VEX/EVEX/XOP prefix that names its map, then one byte), an optional ModRM byte with
// SIB and displacement, and an optional immediate. The tables below say, per opcode, which of those
// follow the opcode; everything else is the same for all instructions.
#include "memory/hook/decoder.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace
{
constexpr std::size_t kMaxLength = 15; // the processor refuses longer instructions

// What follows an opcode, one character per opcode:
//   .  nothing               m  ModRM                 R  ModRM naming registers only (mod is ignored)
//   b  imm8                  w  imm16                 e  imm16 + imm8 (enter)
//   z  imm16/32: 66 chooses 16 unless REX.W           v  imm16/32/64 (mov r, imm): REX.W chooses 64
//   o  moffs64, 67 chooses moffs32                    B  ModRM + imm8          Z  ModRM + imm16/32
//   j  jcc rel8              J  jmp rel8              l  loop, loopcc, jrcxz rel8
//   c  call rel32            k  jmp rel32             C  jcc rel32
//   g  F6, G  F7: ModRM, and for /0 /1 (test) imm8 or imm16/32
//   f  FE: only /0 /1 exist  F  FF: /7 does not exist X  8F: pop (/0 only) or XOP
//   s  C6, S  C7: /0, and /7 only as F8 (xabort imm8, xbegin rel32)
//   P  0F B8: popcnt, only with F3                    q  0F 78: vmread; with 66/F2 extrq/insertq + 2 imm8
//   0  escape to the 0F map  T  escape to 0F 38 (no imm) and 0F 3A (imm8)
//   V  VEX (C4, C5)          E  EVEX (62)             p  legacy prefix         r  REX
//   x  does not exist in 64-bit mode
// clang-format off
constexpr char kOneByteMap[] =
    // 0123456789ABCDEF
    "mmmmbzxxmmmmbzx0"  // 00
    "mmmmbzxxmmmmbzxx"  // 10
    "mmmmbzpxmmmmbzpx"  // 20
    "mmmmbzpxmmmmbzpx"  // 30
    "rrrrrrrrrrrrrrrr"  // 40
    "................"  // 50
    "xxEmppppzZbB...."  // 60
    "jjjjjjjjjjjjjjjj"  // 70
    "BZxBmmmmmmmmmmmX"  // 80
    "..........x....."  // 90
    "oooo....bz......"  // A0
    "bbbbbbbbvvvvvvvv"  // B0
    "BBw.VVsSe.w..bx."  // C0
    "mmmmxxx.mmmmmmmm"  // D0 (D8..DF: x87)
    "llllbbbbckxJ...."  // E0
    "p.pp..gG......fF"; // F0

constexpr char kTwoByteMap[] = // after 0F
    // 0123456789ABCDEF
    "mmmmx.....x.xm.B"  // 00 (0F 0F: 3DNow!, its opcode is the trailing imm8)
    "mmmmmmmmmmmmmmmm"  // 10
    "RRRRxxxxmmmmmmmm"  // 20
    "......x.TxTxxxxx"  // 30
    "mmmmmmmmmmmmmmmm"  // 40
    "mmmmmmmmmmmmmmmm"  // 50
    "mmmmmmmmmmmmmmmm"  // 60
    "BBBBmmm.qmxxmmmm"  // 70
    "CCCCCCCCCCCCCCCC"  // 80
    "mmmmmmmmmmmmmmmm"  // 90
    "...mBmmm...mBmmm"  // A0 (A6, A7: VIA PadLock)
    "mmmmmmmmPmBmmmmm"  // B0
    "mmBmBBBm........"  // C0
    "mmmmmmmmmmmmmmmm"  // D0
    "mmmmmmmmmmmmmmmm"  // E0
    "mmmmmmmmmmmmmmmm"; // F0
// clang-format on

static_assert(sizeof(kOneByteMap) == 257 && sizeof(kTwoByteMap) == 257);

// Opcode maps as VEX, EVEX and XOP number them.
enum Map : std::uint8_t
{
    kMapOneByte = 0, // legacy only
    kMap0F = 1,
    kMap0F38 = 2,
    kMap0F3A = 3,
    kMapFp16A = 5, // EVEX only
    kMapFp16B = 6, // EVEX only
    kMapXop8 = 8,  // XOP: every instruction has an imm8
    kMapXop9 = 9,  // XOP: no immediate
    kMapXopA = 10, // XOP: imm32
};

// A set of opcodes, one flag per opcode byte.
using OpcodeSet = std::array<bool, 256>;

constexpr OpcodeSet MakeOpcodeSet(std::initializer_list<std::uint8_t> opcodes)
{
    OpcodeSet set{};
    for (std::uint8_t opcode : opcodes)
        set[opcode] = true;
    return set;
}

// System instructions (see Decoder::SystemReach) of the one-byte map.
constexpr OpcodeSet kSystemOneByte = MakeOpcodeSet({
    0x6C, 0x6D, 0x6E, 0x6F, // ins, outs
    0xE4, 0xE5, 0xE6, 0xE7, // in, out
    0xEC, 0xED, 0xEE, 0xEF, // in, out
    0x8E,                   // mov sreg, r/m
    0xCA, 0xCB, 0xCF,       // retf, iret
    0xCC, 0xCD, 0xF1,       // int3, int, int1
    0xF4, 0xFA, 0xFB,       // hlt, cli, sti
});

// The 0F opcodes that are system instructions in every form.
constexpr OpcodeSet kSystem0F = MakeOpcodeSet({
    0x00, // sldt, str, lldt, ltr, verr, verw
    0x05, // syscall
    0x06, // clts
    0x07, // sysret
    0x08, // invd
    0x09, // wbinvd
    0x0B, // ud2
    0x20, // mov r, cr
    0x21, // mov r, dr
    0x22, // mov cr, r
    0x23, // mov dr, r
    0x30, // wrmsr
    0x32, // rdmsr
    0x33, // rdpmc
    0x34, // sysenter
    0x35, // sysexit
    0x37, // getsec
    0xA1, // pop fs
    0xA9, // pop gs
    0xAA, // rsm
    0xB2, // lss
    0xB4, // lfs
    0xB5, // lgs
    0xB9, // ud1
    0xFF, // ud0
});

struct Prefixes
{
    bool operandSize = false; // 66
    bool addressSize = false; // 67
    bool repOrLock = false;   // F2, F3 or F0: not allowed before VEX, EVEX and XOP
    bool repe = false;        // F3
    bool repne = false;       // F2
    std::uint8_t rex = 0;     // 40..4F directly before the opcode, else 0
};

class Decoder
{
  public:
    Decoder(const std::uint8_t* code, std::size_t available)
        : code_(code), limit_(std::min(available, kMaxLength))
    {
    }

    DecodedInstruction Run();

  private:
    bool Has(std::size_t count) const { return pos_ + count <= limit_; }
    std::uint8_t Next() { return code_[pos_++]; }
    bool Skip(std::size_t count)
    {
        if (!Has(count)) return false;
        pos_ += count;
        return true;
    }

    void ReadPrefixes();
    bool DecodeLegacy(std::uint8_t opcode, char kind);
    bool DecodeAfterOpcode(char kind);
    bool DecodeOperands(char kind);
    bool DecodeRelative(char kind);
    bool DecodeTestGroup(char kind);
    bool DecodeGroupFF();
    bool DecodeMovGroup(char kind);
    bool DecodeVexFamily(std::uint8_t lead);
    bool ReadModRM(bool registersOnly);
    std::uint8_t MandatoryPrefix() const;
    StateReach LegacyReach(Map map, std::uint8_t opcode) const;
    StateReach SystemReach(Map map, std::uint8_t opcode) const;
    bool SystemForm0F(std::uint8_t opcode) const;
    bool SystemForm0F38(std::uint8_t opcode) const;
    StateReach VexReach(std::uint8_t map, std::uint8_t opcode, std::uint8_t pp, bool wide) const;
    bool MmxForm(Map map, std::uint8_t opcode) const;
    bool ReadBranch(BranchKind kind, std::size_t size);
    std::size_t ImmediateZ() const { return p_.operandSize && !RexW() ? 2 : 4; }
    bool RexW() const { return (p_.rex & 0x08) != 0; }
    std::uint8_t PeekReg() const { return (code_[pos_] >> 3) & 7; }

    const std::uint8_t* code_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    int modrm_ = -1; // the ModRM byte, when the instruction has one
    Prefixes p_;
    DecodedInstruction out_;
};

void Decoder::ReadPrefixes()
{
    while (Has(1))
    {
        const std::uint8_t b = code_[pos_];
        if ((b & 0xF0) == 0x40)
        {
            p_.rex = b;
            ++pos_;
            continue;
        }
        if (kOneByteMap[b] != 'p') return;
        // A REX byte counts only directly before the opcode; one followed by another prefix is ignored.
        p_.rex = 0;
        p_.operandSize |= b == 0x66;
        p_.addressSize |= b == 0x67;
        p_.repOrLock |= b == 0xF0 || b == 0xF2 || b == 0xF3;
        // Of F2 and F3, the last one counts.
        if (b == 0xF2 || b == 0xF3)
        {
            p_.repe = b == 0xF3;
            p_.repne = b == 0xF2;
        }
        ++pos_;
    }
}

// ModRM, then SIB and displacement as mod and rm say. Mod 00 with rm 101 is [rip + disp32] in 64-bit
// mode (with 67: [eip + disp32]); rm 100 brings a SIB byte, whose base 101 with mod 00 means disp32.
bool Decoder::ReadModRM(bool registersOnly)
{
    if (!Has(1)) return false;
    const std::uint8_t modrm = Next();
    modrm_ = modrm;
    const std::uint8_t mod = modrm >> 6;
    const std::uint8_t rm = modrm & 7;
    if (registersOnly || mod == 3) return true;
    std::size_t disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (rm == 4)
    {
        if (!Has(1)) return false;
        if ((Next() & 7) == 5 && mod == 0) disp = 4;
    }
    else if (rm == 5 && mod == 0)
    {
        disp = 4;
        if (p_.addressSize)
            out_.otherIpRelative = true;
        else
        {
            out_.ripRelative = true;
            out_.ripDispOffset = static_cast<std::uint8_t>(pos_);
        }
    }
    return Skip(disp);
}

// In 64-bit mode the 66 prefix (unless REX.W overrides it) turns a near branch into one that wraps the
// target to 16 bits on some processors (and takes a rel16 on those); it is reported as ip-relative of
// another kind.
bool Decoder::ReadBranch(BranchKind kind, std::size_t size)
{
    if (p_.operandSize && !RexW())
    {
        out_.otherIpRelative = true;
        return Skip(size == 4 ? 2 : size);
    }
    out_.branch = kind;
    out_.branchOffset = static_cast<std::uint8_t>(pos_);
    return Skip(size);
}

// What follows the opcode, as its kind in the maps above says.
bool Decoder::DecodeAfterOpcode(char kind)
{
    switch (kind)
    {
    case 'j':
    case 'J':
    case 'l':
    case 'c':
    case 'k':
    case 'C':
        return DecodeRelative(kind);
    case 'g':
    case 'G':
        return DecodeTestGroup(kind);
    case 'f': // FE: inc, dec
        return Has(1) && PeekReg() < 2 && ReadModRM(false);
    case 'F':
        return DecodeGroupFF();
    case 's':
    case 'S':
        return DecodeMovGroup(kind);
    case 'X': // pop r/m: only /0 exists
        return Has(1) && PeekReg() == 0 && ReadModRM(false);
    case 'P':
        return p_.repe && ReadModRM(false);
    case 'q':
        if (MandatoryPrefix() == 0xF3) return false;
        return ReadModRM(false) && Skip(MandatoryPrefix() != 0 ? 2 : 0);
    default:
        return DecodeOperands(kind);
    }
}

// The kinds that are a ModRM byte, an immediate or both, of a size the prefixes may choose.
bool Decoder::DecodeOperands(char kind)
{
    switch (kind)
    {
    case '.':
        return true;
    case 'm':
        return ReadModRM(false);
    case 'R':
        return ReadModRM(true);
    case 'b':
        return Skip(1);
    case 'w':
        return Skip(2);
    case 'e':
        return Skip(3);
    case 'z':
        return Skip(ImmediateZ());
    case 'v':
        return Skip(RexW() ? 8 : p_.operandSize ? 2 : 4);
    case 'o':
        return Skip(p_.addressSize ? 4 : 8);
    case 'B':
        return ReadModRM(false) && Skip(1);
    case 'Z':
        return ReadModRM(false) && Skip(ImmediateZ());
    default: // 'x', and what cannot reach here
        return false;
    }
}

// Branches and calls with a displacement relative to the next instruction.
bool Decoder::DecodeRelative(char kind)
{
    switch (kind)
    {
    case 'j':
        return ReadBranch(BranchKind::JccRel8, 1);
    case 'J':
        return ReadBranch(BranchKind::JmpRel8, 1);
    case 'l':
        return ReadBranch(BranchKind::LoopRel8, 1);
    case 'c':
        out_.call = CallKind::Relative;
        return ReadBranch(BranchKind::CallRel32, 4);
    case 'k':
        return ReadBranch(BranchKind::JmpRel32, 4);
    default: // 'C'
        return ReadBranch(BranchKind::JccRel32, 4);
    }
}

// F6 ('g') and F7 ('G'): ModRM, and for /0 /1 (test) imm8 or imm16/32.
bool Decoder::DecodeTestGroup(char kind)
{
    if (!Has(1)) return false;
    const bool test = PeekReg() < 2;
    return ReadModRM(false) && Skip(!test ? 0 : kind == 'g' ? 1 : ImmediateZ());
}

// FF: inc, dec, call, call far, jmp, jmp far, push; /7 does not exist.
bool Decoder::DecodeGroupFF()
{
    if (!Has(1) || PeekReg() == 7) return false;
    const std::uint8_t reg = PeekReg();
    if (reg == 2 || reg == 3)
    {
        out_.call = reg == 2 ? CallKind::Indirect : CallKind::Far;
        // AMD honours 66 on a near indirect call: it pushes a 16-bit return address.
        out_.otherIpRelative |= p_.operandSize && !RexW();
    }
    return ReadModRM(false);
}

// C6 ('s') and C7 ('S'): mov r/m, imm as /0, and /7 only as F8 (xabort imm8, xbegin rel32).
bool Decoder::DecodeMovGroup(char kind)
{
    if (!Has(1)) return false;
    const std::uint8_t modrm = code_[pos_];
    const std::uint8_t reg = PeekReg();
    if (reg != 0 && modrm != 0xF8) return false;
    // xbegin's operand is the fallback address, relative to the next instruction.
    out_.otherIpRelative |= kind == 'S' && reg == 7;
    return ReadModRM(false) && Skip(kind == 's' ? 1 : ImmediateZ());
}

// The maps that XOP (8F), EVEX (62) and VEX (C4, C5) name.
bool KnownVexMap(std::uint8_t lead, std::uint8_t map)
{
    if (lead == 0x8F) return map >= kMapXop8 && map <= kMapXopA;
    if (lead == 0x62)
        return map == kMap0F || map == kMap0F38 || map == kMap0F3A || map == kMapFp16A || map == kMapFp16B;
    return map >= kMap0F && map <= kMap0F3A;
}

// VEX (C5 xx, C4 xx xx), XOP (8F xx xx) and EVEX (62 xx xx xx) replace REX and the mandatory prefixes and
// name the opcode map; the opcode byte and ModRM follow. Only the map decides about the immediate.
bool Decoder::DecodeVexFamily(std::uint8_t lead)
{
    if (p_.operandSize || p_.repOrLock || p_.rex != 0) return false;
    const std::size_t payload = lead == 0xC5 ? 1 : lead == 0x62 ? 3 : 2;
    if (!Has(payload + 1)) return false;
    const std::uint8_t* vex = code_ + pos_;
    std::uint8_t map = kMap0F;
    if (lead == 0xC4 || lead == 0x8F) map = vex[0] & 0x1F;
    if (lead == 0x62)
    {
        map = vex[0] & 0x07;
        // Bit 3 of the first payload byte is reserved as 0 and bit 2 of the second as 1.
        if ((vex[0] & 0x08) != 0 || (vex[1] & 0x04) == 0) return false;
    }
    if (!KnownVexMap(lead, map)) return false;
    pos_ += payload;
    const std::uint8_t opcode = Next();
    out_.opcode = opcode;
    out_.opcodeOffset = static_cast<std::uint8_t>(pos_ - 1);
    out_.opcodeMap = map;

    // vzeroupper and vzeroall are the only ones without ModRM.
    if (lead != 0x62 && lead != 0x8F && map == kMap0F && opcode == 0x77) return true;
    std::size_t imm = 0;
    if (map == kMap0F3A || map == kMapXop8 || (map == kMap0F && kTwoByteMap[opcode] == 'B'))
        imm = 1;
    else if (map == kMapXopA)
        imm = 4;
    if (!ReadModRM(false) || !Skip(imm)) return false;
    // VEX's last payload byte ends in L (bit 2) and pp, the mandatory prefix it stands for.
    const std::uint8_t last = vex[payload - 1];
    if (lead == 0xC4 || lead == 0xC5) out_.reach = VexReach(map, opcode, last & 3, (last & 4) != 0);
    return true;
}

// VEX-encoded instructions work on the vector registers, except those of BMI1 and BMI2, which read and
// write general registers and flags only. Those exist with L = 0 alone; pp is 0 none, 1 66, 2 F3, 3 F2.
StateReach Decoder::VexReach(std::uint8_t map, std::uint8_t opcode, std::uint8_t pp, bool wide) const
{
    const int reg = (modrm_ >> 3) & 7;
    bool generalOnly = false;
    if (map == kMap0F38) switch (opcode)
        {
        case 0xF2: // andn
            generalOnly = pp == 0;
            break;
        case 0xF3: // blsr, blsmsk, blsi
            generalOnly = pp == 0 && reg >= 1 && reg <= 3;
            break;
        case 0xF5: // bzhi, pext, pdep
            generalOnly = pp != 1;
            break;
        case 0xF6: // mulx
            generalOnly = pp == 3;
            break;
        case 0xF7: // bextr, shlx, sarx, shrx
            generalOnly = true;
            break;
        default:
            break;
        }
    else if (map == kMap0F3A)
        generalOnly = opcode == 0xF0 && pp == 3; // rorx
    return generalOnly && !wide ? StateReach::Legacy : StateReach::Vector;
}

// The mandatory prefix that selects among the forms of a 0F, 0F 38 or 0F 3A opcode, as the processor
// chooses it: the last of F2 and F3 wins over 66, in whatever order they come; 66 counts only without them.
std::uint8_t Decoder::MandatoryPrefix() const
{
    if (p_.repne) return 0xF2;
    if (p_.repe) return 0xF3;
    return p_.operandSize ? 0x66 : 0;
}

// MMX forms of the 0F maps, which work on the x87 registers: those of the SSE2 integer opcodes without a
// mandatory prefix, the conversions between MMX and xmm registers, and the SSSE3 forms without 66.
bool Decoder::MmxForm(Map map, std::uint8_t opcode) const
{
    const std::uint8_t prefix = MandatoryPrefix();
    if (map == kMap0F38) return prefix == 0 && (opcode <= 0x0B || (opcode >= 0x1C && opcode <= 0x1E));
    if (map == kMap0F3A) return prefix == 0 && opcode == 0x0F; // palignr mm
    // femms and 3DNow! have no form of another prefix, nor has pmovmskb one of F2 or F3: a processor that
    // runs them with such a prefix runs the MMX form.
    if (opcode == 0x0E || opcode == 0x0F) return true;
    const bool integer = (opcode >= 0x60 && opcode <= 0x7F) || opcode == 0xC4 || opcode == 0xC5 ||
                         (opcode >= 0xD0 && opcode <= 0xFE);
    const bool conversion = opcode == 0x2A || opcode == 0x2C || opcode == 0x2D; // cvtpi2ps, cvtps2pi, ...
    if (prefix == 0) return integer || conversion;
    if (prefix == 0x66) return conversion;   // cvtpi2pd, cvtpd2pi
    return opcode == 0xD6 || opcode == 0xD7; // movdq2q, movq2dq; pmovmskb
}

// Instructions that are not plain user code: they hand the thread to the system, leave the function
// without a call or jump (far returns, iret), change segment registers, the fs/gs base or the shadow
// stack, or work only in the kernel (port I/O, interrupt flag, control and debug registers, MSRs,
// descriptor tables, virtualisation). Their effect reaches past the record.
StateReach Decoder::SystemReach(Map map, std::uint8_t opcode) const
{
    bool system = false;
    if (map == kMapOneByte)
        system = kSystemOneByte[opcode];
    else if (map == kMap0F)
        system = kSystem0F[opcode] || SystemForm0F(opcode);
    else if (map == kMap0F38)
        system = SystemForm0F38(opcode);
    return system ? StateReach::System : StateReach::Legacy;
}

// The 0F opcodes that are system instructions in some of their forms only.
bool Decoder::SystemForm0F(std::uint8_t opcode) const
{
    const int reg = modrm_ < 0 ? -1 : (modrm_ >> 3) & 7;
    const bool memory = modrm_ >= 0 && (modrm_ >> 6) != 3;
    const std::uint8_t prefix = MandatoryPrefix();
    switch (opcode)
    {
    case 0x01:
        // Memory forms: sgdt, sidt, lgdt, lidt, smsw, rstorssp, lmsw, invlpg. Of the register forms only
        // xgetbv, xend, xtest, rdpkru, rdtscp and serialize are plain user code (wrpkru is a restore).
        return memory || !(modrm_ == 0xD0 || modrm_ == 0xD5 || modrm_ == 0xD6 || modrm_ == 0xEE ||
                           modrm_ == 0xEF || modrm_ == 0xF9 || (modrm_ == 0xE8 && prefix == 0));
    case 0x1E: // rdssp (F3, register, /1); endbr64 and endbr32 are other F3 forms
        return prefix == 0xF3 && !memory && reg == 1;
    case 0x78: // vmread; with 66 or F2 extrq and insertq
    case 0x79: // vmwrite
        return prefix == 0;
    case 0xAE: // F3: wrfsbase, wrgsbase, incssp (registers); clrssbsy (memory)
        return prefix == 0xF3 && (memory ? reg == 6 : reg == 2 || reg == 3 || reg == 5);
    case 0xC7: // xsaves, vmptrld, vmclear, vmxon, vmptrst
        return memory && reg >= 5;
    default:
        return false;
    }
}

bool Decoder::SystemForm0F38(std::uint8_t opcode) const
{
    const bool memory = modrm_ >= 0 && (modrm_ >> 6) != 3;
    const std::uint8_t prefix = MandatoryPrefix();
    return (prefix == 0x66 && opcode >= 0x80 && opcode <= 0x82) || // invept, invvpid, invpcid
           (memory && prefix == 0x66 && opcode == 0xF5) ||         // wruss
           (memory && prefix == 0 && opcode == 0xF6);              // wrss
}

StateReach Decoder::LegacyReach(Map map, std::uint8_t opcode) const
{
    const int reg = modrm_ < 0 ? -1 : (modrm_ >> 3) & 7;
    const bool memory = modrm_ >= 0 && (modrm_ >> 6) != 3;
    if (SystemReach(map, opcode) == StateReach::System) return StateReach::System;
    if (map == kMapOneByte)
    {
        const bool x87 = (opcode >= 0xD8 && opcode <= 0xDF) || opcode == 0x9B; // x87, fwait
        return x87 ? StateReach::X87 : StateReach::Legacy;
    }
    if (MmxForm(map, opcode)) return StateReach::X87;
    if (map != kMap0F) return StateReach::Legacy;
    switch (opcode)
    {
    case 0x01:
        return modrm_ == 0xEF ? StateReach::Restore : StateReach::Legacy; // wrpkru
    case 0xAE:
        return memory && (reg == 1 || reg == 5) ? StateReach::Restore : StateReach::Legacy; // fxrstor, xrstor
    case 0xC7:
        return memory && reg == 3 ? StateReach::Restore : StateReach::Legacy; // xrstors
    default:
        return StateReach::Legacy;
    }
}

// An instruction of the legacy maps: the escapes to 0F, 0F 38 or 0F 3A, the opcode, what follows it.
bool Decoder::DecodeLegacy(std::uint8_t opcode, char kind)
{
    Map map = kMapOneByte;
    if (kind == '0' && Has(1))
    {
        map = kMap0F;
        opcode = Next();
        kind = kTwoByteMap[opcode];
        if (kind == 'T' && Has(1))
        {
            const bool withImm = opcode == 0x3A;
            map = withImm ? kMap0F3A : kMap0F38;
            opcode = Next();
            kind = withImm ? 'B' : 'm';
        }
    }
    out_.opcode = opcode;
    out_.opcodeOffset = static_cast<std::uint8_t>(pos_ - 1);
    out_.opcodeMap = map;
    const bool ok = DecodeAfterOpcode(kind);
    out_.reach = LegacyReach(map, opcode);
    return ok;
}

DecodedInstruction Decoder::Run()
{
    ReadPrefixes();
    if (!Has(1)) return {};
    const std::uint8_t lead = Next();
    const char kind = kOneByteMap[lead];
    bool ok = false;
    if (kind == 'V' || kind == 'E' || (kind == 'X' && Has(1) && (code_[pos_] & 0x1F) >= kMapXop8))
    {
        out_.reach = StateReach::Vector;
        ok = DecodeVexFamily(lead);
    }
    else
        ok = DecodeLegacy(lead, kind);
    if (!ok) return {};
    out_.length = static_cast<std::uint8_t>(pos_);
    return out_;
}
} // namespace

DecodedInstruction DecodeInstruction(const std::uint8_t* code, std::size_t available)
{
    return Decoder(code, available).Run();
}
