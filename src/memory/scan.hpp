#pragma once
// The parts of FindPattern: the image's size, which parts of it can be read, and the search within them.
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

// Size of the image at `base` from its PE headers, or 0 when the headers cannot be read.
std::size_t ImageSize(const std::uint8_t* base);

// Whether every token matches at `at` (all n bytes must be readable).
bool TokensMatchAt(const std::uint8_t* at, const std::vector<PatternByte>& tokens);

// Lowest start s >= first whose whole match lies in readable memory of [first, end), or null.
const std::uint8_t* LowestMatchIn(const std::uint8_t* first, const std::uint8_t* end,
                                  const std::vector<PatternByte>& tokens);

// A fresh scan of the whole image: FindPattern without the start-up pass's results.
std::uint8_t* ScanImage(HMODULE module, const std::vector<PatternByte>& tokens);
