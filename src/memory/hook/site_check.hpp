#pragma once
// Whether the kit can hook an address, decided from the code alone: nothing is allocated or written. The
// installer runs the same checks, and a tool can run them on an image that is only mapped, not loaded.
#include "memory/hook/function_table.hpp"
#include "memory/hook/hook_error.hpp"
#include "memory/hook/relocate.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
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
    // Where an __except block or a filter or __finally handler of the function's scope tables begins.
    std::vector<const std::uint8_t*> scopeTargets;
    // Where decoding the site's neighbourhood starts in step with the instructions: the start of the table
    // entry that holds the code a short branch's reach before the site, or else the end of the entry
    // before that code (padding and code without unwind data follow it), when near; null when neither.
    // Set whether or not an entry holds the site itself.
    const std::uint8_t* nearbyFrom = nullptr;
    // The image's table and its index, where the functions around the site are looked up (their code ends
    // where their switch tables begin); chains is null when they are not known.
    ImageFunctionTable table;
    const FunctionChains* chains = nullptr;
    bool Known() const { return begin < end; }
};

// A direct branch (rel32 jmp, jcc or call) at `from` to `to`, found by a pass over an image.
struct ImageBranch
{
    const std::uint8_t* from;
    const std::uint8_t* to;
};

// Hands the site check the direct branches that a pass over an image found into the bytes of sites about
// to be hooked (the plugin's start-up pass over the game's image finds them): a later check refuses a
// site into whose overwritten bytes, past its first, one of them lands. Replaces what an earlier call
// gave; an empty span forgets them. A candidate found in bytes that are not really an instruction costs
// at most a refusal.
void SetImageBranches(std::span<const ImageBranch> branches);

// The function of the loaded image that holds `site`, as RtlLookupFunctionEntry finds its entry, with every
// fragment of it that the image's function table holds.
FunctionExtent FindFunctionExtent(const void* site);

// The same from an image's own table, read by `chains` (FindFunctionChains of that table).
FunctionExtent FindFunctionExtentInTable(const ImageFunctionTable& table, const FunctionChains& chains,
                                         const std::uint8_t* site);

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
