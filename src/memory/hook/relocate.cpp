// Relocation of the instructions that a hook's jump displaces.
//
// Most instructions are copied byte for byte. Those that depend on their own address are rewritten:
//   [rip + disp32] operand   the displacement is recomputed for the new place (it must still fit)
//   jmp/jcc rel8 or rel32    a rel32 form aimed at the old target, or an absolute form out of reach
//   call rel32, call r/m     only as the last displaced instruction: a real call from the trampoline (rel32,
//                            or through an address word when the callee is out of reach; call r/m copied
//                            with its operand re-aimed), then a nop and the jump back. The callee returns
//                            into the trampoline, to the address its own call pushed, which a processor that
//                            keeps a shadow stack checks at its ret. Far calls are refused.
//   loop, loopcc, jrcxz      `loop +2; jmp short over; jmp target`: they have no rel32 form
// A branch to another displaced instruction goes to that instruction's copy, except a branch to the first
// one, which stays aimed at the hooked address so that the hook runs on every pass, as before.
//
// Prefixes of rewritten branches are dropped: on a near branch they are hints (2E, 3E), BND (F2) or an
// unused REX, none of which changes where it goes; 66-prefixed branches are refused (the decoder flags
// them). Code after an unconditional jmp or ret in the displaced range is copied like any other: nothing
// outside may jump into the overwritten bytes (hook sites are chosen so), only branches inside them.
#include "memory/hook/relocate.hpp"

#include "memory/hook/decoder.hpp"

#include <cstring>

namespace
{
constexpr std::size_t kAbsoluteJumpSize = 14; // jmp [rip+0]; dq target

struct Displaced
{
    DecodedInstruction insn;
    std::size_t offset; // in the source
};

bool FitsRel32(std::int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

// rel32 from `fieldEnd` (the end of the instruction that holds it) to `target`.
bool Reaches(std::uintptr_t fieldEnd, std::uintptr_t target)
{
    return FitsRel32(static_cast<std::int64_t>(target - fieldEnd));
}

class Relocator
{
  public:
    Relocator(const std::uint8_t* source, std::uintptr_t sourceAddress, std::uintptr_t destination,
              RelocatedCode& out, HookFailure& failure)
        : source_(source), sourceAddress_(sourceAddress), destination_(destination), out_(out),
          failure_(failure)
    {
    }

    bool Decode(std::size_t minBytes);
    bool Emit(); // one layout pass; run twice so forward branches inside the range know their targets

  private:
    bool Fail(HookError error, std::size_t offset)
    {
        failure_ = {error, sourceAddress_ + offset};
        return false;
    }

    std::size_t Here() const { return out_.size; }
    std::uintptr_t HereAddress() const { return destination_ + out_.size; }
    void Byte(std::uint8_t b)
    {
        if (out_.size < RelocatedCode::kMaxBytes) out_.bytes[out_.size] = b;
        ++out_.size;
    }
    void Bytes(const std::uint8_t* data, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            Byte(data[i]);
    }
    void Int32(std::int64_t value)
    {
        const auto u = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i)
            Byte(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    void Address(std::uintptr_t value)
    {
        for (int i = 0; i < 8; ++i)
            Byte(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }

    bool Aim(const Displaced& d, std::uintptr_t& target);
    bool EmitCopy(const Displaced& d);
    void EmitJump(std::uintptr_t target);
    void EmitJcc(std::uint8_t condition, std::uintptr_t target);
    void EmitCall(std::uintptr_t target);
    void EmitLoop(const Displaced& d, std::uintptr_t target);
    void AddExit(std::uintptr_t address);
    bool EmitInstruction(const Displaced& d);
    void EmitJumpBack();
    std::int64_t Field(const Displaced& d, std::size_t offset, std::size_t size) const;

    const std::uint8_t* source_;
    std::uintptr_t sourceAddress_;
    std::uintptr_t destination_;
    RelocatedCode& out_;
    HookFailure& failure_;
    Displaced list_[RelocatedCode::kMaxInstructions] = {};
    std::size_t displaced_ = 0;
    std::size_t farCallField_ = 0; // the disp32 of a call through an address word, 0: none
    std::uintptr_t farCallee_ = 0;
};

// The last instruction starts before minBytes and is at most 15 bytes long: source holds minBytes + 14.
bool Relocator::Decode(std::size_t minBytes)
{
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < minBytes; ++i)
    {
        if (i == RelocatedCode::kMaxInstructions) return Fail(HookError::CannotRelocate, offset);
        const DecodedInstruction insn = DecodeInstruction(source_ + offset, minBytes + 14 - offset);
        if (insn.length == 0) return Fail(HookError::UndecodableCode, offset);
        if (insn.otherIpRelative) return Fail(HookError::CannotRelocate, offset);
        // A thread already inside the callee would return into the overwritten bytes: only a call that
        // ends the displaced range returns to code that is still there. A far call pushes cs too.
        if (insn.call == CallKind::Far || (insn.call != CallKind::None && offset + insn.length < minBytes))
            return Fail(HookError::CannotRelocate, offset);
        list_[i] = {insn, offset};
        out_.originalOffset[i] = static_cast<std::uint8_t>(offset);
        out_.relocatedOffset[i] = 0;
        out_.count = i + 1;
        offset += insn.length;
    }
    displaced_ = offset;
    out_.displacedLength = offset;
    return true;
}

std::int64_t Relocator::Field(const Displaced& d, std::size_t offset, std::size_t size) const
{
    const std::uint8_t* p = source_ + d.offset + offset;
    if (size == 1) return static_cast<std::int8_t>(p[0]);
    std::int32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

// The address a relative branch must go to from the trampoline: its own target, or the copy of the
// displaced instruction it aims at. A target inside a displaced instruction cannot be followed.
bool Relocator::Aim(const Displaced& d, std::uintptr_t& target)
{
    const bool shortField = d.insn.branch == BranchKind::JmpRel8 || d.insn.branch == BranchKind::JccRel8 ||
                            d.insn.branch == BranchKind::LoopRel8;
    const std::uintptr_t next = sourceAddress_ + d.offset + d.insn.length;
    target = next + static_cast<std::uintptr_t>(Field(d, d.insn.branchOffset, shortField ? 1 : 4));
    if (target <= sourceAddress_ || target >= sourceAddress_ + displaced_) return true;
    for (std::size_t i = 1; i < out_.count; ++i)
        if (sourceAddress_ + list_[i].offset == target)
        {
            target = destination_ + out_.relocatedOffset[i];
            return true;
        }
    return Fail(HookError::CannotRelocate, d.offset);
}

// A plain copy; a [rip + disp32] operand is re-aimed at the same address from here.
bool Relocator::EmitCopy(const Displaced& d)
{
    const std::uint8_t* code = source_ + d.offset;
    const std::size_t start = Here();
    Bytes(code, d.insn.length);
    if (!d.insn.ripRelative) return true;
    const std::uintptr_t target = sourceAddress_ + d.offset + d.insn.length +
                                  static_cast<std::uintptr_t>(Field(d, d.insn.ripDispOffset, 4));
    // Bytes past the first displaced one no longer hold what the operand expects to find there.
    if (target > sourceAddress_ && target < sourceAddress_ + displaced_)
        return Fail(HookError::CannotRelocate, d.offset);
    const auto disp = static_cast<std::int64_t>(target - (destination_ + start + d.insn.length));
    if (!FitsRel32(disp)) return Fail(HookError::CannotRelocate, d.offset);
    out_.size = start + d.insn.ripDispOffset;
    Int32(disp);
    out_.size = start + d.insn.length;
    return true;
}

// The size of the jump EmitJump writes at `at` (an address of the trampoline).
std::size_t JumpSizeAt(std::uintptr_t at, std::uintptr_t target)
{
    return Reaches(at + 5, target) ? 5 : kAbsoluteJumpSize;
}

void Relocator::EmitJump(std::uintptr_t target)
{
    if (JumpSizeAt(HereAddress(), target) == 5)
    {
        Byte(0xE9);
        Int32(static_cast<std::int64_t>(target - (HereAddress() + 4)));
        return;
    }
    const std::uint8_t jmpRipIndirect[] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp [rip+0]
    Bytes(jmpRipIndirect, sizeof(jmpRipIndirect));
    Address(target);
}

void Relocator::EmitJcc(std::uint8_t condition, std::uintptr_t target)
{
    if (Reaches(HereAddress() + 6, target))
    {
        Byte(0x0F);
        Byte(static_cast<std::uint8_t>(0x80 | condition));
        Int32(static_cast<std::int64_t>(target - (HereAddress() + 4)));
        return;
    }
    // The opposite condition skips the jump that follows it, whichever size that is: at exactly 2^31 bytes
    // from the rel32 form's end, a rel32 jump two bytes further on reaches.
    Byte(static_cast<std::uint8_t>(0x70 | (condition ^ 1)));
    Byte(static_cast<std::uint8_t>(JumpSizeAt(HereAddress() + 1, target)));
    EmitJump(target);
}

// call rel32 when the callee is in reach, else call qword [rip + disp32] through a word placed after the
// jump back (Emit writes it there).
void Relocator::EmitCall(std::uintptr_t target)
{
    if (Reaches(HereAddress() + 5, target))
    {
        Byte(0xE8);
        Int32(static_cast<std::int64_t>(target - (HereAddress() + 4)));
        return;
    }
    const std::uint8_t callRipIndirect[] = {0xFF, 0x15};
    Bytes(callRipIndirect, sizeof(callRipIndirect));
    farCallField_ = Here();
    Int32(0);
    farCallee_ = target;
}

// loop/loopcc/jrcxz keep their prefixes (67 chooses ecx) and reach a jump to the target two bytes on:
//   loop +2 ; jmp short over ; jmp target ; over:
void Relocator::EmitLoop(const Displaced& d, std::uintptr_t target)
{
    const std::size_t jumpAt = Here() + d.insn.length + 2;
    const std::size_t jumpSize = JumpSizeAt(destination_ + jumpAt, target);
    Bytes(source_ + d.offset, d.insn.branchOffset);
    Byte(2);
    Byte(0xEB);
    Byte(static_cast<std::uint8_t>(jumpSize));
    EmitJump(target);
}

void Relocator::AddExit(std::uintptr_t address)
{
    if (address >= destination_ && address < destination_ + RelocatedCode::kMaxBytes) return; // a copy
    if (out_.exitCount < RelocatedCode::kMaxExits) out_.exits[out_.exitCount++] = address;
}

// One displaced instruction, copied or rewritten for the trampoline.
bool Relocator::EmitInstruction(const Displaced& d)
{
    if (d.insn.branch == BranchKind::None)
        return EmitCopy(d); // call r/m too: its operand is read with the game's rsp
    std::uintptr_t target = 0;
    if (!Aim(d, target)) return false;
    AddExit(target);
    switch (d.insn.branch)
    {
    case BranchKind::JmpRel8:
    case BranchKind::JmpRel32:
        EmitJump(target);
        break;
    case BranchKind::JccRel8:
    case BranchKind::JccRel32:
        EmitJcc(d.insn.opcode & 0x0F, target);
        break;
    case BranchKind::CallRel32:
        EmitCall(target);
        break;
    case BranchKind::LoopRel8:
        EmitLoop(d, target);
        break;
    case BranchKind::None:
        break;
    }
    return true;
}

// After the displaced instructions: the jump back, then the address word of a call out of reach.
void Relocator::EmitJumpBack()
{
    // Where a final call returns: a nop first, so that an unwinder, which reads the code at a return address
    // to see whether the thread stands in an epilogue, does not take the jump back for a tail jump.
    out_.returnPoint = Here();
    if (out_.count && list_[out_.count - 1].insn.call != CallKind::None) Byte(0x90);
    EmitJump(sourceAddress_ + displaced_);
    if (!farCallField_) return;
    const std::size_t word = Here();
    out_.size = farCallField_;
    Int32(static_cast<std::int64_t>(word - (farCallField_ + 4)));
    out_.size = word;
    Address(farCallee_);
}

bool Relocator::Emit()
{
    out_.size = 0;
    out_.exitCount = 0;
    farCallField_ = 0;
    AddExit(sourceAddress_ + displaced_);
    for (std::size_t i = 0; i < out_.count; ++i)
    {
        out_.relocatedOffset[i] = static_cast<std::uint8_t>(Here());
        if (!EmitInstruction(list_[i])) return false;
    }
    EmitJumpBack();
    // A rewritten loop takes at most 19 bytes, a call with its nop and jump back 29 and its address word
    // 8, any other instruction 16; only a very long run of tiny ones could overflow.
    return Here() <= RelocatedCode::kMaxBytes || Fail(HookError::CannotRelocate, 0);
}
} // namespace

bool RelocateInstructions(const std::uint8_t* source, std::uintptr_t sourceAddress, std::size_t minBytes,
                          std::uintptr_t destination, RelocatedCode& out, HookFailure& failure)
{
    out.size = 0;
    out.displacedLength = 0;
    out.count = 0;
    Relocator relocator(source, sourceAddress, destination, out, failure);
    // The first pass lays the code out; forms and sizes do not depend on where branches inside the range
    // go, so the second pass, which knows every copy's place, produces the same layout.
    return relocator.Decode(minBytes) && relocator.Emit() && relocator.Emit();
}
