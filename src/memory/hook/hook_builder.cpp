// Builds a hook's slot and the jump over its site; nothing of the game is touched here.
#include "memory/hook/hook_builder.hpp"

#include "memory/hook/callback_check.hpp"
#include "memory/hook/hook_map.hpp"
#include "memory/hook/site_check.hpp"
#include "memory/hook/unwind.hpp"

#include <windows.h>

#include <cstring>

namespace
{
constexpr std::size_t kNearJumpSize = 5; // jmp rel32
constexpr std::size_t kFarJumpSize = 14; // jmp qword [rip+0]; dq address
static_assert(kTrampolineOffset + RelocatedCode::kMaxBytes + kSlotUnwindSize <= kHookSlotSize,
              "stub, trampoline and unwind records fit a slot");

constexpr DWORD kExecutableReadable = PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kReadable = kExecutableReadable | PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY;

bool IsCommitted(const MEMORY_BASIC_INFORMATION& info, DWORD protections)
{
    return info.State == MEM_COMMIT && !(info.Protect & PAGE_GUARD) && (info.Protect & protections);
}

// Relocates the instructions the jump displaces into the trampoline and checks them against the site's
// function.
bool RelocateSite(HookRecord& record, std::size_t readable, HookFailure& failure)
{
    const std::uintptr_t site = record.Site();
    const std::size_t jumpSize = record.nearJump ? kNearJumpSize : kFarJumpSize;
    if (!RelocateInstructions(record.original, site, jumpSize, record.Trampoline(), record.code, failure))
    {
        if (failure.error == HookError::None) Fail(failure, HookError::CannotRelocate, site);
        return false;
    }
    if (record.code.displacedLength > readable)
        return Fail(failure, HookError::UnreadableTarget, site + readable);
    return CheckSiteInFunction(record.target, record.code.displacedLength, FindFunctionExtent(record.target),
                               failure);
}

// Writes the stub, its `ret` for after removal and the trampoline into the slot, registers their unwind
// data and names them in the hook map.
bool FillSlot(HookRecord& record, MidHookCallback callback, HookFailure& failure)
{
    const std::uintptr_t site = record.Site();
    // A callback whose code can change nothing beyond the record and MXCSR gets the light stub.
    CodeRange callbackCode;
    const ExtendedState& state =
        CallbackStaysInRecord(callback, &callbackCode) ? LightExtendedState() : HookExtendedState();
    std::uint8_t stub[kMaxStubSize];
    const std::size_t stubSize = EmitHookStub(stub, callback, record.Trampoline(), site, state);
    record.stubSize = stubSize;
    std::memcpy(record.slot, stub, stubSize);
    record.slot[kPassOnRetOffset] = 0xC3; // ret: what the stub calls once the hook is removed
    std::memcpy(record.slot + kTrampolineOffset, record.code.bytes, record.code.size);
    FlushInstructionCache(GetCurrentProcess(), record.slot, kHookSlotSize);
    if (!RegisterSlotUnwindData(record.slot, stubSize, HookStubFrame(state), record.Trampoline(), site,
                                record.code))
        return Fail(failure, HookError::NoMemory, site);
    MapHook({site, record.SlotBegin(), kHookSlotSize, stubSize, kTrampolineOffset, record.code.size,
             reinterpret_cast<std::uintptr_t>(callbackCode.begin),
             reinterpret_cast<std::uintptr_t>(callbackCode.end)});
    return true;
}

// The jump written over the hook site, padded with int3 to the end of the displaced instructions.
void BuildSitePatch(HookRecord& record)
{
    std::uint8_t* patch = record.patch;
    std::memset(patch, 0xCC, record.code.displacedLength);
    const std::uintptr_t stub = record.SlotBegin();
    if (record.nearJump)
    {
        const auto rel = static_cast<std::int32_t>(stub - (record.Site() + kNearJumpSize));
        patch[0] = 0xE9; // jmp rel32
        std::memcpy(patch + 1, &rel, 4);
        return;
    }
    const std::uint8_t jmpRip[] = {0xFF, 0x25, 0, 0, 0, 0}; // jmp qword [rip+0], the address follows
    std::memcpy(patch, jmpRip, sizeof(jmpRip));
    std::memcpy(patch + sizeof(jmpRip), &stub, 8);
}
} // namespace

std::size_t CopySiteBytes(const std::uint8_t* target, std::uint8_t* out)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(target, &info, sizeof(info)) || !IsCommitted(info, kExecutableReadable)) return 0;
    std::size_t readable = 0;
    for (;;)
    {
        const auto regionEnd = static_cast<const std::uint8_t*>(info.BaseAddress) + info.RegionSize;
        readable = static_cast<std::size_t>(regionEnd - target);
        if (readable >= kSiteCopySize || !VirtualQuery(regionEnd, &info, sizeof(info)) ||
            !IsCommitted(info, kReadable))
            break;
    }
    if (readable > kSiteCopySize) readable = kSiteCopySize;
    std::memset(out, 0xCC, kSiteCopySize);
    std::memcpy(out, target, readable);
    return readable;
}

bool BuildHook(HookRecord& record, MidHookCallback callback, std::size_t readable, HookFailure& failure)
{
    record.slot = AllocateHookSlot(record.Site());
    if (!record.slot) return Fail(failure, HookError::NoMemory, record.Site());
    record.nearJump = IsRel32Reachable(record.Site() + kNearJumpSize, record.SlotBegin());
    if (!RelocateSite(record, readable, failure) || !FillSlot(record, callback, failure))
    {
        ReleaseHookSlot(record);
        return false;
    }
    BuildSitePatch(record);
    return true;
}

void ReleaseHookSlot(HookRecord& record)
{
    UnmapHook(record.SlotBegin());
    UnregisterSlotUnwindData(record.slot);
    FreeHookSlot(record.slot);
}
