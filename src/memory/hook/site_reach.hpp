#pragma once
// The site check's rules about the code around a site and the rest of its image, whether or not a table
// knows the site's function.
#include "memory/hook/function_extent.hpp"
#include "memory/hook/hook_error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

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

// Refuses a site (what and where in the failure) inside which a branch of the code around it or one that
// SetImageBranches named lands, whose bytes that code reads as data or whose address it takes, or, when
// no table knows its function, whose displaced instructions run from padding into the code after it.
HookFailure CheckAroundSite(const std::uint8_t* site, std::size_t length, const FunctionExtent& function);
