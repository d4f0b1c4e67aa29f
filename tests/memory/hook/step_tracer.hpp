#pragma once
// Runs a function one instruction at a time (the trap flag and a vectored handler on the calling thread)
// and keeps a shadow stack of its own, as a processor with hardware-enforced stack protection does: every
// call pushes its return address, every ret must go back to the address on top.
#include <cstdint>

struct TraceResult
{
    std::uint64_t value = 0;          // what the function returned
    bool cameOut = false;             // it returned within the step limit
    long steps = 0;                   // instructions run
    long mismatchedRets = 0;          // rets to an address other than the one on top of the shadow stack
    std::uintptr_t firstMismatch = 0; // where the first of them stood
    long stepsInWatch = 0;            // instructions run inside the watched range
};

// Traces `run` on this thread, giving up after `stepLimit` instructions outside system DLLs (the thread then
// returns from the trace at once). Instructions in [watchBegin, watchEnd) are counted apart.
TraceResult TraceRun(std::uint64_t (*run)(), long stepLimit = 200000, std::uintptr_t watchBegin = 0,
                     std::uintptr_t watchEnd = 0);

extern "C" std::uint64_t push_ret_function();
