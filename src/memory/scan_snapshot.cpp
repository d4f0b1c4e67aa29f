#include "memory/scan_snapshot.hpp"

#include "memory/multi_scan.hpp"
#include "memory/pattern.hpp"
#include "memory/scan.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
struct NotedWrite
{
    const std::uint8_t* first;
    const std::uint8_t* last; // one past the last byte
};

struct HeldPattern
{
    std::string text;
    std::vector<PatternByte> tokens;
    const std::uint8_t* lowest; // the lowest match once the first `writesSeen` writes were made
    std::size_t writesSeen;
    std::size_t count; // matches at the pass
};

// More writes than this and the snapshot stops answering: the plugin makes a few dozen.
constexpr std::size_t kMaxNotedWrites = 1024;

struct Snapshot
{
    const std::uint8_t* base = nullptr;
    const std::uint8_t* end = nullptr;
    std::vector<HeldPattern> patterns;
    std::vector<NotedWrite> writes;
    bool overflowed = false;
};

Snapshot snapshot; // only the start-up worker scans and writes: no lock

HeldPattern* Held(HMODULE module, const char* pattern)
{
    if (reinterpret_cast<const std::uint8_t*>(module) != snapshot.base || !snapshot.base ||
        snapshot.overflowed)
        return nullptr;
    for (HeldPattern& held : snapshot.patterns)
        if (held.text == pattern) return &held;
    return nullptr;
}

// The lowest start below `limit` (or anywhere when null) whose match overlaps `write` and matches now.
const std::uint8_t* LowestNewMatch(const HeldPattern& held, const NotedWrite& write,
                                   const std::uint8_t* limit)
{
    const std::size_t n = held.tokens.size();
    const std::uint8_t* first = write.first - std::min<std::size_t>(n - 1, write.first - snapshot.base);
    const std::uint8_t* lastByte = std::min(write.last + (n - 1), snapshot.end);
    if (limit) lastByte = std::min(lastByte, limit + (n - 1)); // starts below the limit only
    if (first >= lastByte) return nullptr;
    const std::uint8_t* hit = LowestMatchIn(first, lastByte, held.tokens);
    return hit && (!limit || hit < limit) ? hit : nullptr;
}

bool StillMatches(const HeldPattern& held)
{
    const std::uint8_t* at = held.lowest;
    const ReadableRun run = NextReadableRun(at, at + held.tokens.size());
    return run.first == at && run.last == at + held.tokens.size() && TokensMatchAt(at, held.tokens);
}

// A write that touches the stored match's own bytes.
bool Overlaps(const NotedWrite& write, const HeldPattern& held)
{
    return write.first < held.lowest + held.tokens.size() && held.lowest < write.last;
}

// Brings `held.lowest` up to date with the writes noted since it was last checked.
void Refresh(HeldPattern& held, HMODULE module)
{
    const std::size_t n = held.tokens.size();
    for (; held.writesSeen < snapshot.writes.size(); ++held.writesSeen)
    {
        if (n == 0) continue; // the empty pattern matches at the base whatever is written
        const NotedWrite& write = snapshot.writes[held.writesSeen];
        if (held.lowest && Overlaps(write, held) && !StillMatches(held))
        {
            // Only a scan of the whole image can say where the next match is now.
            held.lowest = ScanImage(module, held.tokens);
            held.writesSeen = snapshot.writes.size();
            return;
        }
        if (const std::uint8_t* lower = LowestNewMatch(held, write, held.lowest)) held.lowest = lower;
    }
}
} // namespace

void TakeScanSnapshot(HMODULE module, std::span<const char* const> patterns, unsigned threads,
                      void (*alongside)())
{
    DropScanSnapshot();
    std::vector<std::vector<PatternByte>> parsed;
    parsed.reserve(patterns.size());
    for (const char* text : patterns)
        parsed.push_back(ParsePattern(text));
    const std::vector<PatternMatches> found =
        ScanPatterns(module, parsed, threads, ScanPath::Best, alongside);
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    snapshot.base = base;
    snapshot.end = base + ImageSize(base);
    snapshot.writes.reserve(kMaxNotedWrites);
    for (std::size_t i = 0; i < patterns.size(); ++i)
        snapshot.patterns.push_back({patterns[i], std::move(parsed[i]), found[i].lowest, 0, found[i].count});
}

void DropScanSnapshot()
{
    snapshot = Snapshot{};
}

void NoteImageWrite(const void* at, std::size_t size)
{
    if (!snapshot.base || size == 0) return;
    const auto* first = static_cast<const std::uint8_t*>(at);
    const std::uint8_t* last = first + size;
    if (last <= snapshot.base || first >= snapshot.end) return; // outside the image: no match can change
    if (snapshot.writes.size() == kMaxNotedWrites)
    {
        snapshot.overflowed = true;
        return;
    }
    snapshot.writes.push_back({std::max(first, snapshot.base), std::min(last, snapshot.end)});
}

SnapshotAnswer AnswerFromSnapshot(HMODULE module, const char* pattern)
{
    HeldPattern* held = Held(module, pattern);
    if (!held) return {};
    Refresh(*held, module);
    return {true, const_cast<std::uint8_t*>(held->lowest)};
}

std::size_t SnapshotMatchCount(HMODULE module, const char* pattern)
{
    const HeldPattern* held = Held(module, pattern);
    return held ? held->count : 0;
}
