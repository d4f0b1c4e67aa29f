// Moves held threads into a hook's trampoline as its jump goes in, and out of it as the jump comes out.
#include "memory/hook/trampoline_moves.hpp"

#include "memory/hook/threads.hpp"

namespace
{
int FindOffset(const std::uint8_t* offsets, std::size_t count, std::uintptr_t offset)
{
    for (std::size_t k = 0; k < count; ++k)
        if (offsets[k] == offset) return static_cast<int>(k);
    return -1;
}
} // namespace

// The first pass only checks, so that a thread between instruction starts leaves every thread where it was.
bool MoveThreadsIntoTrampoline(ThreadFreeze& freeze, const HookRecord& record, std::uintptr_t& stuck)
{
    const std::uintptr_t site = record.Site();
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < freeze.Count(); ++i)
        {
            const std::uintptr_t rip = freeze.InstructionPointer(i);
            if (rip <= site || rip >= record.SiteEnd()) continue;
            const int k = FindOffset(record.code.originalOffset, record.code.count, rip - site);
            if (k < 0)
            {
                stuck = rip;
                return false;
            }
            if (pass == 1 &&
                !freeze.MoveInstructionPointer(i, record.Trampoline() + record.code.relocatedOffset[k]))
            {
                stuck = rip;
                return false;
            }
        }
    return true;
}

void MoveThreadsOutOfTrampoline(ThreadFreeze& freeze, const HookRecord& record)
{
    const std::uintptr_t trampoline = record.Trampoline();
    for (std::size_t i = 0; i < freeze.Count(); ++i)
    {
        const std::uintptr_t rip = freeze.InstructionPointer(i);
        if (rip < trampoline || rip >= trampoline + record.code.size) continue;
        const int k = FindOffset(record.code.relocatedOffset, record.code.count, rip - trampoline);
        if (k >= 0) freeze.MoveInstructionPointer(i, record.Site() + record.code.originalOffset[k]);
    }
}
