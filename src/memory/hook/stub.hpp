#pragma once
// The machine code a hooked thread runs: save its registers into a HookContext on its own stack, call the
// callback, load the registers back and continue at the context's resumeAddress.
#include "memory/hook/context.hpp"

#include <cstddef>
#include <cstdint>

// A stub is at most this long: the 512th byte of the room before the trampoline is the installer's.
inline constexpr std::size_t kMaxStubSize = 511;

// The stub's last 16 bytes are data: the callback's address, then the site's. A removed hook whose site
// another plugin's hook now covers stays in place with its callback's address swapped for a plain `ret`.
inline constexpr std::size_t kStubCallbackFromEnd = 16;

// How the stub keeps the processor's extended state (x87, MXCSR, the vector and opmask registers): one
// save instruction before the callback, its restore after.
enum class ExtendedStateForm : std::uint8_t
{
    Fxsave, // the system has not enabled XSAVE: x87, MXCSR and xmm0-15, 512 bytes
    Xsave,  // the standard XSAVE layout
    Xsavec, // the compacted layout, which skips components in their initial state
    // MXCSR alone, for a callback whose code can change nothing else beyond the HookContext (the light
    // stub; see CallbackStaysInRecord): xmm0-15 come back from the record as in every form.
    Mxcsr,
};

struct ExtendedState
{
    ExtendedStateForm form = ExtendedStateForm::Fxsave;
    std::uint64_t mask = 0;  // the components saved: those XCR0 enables, tile data excepted
    std::uint32_t size = 0;  // bytes of the save area in this form
    std::uint32_t pages = 0; // stack pages below the hook point the stub touches, top down
};

// What this processor and system need, read once from CPUID and XCR0. XSAVEC when the processor has it.
const ExtendedState& HookExtendedState();

// The light stub's: MXCSR only.
const ExtendedState& LightExtendedState();

// The same state described for `form` (Xsave or Xsavec with the system's mask, or Fxsave); the form
// must be one the processor has.
ExtendedState DescribeExtendedState(ExtendedStateForm form);

// Where the stub's frame lies while the callback runs, in bytes above rsp at the callback's return point:
// the HookContext (the game's registers) and a machine frame (the site as the rip the thread had, cs,
// rflags, the thread's rsp at the hook point, ss). The frame is fixed, so its unwind data needs no frame
// register; it describes the frame from the return point on.
struct StubFrame
{
    std::uint32_t context;
    std::uint32_t machineFrame;
};

// The frame of the stub EmitHookStub writes for `state`.
StubFrame HookStubFrame(const ExtendedState& state);

// Writes the stub into `out` (at least kMaxStubSize bytes) and returns its size, code and data. The stub
// addresses only itself, the thread's stack (never below rsp) and, when a callback moves resumeAddress, a
// TLS slot in the thread's TEB, so it runs wherever it is copied. It leaves by jumps only: its one call (to
// the callback) returns to it, as a shadow stack needs. Every pass starts with
// resumeAddress = `resume` (the trampoline); `site` is the hooked address, where an unwind of the stub's
// frame puts the thread back. While a thread runs the callback, the stub's return address is
// on that thread's stack: that is how the installer tells that a removed hook's stub may still be in use.
std::size_t EmitHookStub(std::uint8_t* out, MidHookCallback callback, std::uintptr_t resume,
                         std::uintptr_t site);

// The same with a chosen way of keeping the extended state (for tests and the benchmark).
std::size_t EmitHookStub(std::uint8_t* out, MidHookCallback callback, std::uintptr_t resume,
                         std::uintptr_t site, const ExtendedState& state);

// For a hook that from now on only passes threads on (a removed hook whose site another plugin's hook
// covers): the stub's first instruction becomes a jump to `resume` (the trampoline), so that a thread goes
// there at once with its registers untouched, saving and calling nothing. A thread held anywhere else in
// the stub goes on as before: the jump is exactly as long as the instruction it replaces, written with one
// aligned store. False (nothing written) when the stub does not start as EmitHookStub writes it or is not
// 8-aligned.
bool LeadStubStraightOn(std::uint8_t* stub, std::uintptr_t resume);
