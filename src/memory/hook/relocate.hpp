#pragma once
// Moves the instructions that a hook's jump overwrites to a trampoline where they run unchanged in effect.
#include "memory/hook/hook_error.hpp"

#include <cstddef>
#include <cstdint>

struct RelocatedCode
{
    static constexpr std::size_t kMaxBytes = 256;
    static constexpr std::size_t kMaxInstructions = 16;
    static constexpr std::size_t kMaxExits = kMaxInstructions + 1;

    std::uint8_t bytes[kMaxBytes];
    std::size_t size = 0; // bytes used in `bytes`, the jump back included
    // Where the code after the displaced instructions starts: the return point of a final call (a nop,
    // then the jump back), or the jump back.
    std::size_t returnPoint = 0;
    std::size_t displacedLength = 0; // whole instructions taken from the source, >= the bytes asked for
    std::size_t count = 0;           // displaced instructions
    std::uint8_t originalOffset[kMaxInstructions];  // start of each displaced instruction in the source
    std::uint8_t relocatedOffset[kMaxInstructions]; // start of its replacement in `bytes`
    // The game addresses at which a thread leaves the trampoline: the jump back and the targets of relocated
    // relative branches outside the displaced range (a final call's callee among them).
    // Indirect jumps are not known.
    std::uintptr_t exits[kMaxExits];
    std::size_t exitCount = 0;
};

// Copies whole instructions from `source` (whose bytes run at `sourceAddress`) until at least `minBytes`
// are covered, rewritten to run at `destination`, then a jump back to sourceAddress + displacedLength.
// A call may only be the last displaced instruction (a thread already inside its callee when the jump goes
// in returns right after it): its copy is a real call, so the callee returns into the trampoline, which
// goes on with the jump back; the callee's ret meets the address its call pushed, as a shadow stack needs.
// Fails (with the offending instruction's address) on undecodable code or anything that cannot run there.
// Reads at most minBytes + 14 bytes of `source` (the last instruction may be 15 bytes long).
// A thread stopped at source offset originalOffset[i] continues at relocatedOffset[i] of the copy.
bool RelocateInstructions(const std::uint8_t* source, std::uintptr_t sourceAddress, std::size_t minBytes,
                          std::uintptr_t destination, RelocatedCode& out, HookFailure& failure);
