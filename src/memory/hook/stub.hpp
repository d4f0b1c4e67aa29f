#pragma once
// The machine code a hooked thread runs: save its registers into a HookContext on its own stack, call the
// callback, load the registers back and continue at the context's resumeAddress.
#include "memory/hook/context.hpp"

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMaxStubSize = 512;

struct HookStub
{
    std::size_t size = 0;           // bytes written, code and data
    std::size_t inFlightOffset = 0; // 64-bit count of threads between saving and loading their registers
};

// Writes the stub into `out` (at least kMaxStubSize bytes) for it to run at `runAddress`. Every pass starts
// with resumeAddress = `resume` (the trampoline).
HookStub EmitHookStub(std::uint8_t* out, std::uintptr_t runAddress, MidHookCallback callback,
                      std::uintptr_t resume);

// How many threads are inside the stub's save/callback/load sequence at this moment. A slot whose count is
// zero and in which no thread's instruction pointer lies can be reused.
std::uint64_t ThreadsInsideStub(const std::uint8_t* stubAtRunAddress, const HookStub& stub);
