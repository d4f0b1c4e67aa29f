#pragma once
// Whether the kit can hook an address, decided from the code alone: nothing is allocated or written. The
// installer runs the same checks, and a tool can run them on an image that is only mapped, not loaded.
#include "memory/hook/function_table.hpp"
#include "memory/hook/mid_hook.hpp"
#include "memory/hook/relocate.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// The function that holds a hook site, from the image's function table. Empty when no table knows the site
// (a leaf function, or code without unwind data): then only the site's own bytes are checked.
struct FunctionExtent
{
    // The table entry that holds the site.
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
    // The image that holds it, where its switch tables are looked for; null when not known.
    const std::uint8_t* imageBase = nullptr;
    const std::uint8_t* imageEnd = nullptr;
    // Every entry of the function, the site's own among them, in address order; empty means that one alone.
    std::vector<CodeRange> fragments;
    bool Known() const { return begin < end; }
};

// The function of the loaded image that holds `site`, as RtlLookupFunctionEntry finds its entry, with every
// fragment of it that the image's function table holds.
FunctionExtent FindFunctionExtent(const void* site);

// The same from an image's own table, read by `chains` (FindFunctionChains of that table).
FunctionExtent FindFunctionExtentInTable(const ImageFunctionTable& table, const FunctionChains& chains,
                                         const std::uint8_t* site);

// Refuses a site whose `displacedLength` bytes run past the end of its entry or into the function's data
// (a switch table after the code), or inside which a relative branch of any fragment of the function lands
// (past the site's first byte, which stays a fine target), or an entry of one of its switch tables as
// compilers lay them out (32-bit offsets from the table, which a rip-relative lea addresses, or
// image-relative addresses at a 32-bit displacement scaled by 4), or whose function cannot be read. A
// function that no table knows passes.
bool CheckSiteInFunction(const std::uint8_t* site, std::size_t displacedLength,
                         const FunctionExtent& function, HookFailure& failure);

// Decodes and relocates the whole instructions that a jump of `jumpSize` bytes at `site` would displace
// (relocated as if the trampoline lay at the site itself), and refuses the site when they run past the
// function's code or when a relative branch of the function lands inside the bytes the jump would
// overwrite. `readable` bytes from `site` may be read; `code` receives the relocation. False with the
// reason and the offending address in `failure`. Jumps through tables laid out otherwise, computed jumps
// and branches from other functions cannot be seen: a site that they reach inside is not refused.
bool CheckHookSite(const std::uint8_t* site, std::size_t readable, const FunctionExtent& function,
                   std::size_t jumpSize, RelocatedCode& code, HookFailure& failure);
