#pragma once
// The function that holds an address, as the image's function table tells it: the entry that holds it,
// every fragment of the function, its scope tables' targets, and where the code around it can be decoded
// from.
#include "memory/hook/function_table.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// A rel8 branch of up to 3 bytes (with a prefix) lands from 128 bytes before its end to 127 past it.
inline constexpr std::ptrdiff_t kShortReach = 131;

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

// The function of the loaded image that holds `site`, as RtlLookupFunctionEntry finds its entry, with every
// fragment of it that the image's function table holds.
FunctionExtent FindFunctionExtent(const void* site);

// The same from an image's own table, read by `chains` (FindFunctionChains of that table).
FunctionExtent FindFunctionExtentInTable(const ImageFunctionTable& table, const FunctionChains& chains,
                                         const std::uint8_t* site);
