#include "memory/hook/stub.hpp"

#include <cstring>
#include <initializer_list>
#include <iterator>

namespace
{
// Register numbers as the instruction encoding uses them.
enum Reg : std::uint8_t
{
    RAX,
    RCX,
    RDX,
    RBX,
    RSP,
    RBP,
    RSI,
    RDI,
    R8,
    R9,
    R10,
    R11,
    R12,
    R13,
    R14,
    R15
};

// The general registers in the order their fields follow rflags in HookContext (lowest address first).
constexpr Reg kSavedOrder[] = {R15, R14, R13, R12, R11, R10, R9, R8, RDI, RSI, RDX, RCX, RBX, RAX, RBP};

constexpr std::int32_t kContextSize = static_cast<std::int32_t>(sizeof(HookContext));
constexpr std::int32_t kXmmArea = offsetof(HookContext, rflags); // xmm0..15 below rflags
constexpr std::int32_t kRspField = offsetof(HookContext, rsp);
constexpr std::int32_t kStubStackField = offsetof(HookContext, stubStackPointer);
// The fields above the general registers: rsp, stubStackPointer, resumeAddress.
constexpr std::int32_t kTopFields = kContextSize - kRspField;
static_assert(offsetof(HookContext, resumeAddress) + 8 == sizeof(HookContext),
              "resumeAddress ends the record");

class CodeWriter
{
  public:
    explicit CodeWriter(std::uint8_t* out) : out_(out) {}

    void Byte(std::uint8_t value) { out_[size_++] = value; }
    void Bytes(std::initializer_list<std::uint8_t> values)
    {
        for (std::uint8_t value : values)
            Byte(value);
    }
    void Int32(std::int32_t value)
    {
        std::memcpy(out_ + size_, &value, 4);
        size_ += 4;
    }
    void Uint64(std::uint64_t value)
    {
        std::memcpy(out_ + size_, &value, 8);
        size_ += 8;
    }
    void PatchInt32(std::size_t at, std::int32_t value) { std::memcpy(out_ + at, &value, 4); }
    void AlignTo(std::size_t alignment, std::uint8_t filler)
    {
        while (size_ % alignment)
            Byte(filler);
    }
    std::size_t Size() const { return size_; }

  private:
    std::uint8_t* out_;
    std::size_t size_ = 0;
};

// A [rip + disp32] operand whose data word is placed after the code: the field is filled in by Resolve.
struct RipFixup
{
    std::size_t field = 0;     // offset of the disp32
    std::size_t nextInstr = 0; // offset of the end of the instruction
};

void Resolve(CodeWriter& code, const RipFixup& fixup, std::size_t dataOffset)
{
    code.PatchInt32(fixup.field, static_cast<std::int32_t>(dataOffset - fixup.nextInstr));
}

// Opcode bytes, then the disp32 of a rip-relative operand at the end of the instruction.
RipFixup RipOperand(CodeWriter& code, std::initializer_list<std::uint8_t> opcode)
{
    code.Bytes(opcode);
    RipFixup fixup;
    fixup.field = code.Size();
    code.Int32(0);
    fixup.nextInstr = code.Size();
    return fixup;
}

void Push(CodeWriter& code, Reg reg)
{
    if (reg >= R8) code.Byte(0x41);
    code.Byte(static_cast<std::uint8_t>(0x50 + (reg & 7)));
}

void Pop(CodeWriter& code, Reg reg)
{
    if (reg >= R8) code.Byte(0x41);
    code.Byte(static_cast<std::uint8_t>(0x58 + (reg & 7)));
}

// lea rsp, [rsp + disp32]: moves the stack pointer without touching the flags.
void LeaRsp(CodeWriter& code, std::int32_t disp)
{
    code.Bytes({0x48, 0x8D, 0xA4, 0x24});
    code.Int32(disp);
}

// mov dst, src (64-bit).
void MovRegReg(CodeWriter& code, Reg dst, Reg src)
{
    code.Bytes({static_cast<std::uint8_t>(0x48 | ((src >> 3) << 2) | (dst >> 3)), 0x89,
                static_cast<std::uint8_t>(0xC0 | ((src & 7) << 3) | (dst & 7))});
}

// opcode with a [rbx + disp] memory operand and a register operand, REX.W when `wide`.
void RbxOperand(CodeWriter& code, bool wide, std::initializer_list<std::uint8_t> opcode, Reg reg,
                std::int32_t disp)
{
    const auto rex = static_cast<std::uint8_t>((wide ? 0x48 : 0x40) | ((reg >> 3) << 2));
    if (rex != 0x40) code.Byte(rex);
    code.Bytes(opcode);
    const bool shortDisp = disp >= -128 && disp <= 127;
    code.Byte(static_cast<std::uint8_t>((shortDisp ? 0x40 : 0x80) | ((reg & 7) << 3) | RBX));
    if (shortDisp)
        code.Byte(static_cast<std::uint8_t>(disp));
    else
        code.Int32(disp);
}

void SaveXmm(CodeWriter& code, std::uint8_t xmm) // movups [rbx + 16 * xmm], xmm
{
    RbxOperand(code, false, {0x0F, 0x11}, static_cast<Reg>(xmm), 16 * xmm);
}

void LoadXmm(CodeWriter& code, std::uint8_t xmm) // movups xmm, [rbx + 16 * xmm]
{
    RbxOperand(code, false, {0x0F, 0x10}, static_cast<Reg>(xmm), 16 * xmm);
}
} // namespace

std::size_t EmitHookStub(std::uint8_t* out, MidHookCallback callback, std::uintptr_t resume,
                         std::uintptr_t site)
{
    // R is the thread's rsp at the hook point, C = R - sizeof(HookContext) where the record will start.
    // Nothing at or above R is touched: that is the game's stack.
    CodeWriter code(out);
    (void)site;

    // push qword [rip + resume]     ; [R-8] = resumeAddress = the trampoline
    const RipFixup resumeFixup = RipOperand(code, {0xFF, 0x35});
    // lea rsp, [rsp - 16]            ; stubStackPointer, [R-24] rsp: both filled in below
    LeaRsp(code, -(kTopFields - 8));
    // push rbp, rax, rbx, rcx, rdx, rsi, rdi, r8 ... r15  ; rbp down to [C+264] r15
    for (int i = static_cast<int>(std::size(kSavedOrder)) - 1; i >= 0; --i)
        Push(code, kSavedOrder[i]);
    // pushfq                         ; [C+256] rflags, saved before anything below changes a flag
    code.Byte(0x9C);
    // cld                            ; callbacks expect the direction flag clear; popfq brings the game's
    // back
    code.Byte(0xFC);
    // lea rsp, [rsp - 256]           ; rsp = C: room for xmm0..xmm15
    LeaRsp(code, -kXmmArea);
    // mov rbx, rsp                   ; rbx = &HookContext; callee-saved, so it outlives the callback
    MovRegReg(code, RBX, RSP);
    // movups [rbx + 16 * i], xmm_i   ; all four lanes of every xmm register
    for (std::uint8_t xmm = 0; xmm < 16; ++xmm)
        SaveXmm(code, xmm);
    // lea rax, [rbx + sizeof]        ; rax = R (rax is saved already)
    RbxOperand(code, true, {0x8D}, RAX, kContextSize);
    // mov [rbx + rsp field], rax     ; HookContext::rsp = R
    RbxOperand(code, true, {0x89}, RAX, kRspField);
    // mov [rbx + stubStackPointer], rbx
    RbxOperand(code, true, {0x89}, RBX, kStubStackField);
    // mov rcx, rbx                   ; first argument: the HookContext
    MovRegReg(code, RCX, RBX);
    // and rsp, -16                   ; the ABI's alignment at a call...
    code.Bytes({0x48, 0x83, 0xE4, 0xF0});
    // sub rsp, 32                    ; ...and the callee's shadow space
    code.Bytes({0x48, 0x83, 0xEC, 0x20});
    // call qword [rip + callback]
    const RipFixup callbackFixup = RipOperand(code, {0xFF, 0x15});
    // mov rsp, rbx                   ; rsp = C again
    MovRegReg(code, RSP, RBX);
    // movups xmm_i, [rbx + 16 * i]
    for (std::uint8_t xmm = 0; xmm < 16; ++xmm)
        LoadXmm(code, xmm);
    // lea rsp, [rsp + 256]           ; rsp = C+256, at rflags
    LeaRsp(code, kXmmArea);
    // popfq
    code.Byte(0x9D);
    // pop r15 ... r8, rdi, rsi, rdx, rcx, rbx, rax, rbp  ; rsp = R-24, at the rsp field
    for (Reg reg : kSavedOrder)
        Pop(code, reg);
    // lea rsp, [rsp + 24]            ; rsp = R; the rsp field and stubStackPointer are not loaded
    LeaRsp(code, kTopFields);
    // jmp qword [rsp - 8]            ; continue at resumeAddress (the callback may have changed it)
    // Not push/ret: under hardware shadow stacks a ret to an address that no call pushed faults. The
    // word just below rsp is read by the very next instruction, with nothing in between to overwrite it.
    code.Bytes({0xFF, 0x64, 0x24, 0xF8});

    code.AlignTo(8, 0xCC);
    const std::size_t resumeData = code.Size();
    code.Uint64(resume);
    const std::size_t callbackData = code.Size();
    code.Uint64(reinterpret_cast<std::uintptr_t>(callback));

    Resolve(code, resumeFixup, resumeData);
    Resolve(code, callbackFixup, callbackData);
    return code.Size();
}
