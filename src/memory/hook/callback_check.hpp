#pragma once
// Whether a callback's own code can change nothing of the processor's state beyond what the HookContext
// holds (the general registers, rflags, xmm0-15) and MXCSR. Such a callback gets the light stub, which
// keeps only those; any other gets the stub that keeps the whole extended state.
#include "memory/hook/context.hpp"
#include "memory/hook/function_table.hpp"

// True when every instruction of the callback's function is integer or legacy SSE code that calls
// nothing, jumps nowhere outside the function (no indirect jump either) and does not enter the system.
// The function is the one the image's function table gives (its whole range is read); a function without
// an entry (a leaf) is read from its first byte along its code until no branch leads further, within
// readable memory. False whenever the code cannot be read to its end or decoded. `extent`, if given, gets
// the callback's code as read: its function table entry, or for a leaf the bytes decoded from its start.
bool CallbackStaysInRecord(MidHookCallback callback, CodeRange* extent = nullptr);
