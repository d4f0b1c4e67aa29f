#pragma once
// One transaction: the jumps of prepared hooks go into the game's code within one freeze of its threads.
// Threads standing in the bytes a jump overwrites are moved into its trampoline; a tied pair goes in whole
// or not at all; a hook whose way is crossed by a removed hook that a thread is still in waits a little for
// it to leave. A single install is a one-record transaction.
#include "memory/hook/hook_record.hpp"

#include <cstddef>

// Under the kit's lock. Each record ends Placed, or Failed with its reason in `failures` (one per record;
// left empty for the first of a pair that went in and came out again because of its partner).
void CommitHooks(HookRecord* const* records, std::size_t count, HookFailure* failures,
                 const void* callerFrame);
