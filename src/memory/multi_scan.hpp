#pragma once
// One pass over the readable memory of a module image for many patterns at once: each pattern's lowest
// match and its number of matches, as many FindPattern scans (and counts) would give them.
#include "memory/pattern.hpp"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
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

// A pass's work in parts that threads take in turn, each part once.
struct SharedParts
{
    virtual ~SharedParts() = default;
    virtual void Take(std::size_t part) = 0;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
};

// Runs every part of `job` on the calling thread and up to `threads` - 1 helpers (EndScanHelpers waits
// for them), and returns once all are done. The calling thread never waits for a helper that has not
// started: one that the loader holds back starts late, finds no part left and ends. `alongside`, when
// given, runs on the calling thread once the helpers have started, before it takes its share.
void RunParts(const std::shared_ptr<SharedParts>& job, unsigned threads, void (*alongside)() = nullptr);

// The threads a pass started may still be ending (one the loader held back starts late, finds nothing
// left and ends): waits until every one has ended. Once the caller's work is done, nothing of it runs on.
void EndScanHelpers();
