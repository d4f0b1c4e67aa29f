#pragma once
// Executable memory for hook stubs and trampolines, placed within reach of a 32-bit displacement from the
// hooked code whenever the address space allows it.
#include <cstddef>
#include <cstdint>

// Every hook takes one slot: its stub, then its trampoline.
inline constexpr std::size_t kHookSlotSize = 1024;
// Slots are carved from blocks of one allocation granule, shared between hooks.
inline constexpr std::size_t kHookBlockSize = 64 * 1024;

// A slot near `target`: in a shared block within 1 GiB of it, else in a new block at the nearest free
// granule below or above it (searched with VirtualQuery, at most 2 GiB away). When nothing near is free, a
// slot anywhere in the address space; null only when no memory can be had at all. Check the distance with
// IsRel32Reachable to choose the jump.
std::uint8_t* AllocateHookSlot(std::uintptr_t target);

// Gives the slot back; a block whose last slot goes is released to the system.
void FreeHookSlot(std::uint8_t* slot);

// Slots handed out and not yet given back (for tests and diagnostics).
std::size_t HookSlotsInUse();

// True when a rel32 displacement measured from `from` (the end of a jump) can reach `to`.
bool IsRel32Reachable(std::uintptr_t from, std::uintptr_t to);
