#include "memory/scan_branches.hpp"

#include "memory/multi_scan.hpp"
#include "memory/scan.hpp"

#include <windows.h>

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace
{
constexpr std::size_t kChunk = std::size_t{1} << 20; // what one thread takes at a time
constexpr std::size_t kBlock = 16;
constexpr std::size_t kLongestBranch = 6;          // 0F 8x rel32
constexpr std::size_t kLeaAfterRex = 6;            // 8D, ModRM, disp32
constexpr std::uint32_t kCodeSection = 0x20000000; // IMAGE_SCN_MEM_EXECUTE
constexpr std::size_t kSectionHeaderSize = 40;

// The targets as offsets from the lowest one, so that most candidates cost one compare.
struct Targets
{
    const std::uint8_t* lowest = nullptr;
    std::uintptr_t span = 0; // from the lowest target's first byte to the highest one's end
    std::vector<CodeRange> ranges;
};

Targets Prepare(std::span<const CodeRange> ranges)
{
    Targets targets;
    targets.ranges.assign(ranges.begin(), ranges.end());
    if (targets.ranges.empty()) return targets;
    targets.lowest = targets.ranges[0].begin;
    const std::uint8_t* highest = targets.ranges[0].end;
    for (const CodeRange& range : targets.ranges)
        targets.lowest = std::min(targets.lowest, range.begin), highest = std::max(highest, range.end);
    targets.span = static_cast<std::uintptr_t>(highest - targets.lowest);
    return targets;
}

// Whether a branch of `length` bytes at `at`, whose rel32 is its last four, lands in one of the targets.
bool LandsIn(const Targets& targets, const std::uint8_t* at, std::size_t length, const std::uint8_t*& to)
{
    std::int32_t rel;
    std::memcpy(&rel, at + length - 4, sizeof(rel));
    const std::uintptr_t target =
        reinterpret_cast<std::uintptr_t>(at) + length + static_cast<std::uintptr_t>(std::intptr_t{rel});
    if (target - reinterpret_cast<std::uintptr_t>(targets.lowest) >= targets.span) return false;
    to = reinterpret_cast<const std::uint8_t*>(target);
    for (const CodeRange& range : targets.ranges)
        if (to >= range.begin && to < range.end) return true;
    return false;
}

// A branch that starts at `at`, in a readable stretch [begin, end).
void CheckAt(const Targets& targets, const std::uint8_t* at, const std::uint8_t* begin,
             const std::uint8_t* end, std::vector<ImageBranch>& found)
{
    const std::uint8_t* to = nullptr;
    const std::size_t room = static_cast<std::size_t>(end - at);
    if ((at[0] & 0xFE) == 0xE8 && room >= 5 && LandsIn(targets, at, 5, to)) found.push_back({at, to});
    if (at[0] == 0x0F && room >= kLongestBranch && (at[1] & 0xF0) == 0x80 && LandsIn(targets, at, 6, to))
        found.push_back({at, to});
    // lea r64, [rip + disp32] behind its REX.W prefix (48 or 4C): in MSVC's C++ code, a catch block's
    // funclet takes the address where the function goes on so, far from the function itself.
    if (at[0] == 0x8D && room >= kLeaAfterRex && (at[1] & 0xC7) == 0x05 && at > begin &&
        (at[-1] & 0xFB) == 0x48 && LandsIn(targets, at, kLeaAfterRex, to))
        found.push_back({at - 1, to});
}

// One part: positions [first, last) of the readable stretch [runFirst, runLast). Sixteen positions at a
// time, E8 and E9 bytes and 0F followed by 80-8F, then each of those whole.
void ScanPart(const Targets& targets, const std::uint8_t* runFirst, const std::uint8_t* first,
              const std::uint8_t* last, const std::uint8_t* runLast, std::vector<ImageBranch>& found)
{
    const __m128i e8 = _mm_set1_epi8(static_cast<char>(0xE8)), fe = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i f0 = _mm_set1_epi8(static_cast<char>(0xF0)), x80 = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i x0f = _mm_set1_epi8(0x0F), x8d = _mm_set1_epi8(static_cast<char>(0x8D));
    const std::uint8_t* at = first;
    // A block reads 17 bytes from its first position; a candidate's own bytes are checked against runLast.
    for (; at + kBlock <= last && runLast - at > static_cast<std::ptrdiff_t>(kBlock); at += kBlock)
    {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        const __m128i call = _mm_cmpeq_epi8(_mm_and_si128(bytes, fe), e8);
        const __m128i jcc =
            _mm_and_si128(_mm_cmpeq_epi8(bytes, x0f), _mm_cmpeq_epi8(_mm_and_si128(next, f0), x80));
        const __m128i lea = _mm_cmpeq_epi8(bytes, x8d);
        const __m128i any = _mm_or_si128(_mm_or_si128(call, jcc), lea);
        for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(any)); bits != 0; bits &= bits - 1)
            CheckAt(targets, at + std::countr_zero(bits), runFirst, runLast, found);
    }
    for (; at < last; ++at)
        CheckAt(targets, at, runFirst, runLast, found);
}

struct Part
{
    const std::uint8_t* runFirst;
    const std::uint8_t* first;
    const std::uint8_t* last;
    const std::uint8_t* runLast;
};

struct Job : SharedParts
{
    Targets targets;
    std::vector<Part> parts;
    std::vector<std::vector<ImageBranch>> found; // per part

    void Take(std::size_t index) override
    {
        const Part& part = parts[index];
        ScanPart(targets, part.runFirst, part.first, part.last, part.runLast, found[index]);
    }
};

std::vector<Part> SplitIntoParts(const std::uint8_t* image)
{
    std::vector<Part> parts;
    for (const CodeRange& section : ExecutableSections(image))
        for (ReadableRun run = NextReadableRun(section.begin, section.end); run.first != section.end;
             run = NextReadableRun(run.last, section.end))
            for (const std::uint8_t* at = run.first; at < run.last;)
            {
                const std::uint8_t* end =
                    static_cast<std::size_t>(run.last - at) > kChunk ? at + kChunk : run.last;
                parts.push_back({run.first, at, end, run.last});
                at = end;
            }
    return parts;
}
} // namespace

std::vector<CodeRange> ExecutableSections(const std::uint8_t* image)
{
    constexpr std::size_t kLfanewAt = 0x3C, kSectionCountAt = 6, kOptionalSizeAt = 20, kOptionalAt = 24;
    std::vector<CodeRange> sections;
    const std::size_t size = ImageSize(image);
    std::uint32_t lfanew = 0;
    std::memcpy(&lfanew, image + kLfanewAt, sizeof(lfanew)); // ImageSize read it: it can be read
    if (size == 0 || lfanew > size || size - lfanew < kOptionalAt) return sections;
    const std::uint8_t* nt = image + lfanew;
    std::uint16_t count = 0, optionalSize = 0;
    if (!IsReadable(nt, kOptionalAt)) return sections;
    std::memcpy(&count, nt + kSectionCountAt, sizeof(count));
    std::memcpy(&optionalSize, nt + kOptionalSizeAt, sizeof(optionalSize));
    const std::uint8_t* table = nt + kOptionalAt + optionalSize;
    if (static_cast<std::size_t>(table - image) + std::size_t{count} * kSectionHeaderSize > size ||
        !IsReadable(table, std::size_t{count} * kSectionHeaderSize))
        return sections;
    for (std::uint16_t i = 0; i < count; ++i)
    {
        std::uint32_t virtualSize = 0, rva = 0, flags = 0;
        const std::uint8_t* header = table + i * kSectionHeaderSize;
        std::memcpy(&virtualSize, header + 8, 4);
        std::memcpy(&rva, header + 12, 4);
        std::memcpy(&flags, header + 36, 4);
        if (!(flags & kCodeSection) || rva >= size) continue;
        sections.push_back(
            {image + rva, image + std::min<std::size_t>(size, std::size_t{rva} + virtualSize)});
    }
    return sections;
}

std::vector<ImageBranch> FindBranchesInto(const std::uint8_t* image, std::span<const CodeRange> targets,
                                          unsigned threads)
{
    if (targets.empty()) return {};
    auto job = std::make_shared<Job>();
    job->targets = Prepare(targets);
    job->parts = SplitIntoParts(image);
    job->found.resize(job->parts.size());
    job->count = job->parts.size();
    RunParts(job, threads);
    std::vector<ImageBranch> all;
    for (const std::vector<ImageBranch>& part : job->found)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
