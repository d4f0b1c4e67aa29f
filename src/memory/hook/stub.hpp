#pragma once
// The machine code a hooked thread runs: save its registers into a HookContext on its own stack, call the
// callback, load the registers back and continue at the context's resumeAddress.
#include "memory/hook/context.hpp"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMaxStubSize = 512;

// Writes the stub into `out` (at least kMaxStubSize bytes) and returns its size, code and data. The stub
// addresses only itself and the thread's stack, so it runs wherever it is copied. Every pass starts with
// resumeAddress = `resume` (the trampoline); `site` is the hooked address, where an unwind of the stub's
// frame puts the thread back. While a thread runs the callback, the stub's return address is
// on that thread's stack: that is how the installer tells that a removed hook's stub may still be in use.
std::size_t EmitHookStub(std::uint8_t* out, MidHookCallback callback, std::uintptr_t resume,
                         std::uintptr_t site);
