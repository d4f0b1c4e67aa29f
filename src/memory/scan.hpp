#pragma once
// The two halves of FindPattern: which parts of an image can be read, and the search within one of them.
#include "memory/pattern.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

// A stretch of committed, readable memory: [first, last).
struct ReadableRun
{
    const std::uint8_t* first;
    const std::uint8_t* last;
};

// The lowest readable stretch of [from, end), as long as the regions allow; {end, end} when there is none.
// Guard pages, no-access pages and uncommitted memory end a stretch.
ReadableRun NextReadableRun(const std::uint8_t* from, const std::uint8_t* end);

// Lowest start in [first, first + length) at which every token matches, with the whole match inside the
// range, or null. Reads nothing outside the range.
const std::uint8_t* SearchRange(const std::uint8_t* first, std::size_t length,
                                const std::vector<PatternByte>& tokens);
