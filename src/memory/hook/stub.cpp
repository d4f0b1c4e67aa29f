// Writes the hook stub's machine code step by step, and works out from CPUID and XCR0 which extended
// state it keeps and how large its frame is.
#include "memory/hook/stub.hpp"

#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <iterator>

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#include <immintrin.h>
#endif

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
constexpr std::int32_t kResumeField = offsetof(HookContext, resumeAddress);
// The machine frame M lies below the HookContext C, 64-aligned, and the save area right below it: the
// whole frame is fixed relative to M, so the unwinder needs no frame register to find it.
constexpr std::int32_t kMachineFrameOffset = -48;              // M - C
constexpr std::int32_t kMachineRsp = kMachineFrameOffset + 24; // the machine frame's rsp word
constexpr std::int32_t kShadowSpace = 32;                      // the callee's, below the save area
constexpr std::int32_t kRecordTopGap = (-kMachineFrameOffset + kContextSize) % 64 - 64; // see EmitEntry
static_assert(offsetof(HookContext, resumeAddress) + 8 == sizeof(HookContext),
              "resumeAddress ends the record");
static_assert(offsetof(HookContext, stubStackPointer) + 8 == offsetof(HookContext, resumeAddress));
static_assert(kContextSize % 16 == 8, "a record 16-aligned at its start ends 8 modulo 16");
static_assert(kMachineFrameOffset % 16 == 0 && kMachineFrameOffset <= -40, "room for the machine frame");
static_assert(kRecordTopGap < 0 && kRecordTopGap % 8 == 0);

// The stub's first instruction, lea rsp, [rsp - 8]: exactly as long as the jump that replaces it when the
// hook only passes threads on (LeadStubStraightOn).
constexpr std::uint8_t kFirstInstruction[] = {0x48, 0x8D, 0x64, 0x24, 0xF8};
static_assert(sizeof(kFirstInstruction) == 5, "a jmp rel32");

// The TEB holds a thread's first 64 TLS slots itself, at gs:[0x1480 + 8 * index]; TlsAlloc hands out the
// lowest free index, and later ones live in an array the TEB points to, which no single instruction
// reaches.
constexpr std::int32_t kTebTlsSlots = 0x1480;
constexpr DWORD kTebTlsSlotCount = 64;

// The gs offset of a word of every thread's own, through which the stub leaves; 0 when the process had no
// TEB slot left at its first hook. Taken once, never given back:
// a stub left to a neighbour lives as long as the process.
std::int32_t ExitWord()
{
    static const std::int32_t offset = []
    {
        const DWORD index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) return 0;
        if (index >= kTebTlsSlotCount)
        {
            TlsFree(index);
            return 0;
        }
        return kTebTlsSlots + static_cast<std::int32_t>(8 * index);
    }();
    return offset;
}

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

// movaps [rdx + disp8], xmm (store) or movaps xmm, [rdx + disp8] (load): the legacy SSE forms, which leave
// the upper halves of the ymm and zmm registers alone.
void XmmAtRdx(CodeWriter& code, bool store, std::uint8_t xmm, std::int32_t disp)
{
    if (xmm >= 8) code.Byte(0x44);
    code.Bytes({0x0F, static_cast<std::uint8_t>(store ? 0x29 : 0x28),
                static_cast<std::uint8_t>(0x40 | ((xmm & 7) << 3) | RDX), static_cast<std::uint8_t>(disp)});
}

// mov eax, low half; mov edx, high half: the component mask that XSAVE and XRSTOR take in edx:eax.
void LoadMask(CodeWriter& code, std::uint64_t mask)
{
    code.Byte(0xB8);
    code.Int32(static_cast<std::int32_t>(mask & 0xFFFFFFFFu));
    code.Byte(0xBA);
    code.Int32(static_cast<std::int32_t>(mask >> 32));
}

bool UsesXsave(ExtendedStateForm form)
{
    return form == ExtendedStateForm::Xsave || form == ExtendedStateForm::Xsavec;
}

// The save instruction of `form` with the operand [rsp], or its restore.
void SaveOrRestoreState(CodeWriter& code, ExtendedStateForm form, bool save)
{
    switch (form)
    {
    case ExtendedStateForm::Mxcsr:
        code.Bytes({0x0F, 0xAE, static_cast<std::uint8_t>(save ? 0x1C : 0x14), 0x24}); // stmxcsr/ldmxcsr
        return;
    case ExtendedStateForm::Fxsave:
        code.Bytes(
            {0x48, 0x0F, 0xAE, static_cast<std::uint8_t>(save ? 0x04 : 0x0C), 0x24}); // fxsave64/fxrstor64
        return;
    case ExtendedStateForm::Xsave:
        code.Bytes(
            {0x48, 0x0F, 0xAE, static_cast<std::uint8_t>(save ? 0x24 : 0x2C), 0x24}); // xsave64/xrstor64
        return;
    case ExtendedStateForm::Xsavec:
        if (save)
            code.Bytes({0x48, 0x0F, 0xC7, 0x24, 0x24}); // xsavec64
        else
            code.Bytes({0x48, 0x0F, 0xAE, 0x2C, 0x24}); // xrstor64 reads both layouts
        return;
    }
}

struct CpuidResult
{
    std::uint32_t eax, ebx, ecx, edx;
};

#if defined(_MSC_VER)
CpuidResult Cpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    int regs[4];
    __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
    return {static_cast<std::uint32_t>(regs[0]), static_cast<std::uint32_t>(regs[1]),
            static_cast<std::uint32_t>(regs[2]), static_cast<std::uint32_t>(regs[3])};
}

std::uint64_t ReadXcr0()
{
    return _xgetbv(0);
}
#else
CpuidResult Cpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    CpuidResult r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

__attribute__((target("xsave"))) std::uint64_t ReadXcr0()
{
    return _xgetbv(0);
}
#endif

constexpr std::uint32_t kLegacyAreaSize = 512; // x87, MXCSR, xmm0-15 in the FXSAVE layout
constexpr std::uint32_t kMxcsrSize = 4;
constexpr std::uint32_t kXsaveHeaderSize = 64;
// AMX tile configuration and data (8 KiB): callbacks never use them, and the system may keep them
// disabled for the thread (XFD), where a save or restore that names them would fault.
constexpr std::uint64_t kTileComponents = (1ull << 17) | (1ull << 18);

bool SystemEnablesXsave()
{
    if (Cpuid(0, 0).eax < 0xD) return false;
    return (Cpuid(1, 0).ecx >> 27) & 1; // OSXSAVE: the system has set CR4.OSXSAVE and XCR0
}

bool HasXsavec()
{
    return (Cpuid(0xD, 1).eax >> 1) & 1;
}

std::uint32_t AreaSize(ExtendedStateForm form, std::uint64_t mask)
{
    if (form == ExtendedStateForm::Fxsave) return kLegacyAreaSize;
    if (form == ExtendedStateForm::Mxcsr) return kMxcsrSize;
    std::uint32_t size = kLegacyAreaSize + kXsaveHeaderSize;
    for (std::uint32_t component = 2; component < 63; ++component)
    {
        if (!((mask >> component) & 1)) continue;
        const CpuidResult info = Cpuid(0xD, component); // eax size, ebx standard offset, ecx bit 1 aligned
        if (form == ExtendedStateForm::Xsave)
        {
            if (info.ebx + info.eax > size) size = info.ebx + info.eax;
            continue;
        }
        if (info.ecx & 2) size = (size + 63) & ~63u;
        size += info.eax;
    }
    return size;
}

// From the record at rbx: lea rsp, [rbx + 256] (at rflags); popfq; pop r15 ... r8, rdi, rsi, rdx, rcx, rbx,
// rax, rbp (rsp = C+384, at the rsp field); mov rsp, [rsp] (rsp = R).
void RestoreGameRegisters(CodeWriter& code)
{
    RbxOperand(code, true, {0x8D}, RSP, kXmmArea);
    code.Byte(0x9D);
    for (Reg reg : kSavedOrder)
        Pop(code, reg);
    code.Bytes({0x48, 0x8B, 0x24, 0x24});
}

// The way out to the address in rcx (rax = R): a jump through a word of the thread's own, written just
// before the registers come back. Nothing on the way can run another hook on this thread and write the
// word, unless an exception or an APC delivered in between has a handler that passes one.
// mov gs:[word], rcx; the registers; jmp qword gs:[word]
void EmitExit(CodeWriter& code)
{
    const std::int32_t word = ExitWord();
    if (!word)
    {
        // No TEB slot was left, just below the thread's rsp once it is back at R and read by the
        // very next instruction. mov [rax - 8], rcx; the registers; jmp qword [rsp - 8]
        code.Bytes({0x48, 0x89, 0x48, 0xF8});
        RestoreGameRegisters(code);
        code.Bytes({0xFF, 0x64, 0x24, 0xF8});
        return;
    }
    code.Bytes({0x65, 0x48, 0x89, 0x0C, 0x25});
    code.Int32(word);
    RestoreGameRegisters(code);
    code.Bytes({0x65, 0xFF, 0x24, 0x25});
    code.Int32(word);
}

struct Selectors
{
    std::int32_t cs, ss;
};

// Read once from this thread: every thread of the process runs with the same ones.
const Selectors& UserSelectors()
{
    static const Selectors selectors = []
    {
        CONTEXT context{};
        RtlCaptureContext(&context);
        return Selectors{context.SegCs, context.SegSs};
    }();
    return selectors;
}

constexpr std::int32_t RoundUp(std::int32_t value, std::int32_t to)
{
    return (value + to - 1) / to * to;
}

// The stack the stub uses below the hook point at most (see the layout above EmitEntry): two words, up to
// 56 bytes of alignment, the gap that puts the machine frame on 64 bytes, the HookContext, the machine
// frame, the save area, the shadow space and the callback's return address.
constexpr std::int32_t kPageSize = 4096;
constexpr std::int32_t StubFrameSize(std::uint32_t areaSize)
{
    return 16 + 56 + (-kRecordTopGap) + kContextSize + (-kMachineFrameOffset) +
           RoundUp(static_cast<std::int32_t>(areaSize), 64) + kShadowSpace + 8;
}

// The stub's steps, in the order it runs them. R is the thread's rsp at the hook point. Below it, top
// down: two words of the stub's own, the HookContext at C, the machine frame at M = C - 48 (64-aligned)
// for the unwinder, the save area at A = M - area, the callee's shadow space. Nothing at or above R is
// touched: that is the game's stack.

// rflags and rax into the stub's two words below R, rax = R, and rsp lowered so that M, below the record
// pushed next, is 64-aligned.
void EmitEntry(CodeWriter& code)
{
    // lea rsp, [rsp - 8]             ; the first instruction (see LeadStubStraightOn); keeps the flags
    for (std::uint8_t byte : kFirstInstruction)
        code.Byte(byte);
    // pushfq                         ; rflags, before anything below changes a flag
    code.Byte(0x9C);
    // mov [rsp + 8], rax             ; rax
    code.Bytes({0x48, 0x89, 0x44, 0x24, 0x08});
    // lea rax, [rsp + 16]            ; rax = R until the callback
    code.Bytes({0x48, 0x8D, 0x44, 0x24, 0x10});
    // and rsp, -64; lea rsp, [rsp - 56]  ; so that M, below the record pushed next, is 64-aligned
    code.Bytes({0x48, 0x83, 0xE4, 0xC0});
    LeaRsp(code, kRecordTopGap);
}

// The HookContext, pushed from its end down: afterwards rsp = rbx = C. Returns the resumeAddress operand.
RipFixup EmitPushRecord(CodeWriter& code)
{
    // push qword [rip + resume]      ; [C+400] resumeAddress = the trampoline
    const RipFixup resumeFixup = RipOperand(code, {0xFF, 0x35});
    // lea rsp, [rsp - 8]             ; [C+392] stubStackPointer, filled in below
    LeaRsp(code, -8);
    // push rax                       ; [C+384] rsp = R
    Push(code, RAX);
    // push rbp; push qword [rax-8] (the game's rax); push rbx, rcx, rdx, rsi, rdi, r8 ... r15
    for (int i = static_cast<int>(std::size(kSavedOrder)) - 1; i >= 0; --i)
    {
        if (kSavedOrder[i] == RAX)
            code.Bytes({0xFF, 0x70, 0xF8});
        else
            Push(code, kSavedOrder[i]);
    }
    // push qword [rax - 16]          ; [C+256] rflags
    code.Bytes({0xFF, 0x70, 0xF0});
    // lea rsp, [rsp - 256]           ; rsp = C: room for xmm0..xmm15
    LeaRsp(code, -kXmmArea);
    // mov rbx, rsp                   ; rbx = C, callee-saved: it outlives the callback
    MovRegReg(code, RBX, RSP);
    // mov [rbx + stubStackPointer], rbx
    RbxOperand(code, true, {0x89}, RBX, kStubStackField);
    // cld                            ; callbacks expect the direction flag clear; the game's comes back
    code.Byte(0xFC);
    return resumeFixup;
}

// rsp = A, 64-aligned: from here the frame lies above rsp, where nothing but this thread's own code writes.
void EmitReserveFrame(CodeWriter& code, const ExtendedState& state, std::int32_t area)
{
    // test [rax - 4096 * i], eax     ; a frame of more than a page touches each page top down before rsp
    // moves below them (Windows grows a stack through the one guard page below its committed part, and an
    // exception's frame goes below rsp): reads whose value nothing uses
    for (std::uint32_t page = 1; page <= state.pages; ++page)
    {
        code.Bytes({0x85, 0x80});
        code.Int32(-static_cast<std::int32_t>(page) * kPageSize);
    }
    // lea rsp, [rbx - 48 - area]
    RbxOperand(code, true, {0x8D}, RSP, kMachineFrameOffset - area);
}

// The machine frame at M = rbx - 48: [M] site, [M+8] cs, [M+16] rflags, [M+24] R, [M+32] ss. Returns the
// site operand.
RipFixup EmitMachineFrame(CodeWriter& code)
{
    // mov rcx, [rip + site]; mov [rbx - 48], rcx
    const RipFixup siteFixup = RipOperand(code, {0x48, 0x8B, 0x0D});
    RbxOperand(code, true, {0x89}, RCX, kMachineFrameOffset);
    // mov qword [rbx - 40], cs       ; the process's code and stack selectors, the same on every thread
    RbxOperand(code, true, {0xC7}, RAX, kMachineFrameOffset + 8);
    code.Int32(UserSelectors().cs);
    // mov rcx, [rax - 16] (rflags as pushed); mov [rbx - 32], rcx
    code.Bytes({0x48, 0x8B, 0x48, 0xF0});
    RbxOperand(code, true, {0x89}, RCX, kMachineFrameOffset + 16);
    // mov [rbx - 24], rax
    RbxOperand(code, true, {0x89}, RAX, kMachineRsp);
    // mov qword [rbx - 16], ss
    RbxOperand(code, true, {0xC7}, RAX, kMachineFrameOffset + 32);
    code.Int32(UserSelectors().ss);
    return siteFixup;
}

// movaps between the record's xmm0..15 and the registers: lea rdx, [rbx + 128]; movaps at [rdx + 16 * i -
// 128].
void EmitRecordXmm(CodeWriter& code, bool store)
{
    RbxOperand(code, true, {0x8D}, RDX, 128);
    for (std::uint8_t xmm = 0; xmm < 16; ++xmm)
        XmmAtRdx(code, store, xmm, 16 * xmm - 128);
}

// The extended state into the save area at rsp = A, then xmm0..15 into the record.
void EmitSaveState(CodeWriter& code, const ExtendedState& state)
{
    if (UsesXsave(state.form))
    {
        // XSAVE leaves most of the area's 64-byte header alone, and XRSTOR refuses a header whose
        // reserved bytes are not zero (the direction flag is clear, rdi and rcx saved in the record):
        // lea rdi, [rsp + 520]; mov ecx, 7; xor eax, eax; rep stosq
        code.Bytes({0x48, 0x8D, 0xBC, 0x24});
        code.Int32(static_cast<std::int32_t>(kLegacyAreaSize + 8));
        code.Byte(0xB9);
        code.Int32(static_cast<std::int32_t>(kXsaveHeaderSize / 8 - 1));
        code.Bytes({0x31, 0xC0, 0xF3, 0x48, 0xAB});
        LoadMask(code, state.mask);
    }
    // xsavec / xsave / fxsave [rsp]  ; x87, MXCSR, xmm, the ymm and zmm upper halves, zmm16-31, opmasks
    // (stmxcsr [rsp] in the light stub)
    SaveOrRestoreState(code, state.form, true);
    // the record's xmm0..15
    EmitRecordXmm(code, true);
}

// The callback, with the HookContext as its argument. Returns the callback operand.
RipFixup EmitCall(CodeWriter& code)
{
    // mov rcx, rbx                   ; first argument: the HookContext
    MovRegReg(code, RCX, RBX);
    // lea rsp, [rsp - 32]            ; rsp = A - 32: 16-aligned at the call, with the shadow space
    LeaRsp(code, -kShadowSpace);
    // call qword [rip + callback]
    return RipOperand(code, {0xFF, 0x15});
}

// Back at rsp = A: the extended state from the save area, then xmm0..15 from the record.
void EmitRestoreState(CodeWriter& code, const ExtendedState& state)
{
    // The unwind data describes the frame from here on (the return point, rsp = A - 32; see HookStubFrame):
    // no instruction at it may look like an epilogue to the unwinder, and neither this mov nor the lea
    // (followed by no pop or ret) does.
    if (UsesXsave(state.form)) LoadMask(code, state.mask);
    // lea rsp, [rsp + 32]            ; rsp = A
    LeaRsp(code, kShadowSpace);
    // xrstor / fxrstor / ldmxcsr [rsp]   ; what the callback's code changed of that state comes back
    if (state.form == ExtendedStateForm::Mxcsr)
    {
        // ldmxcsr is microcoded and slow on many processors: only when the callback's arithmetic
        // changed MXCSR (a status flag it raised). stmxcsr [rsp + 4]; mov eax, [rsp];
        // cmp eax, [rsp + 4]; je past the ldmxcsr
        code.Bytes({0x0F, 0xAE, 0x5C, 0x24, 0x04, 0x8B, 0x04, 0x24, 0x3B, 0x44, 0x24, 0x04, 0x74, 0x04});
    }
    SaveOrRestoreState(code, state.form, false);
    // the record's xmm0..15, the callback's changes included; the legacy form keeps the upper halves just
    // restored
    EmitRecordXmm(code, false);
}

// The game's registers back from the record and on to its resumeAddress.
void EmitLeave(CodeWriter& code)
{
    // mov rax, [rbx - 24]            ; R, from the machine frame
    RbxOperand(code, true, {0x8B}, RAX, kMachineRsp);
    // mov [rbx + rsp field], rax     ; a callback's change of rsp is not taken
    RbxOperand(code, true, {0x89}, RAX, kRspField);
    // mov rcx, [rbx + resumeAddress] ; where the thread continues (the callback may have changed it)
    RbxOperand(code, true, {0x8B}, RCX, kResumeField);
    // The way out needs no register and nothing below rsp, where an exception, an APC or a debugger's
    // single step may write its frame between any two instructions; nor push/ret: under hardware shadow
    // stacks a ret to an address that no call pushed faults.
    EmitExit(code);
}

// The data words after the code, 8-aligned, and the rip-relative operands that read them.
void EmitData(CodeWriter& code, const RipFixup (&fixups)[3], const std::uint64_t (&words)[3])
{
    code.AlignTo(8, 0xCC);
    for (std::size_t i = 0; i < 3; ++i)
    {
        Resolve(code, fixups[i], code.Size());
        code.Uint64(words[i]);
    }
}
} // namespace

ExtendedState DescribeExtendedState(ExtendedStateForm form)
{
    ExtendedState state;
    state.form = form;
    if (UsesXsave(form)) state.mask = ReadXcr0() & ~kTileComponents;
    state.size = AreaSize(form, state.mask);
    state.pages = static_cast<std::uint32_t>(StubFrameSize(state.size) / kPageSize);
    return state;
}

StubFrame HookStubFrame(const ExtendedState& state)
{
    StubFrame frame;
    frame.machineFrame =
        static_cast<std::uint32_t>(kShadowSpace + RoundUp(static_cast<std::int32_t>(state.size), 64));
    frame.context = frame.machineFrame - kMachineFrameOffset;
    return frame;
}

const ExtendedState& HookExtendedState()
{
    static const ExtendedState state = DescribeExtendedState(
        !SystemEnablesXsave() ? ExtendedStateForm::Fxsave
                              : (HasXsavec() ? ExtendedStateForm::Xsavec : ExtendedStateForm::Xsave));
    return state;
}

const ExtendedState& LightExtendedState()
{
    static const ExtendedState state = DescribeExtendedState(ExtendedStateForm::Mxcsr);
    return state;
}

std::size_t EmitHookStub(std::uint8_t* out, MidHookCallback callback, std::uintptr_t resume,
                         std::uintptr_t site)
{
    return EmitHookStub(out, callback, resume, site, HookExtendedState());
}

std::size_t EmitHookStub(std::uint8_t* out, MidHookCallback callback, std::uintptr_t resume,
                         std::uintptr_t site, const ExtendedState& state)
{
    CodeWriter code(out);
    EmitEntry(code);
    const RipFixup resumeFixup = EmitPushRecord(code);
    EmitReserveFrame(code, state, RoundUp(static_cast<std::int32_t>(state.size), 64));
    const RipFixup siteFixup = EmitMachineFrame(code);
    EmitSaveState(code, state);
    const RipFixup callbackFixup = EmitCall(code);
    EmitRestoreState(code, state);
    EmitLeave(code);
    EmitData(code, {resumeFixup, callbackFixup, siteFixup},
             {resume, reinterpret_cast<std::uintptr_t>(callback), site});
    return code.Size();
}

bool LeadStubStraightOn(std::uint8_t* stub, std::uintptr_t resume)
{
    const auto at = reinterpret_cast<std::uintptr_t>(stub);
    const auto rel = static_cast<std::int64_t>(resume - (at + sizeof(kFirstInstruction)));
    if (at % 8 || rel < INT32_MIN || rel > INT32_MAX ||
        std::memcmp(stub, kFirstInstruction, sizeof(kFirstInstruction)) != 0)
        return false;
    // One aligned 8-byte store: a thread that runs (one that could not be held) fetches the old first
    // instruction or the jump, never a mix; the three bytes after it stay as they are.
    std::uint8_t word[8];
    std::memcpy(word, stub, sizeof(word));
    word[0] = 0xE9; // jmp rel32
    const auto rel32 = static_cast<std::int32_t>(rel);
    std::memcpy(word + 1, &rel32, 4);
    LONG64 value = 0;
    std::memcpy(&value, word, sizeof(value));
    InterlockedExchange64(reinterpret_cast<volatile LONG64*>(stub), value);
    FlushInstructionCache(GetCurrentProcess(), stub, sizeof(word));
    return true;
}
