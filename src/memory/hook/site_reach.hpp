#pragma once
// The site check's rules about the code around a site and the rest of its image, whether or not a table
// knows the site's function.
#include "memory/hook/site_check.hpp"

#include <cstddef>
#include <cstdint>

// Refuses a site (what and where in the failure) inside which a branch of the code around it or one that
// SetImageBranches named lands, whose bytes that code reads as data or whose address it takes, or, when
// no table knows its function, whose displaced instructions run from padding into the code after it.
HookFailure CheckAroundSite(const std::uint8_t* site, std::size_t length, const FunctionExtent& function);
