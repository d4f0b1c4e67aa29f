#pragma once
// Unwind data for the kit's own code: exceptions and stack walks that pass through a hooked thread's stub or
// trampoline frame see the game's function at the hook site, as if the hook were not there.
#include "memory/hook/relocate.hpp"
#include "memory/hook/stub.hpp"

#include <cstddef>
#include <cstdint>

// Bytes at the end of every slot that hold the slot's unwind records.
inline constexpr std::size_t kSlotUnwindSize = 256;

// Describes the slot's stub (`stubSize` bytes at `slot`, emitted for `site`, its frame laid out as `frame`
// says) and, when the site's function has unwind data, every relocated instruction of the trampoline at
// `trampoline`, and registers that with the system. The records live in the slot's last kSlotUnwindSize
// bytes. Called before the site's jump is written; false when the system refused.
bool RegisterSlotUnwindData(std::uint8_t* slot, std::size_t stubSize, const StubFrame& frame,
                            std::uintptr_t trampoline, std::uintptr_t site, const RelocatedCode& code);

// The same for the stub EmitHookStub writes with the system's extended state (HookExtendedState).
bool RegisterSlotUnwindData(std::uint8_t* slot, std::size_t stubSize, std::uintptr_t trampoline,
                            std::uintptr_t site, const RelocatedCode& code);

// Takes the slot's records back from the system; before the slot is freed or reused.
void UnregisterSlotUnwindData(std::uint8_t* slot);
