#include "memory/hook/unwind.hpp"

bool RegisterSlotUnwindData(std::uint8_t*, std::size_t, std::uintptr_t, std::uintptr_t, const RelocatedCode&)
{
    return true;
}

void UnregisterSlotUnwindData(std::uint8_t*) {}
