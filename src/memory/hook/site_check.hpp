#pragma once
// Whether the kit can hook an address, decided from the code alone: nothing is allocated or written. The
// installer runs the same checks, and a tool can run them on an image that is only mapped, not loaded.
#include "memory/hook/function_extent.hpp"
#include "memory/hook/hook_error.hpp"
#include "memory/hook/relocate.hpp"
#include "memory/hook/site_reach.hpp"

#include <cstddef>
#include <cstdint>

// Refuses a site whose `displacedLength` bytes run past the end of its entry or into the function's data
// (a switch table after the code), or inside which a relative branch of any fragment of the function lands
// (past the site's first byte, which stays a fine target), or an entry of one of its switch tables as
// compilers lay them out (32-bit offsets from a table whose address a rip-relative lea puts in a register
// that then indexes it, or image-relative addresses at a 32-bit displacement scaled by 4), or whose
// function cannot be read. Also, whether or not a table knows the function: a site inside which a branch
// of the code around it (decoded a short branch's reach either side) or one that SetImageBranches named
// lands; whose bytes a rip-relative operand of the function or of that code reads as data; inside which
// such an operand's address is taken (a lea: in MSVC's C++ code, where a catch block goes on) or a scope
// table of the function sends a thread; or whose displaced instructions run from int3 or nop padding into
// the code after it (an entry point of its own, reached through a pointer).
bool CheckSiteInFunction(const std::uint8_t* site, std::size_t displacedLength,
                         const FunctionExtent& function, HookFailure& failure);

// Decodes and relocates the whole instructions that a jump of `jumpSize` bytes at `site` would displace
// (relocated as if the trampoline lay at the site itself), and refuses the site when they run past the
// function's code or when a relative branch of the function lands inside the bytes the jump would
// overwrite. `readable` bytes from `site` may be read; `code` receives the relocation. False with the
// reason and the offending address in `failure`. Jumps through tables laid out otherwise, computed jumps
// and far branches from other functions that no pass named cannot be seen: a site that they reach inside
// is not refused.
bool CheckHookSite(const std::uint8_t* site, std::size_t readable, const FunctionExtent& function,
                   std::size_t jumpSize, RelocatedCode& code, HookFailure& failure);
