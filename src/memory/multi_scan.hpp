#pragma once
// One pass over the readable memory of a module image for many patterns at once: each pattern's lowest
// match and its number of matches, as many FindPattern scans (and counts) would give them.
#include "memory/pattern.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct PatternMatches
{
    const std::uint8_t* lowest = nullptr; // null when the pattern does not occur
    std::size_t count = 0;                // every start at which it matches, overlapping ones too
};

enum class ScanPath : std::uint8_t
{
    Best,   // the filter where the processor has AVX2, else the SSE2 scans
    Filter, // AVX2: candidates for all patterns from one read, then the exact compare
    Sse2,   // one SSE2 scan per pattern over each readable stretch
};

// Whether this processor and system can run the AVX2 filter.
bool HasAvx2();

// The patterns' matches in the image at `module`, in the order of `patterns`. Pages that cannot be read
// are skipped as FindPattern skips them; nothing past the image's end is read. `threads` > 1 lets that
// many threads share the image (the calling one among them); the results do not depend on it. `alongside`,
// when given, runs on the calling thread once the others have started and before it takes its share: work
// that needs the system while the scan does not.
std::vector<PatternMatches> ScanPatterns(HMODULE module, std::span<const std::vector<PatternByte>> patterns,
                                         unsigned threads = 1, ScanPath path = ScanPath::Best,
                                         void (*alongside)() = nullptr);

// The threads a pass started may still be ending (one the loader held back starts late, finds nothing
// left and ends): waits until every one has ended. Once the caller's work is done, nothing of it runs on.
void EndScanHelpers();
