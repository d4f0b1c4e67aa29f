#pragma once
// Whether a callback's own code can change nothing of the processor's state beyond what the HookContext
// holds (the general registers, rflags, xmm0-15) and MXCSR. Such a callback gets the light stub, which
// keeps only those; any other gets the stub that keeps the whole extended state.
#include "memory/hook/context.hpp"
#include "memory/hook/function_extent.hpp"

#include <cstdint>

// True when every instruction of the callback's function is integer, legacy SSE or BMI code that calls
// nothing, jumps nowhere outside the function (no indirect jump either), does not return to a word it put
// on the stack itself, and is plain user code (nothing that enters the system, leaves through retf or
// iret, or changes segments, the fs/gs base or the shadow stack). The function is the one the image's
// function table gives, with every fragment of it; each fragment is read whole, and code may run on past
// a fragment's end only into the fragment that begins right there. A function without an entry (a leaf)
// is read from its first byte along its code until no branch leads further, within readable memory.
// False whenever the code cannot be read to its end or decoded. `extent`, if given, gets the callback's code
// as read: its function table entry, or for a leaf the bytes decoded from its start.
bool CallbackStaysInRecord(MidHookCallback callback, CodeRange* extent = nullptr);

// The same for the code at `begin` in `function` (FindFunctionExtent of it, or an extent from an image's
// own table), the leaf rule when the extent is empty.
bool CodeStaysInRecord(const std::uint8_t* begin, const FunctionExtent& function,
                       CodeRange* extent = nullptr);
