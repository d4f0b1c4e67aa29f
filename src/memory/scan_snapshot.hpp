#pragma once
// The start-up pass as a snapshot that FindPattern answers from. The fixes write into the image between
// their scans (patches, hook jumps), so every answer is checked against the writes noted since the pass:
// it is what a fresh scan at that moment would give, as long as every write into the image is noted.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

// Scans the image at `module` once for all `patterns` and keeps their matches for FindPattern. Replaces
// any earlier snapshot. `alongside` runs while the scan's helper threads work (see ScanPatterns).
void TakeScanSnapshot(HMODULE module, std::span<const char* const> patterns, unsigned threads = 1,
                      void (*alongside)() = nullptr);

// Forgets the snapshot: every FindPattern scans afresh again.
void DropScanSnapshot();

// Tells the snapshot that `size` bytes at `at` were (or are about to be) changed. Cheap; a noted range
// that holds no change costs only a few compares at the next answer.
void NoteImageWrite(const void* at, std::size_t size);

struct SnapshotAnswer
{
    bool known = false;            // the snapshot holds the pattern for this module
    std::uint8_t* match = nullptr; // then: its lowest match now, or null
};

// FindPattern's answer from the snapshot, or {false} when the snapshot does not hold the pattern text.
SnapshotAnswer AnswerFromSnapshot(HMODULE module, const char* pattern);

// How many matches the pass found for a pattern it holds (0 when it holds none or the pattern is not held).
std::size_t SnapshotMatchCount(HMODULE module, const char* pattern);
