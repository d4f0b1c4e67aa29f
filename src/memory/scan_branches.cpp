#include "memory/scan_branches.hpp"

#include "memory/multi_scan.hpp"
#include "memory/scan.hpp"

#include <windows.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

// The AVX2 routine is compiled for AVX2 alone and runs only after HasAvx2() said yes.
#if defined(__GNUC__) || defined(__clang__)
#define TARVOSA_BRANCHES_AVX2 __attribute__((target("avx2")))
#else
#define TARVOSA_BRANCHES_AVX2
#endif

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

// The top bytes that the rel32 of a branch or lea in [first, last) can have if it lands in one of the
// targets: every top byte from `lowest` on, `width` more, modulo 256. A part farther than 2 GiB from every
// target can have none (`none`).
struct TopBytes
{
    std::uint8_t lowest = 0;
    std::uint8_t width = 0xFF;
    bool none = false;
};

TopBytes TopBytesFor(const Targets& targets, const std::uint8_t* first, const std::uint8_t* last)
{
    const auto at = [](const std::uint8_t* p)
    { return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)); };
    // A rel32 counts from the end of its instruction, 5 or 6 bytes past its first.
    const std::int64_t lowestRel =
        at(targets.lowest) - (at(last) + static_cast<std::int64_t>(kLongestBranch));
    const std::int64_t highestRel = at(targets.lowest) + static_cast<std::int64_t>(targets.span) - at(first);
    if (highestRel < INT32_MIN || lowestRel > INT32_MAX) return {0, 0, true};
    const auto low = static_cast<std::int32_t>(std::max<std::int64_t>(lowestRel, INT32_MIN));
    const auto high = static_cast<std::int32_t>(std::min<std::int64_t>(highestRel, INT32_MAX));
    const auto lowTop = static_cast<std::uint8_t>(static_cast<std::uint32_t>(low) >> 24);
    const auto highTop = static_cast<std::uint8_t>(static_cast<std::uint32_t>(high) >> 24);
    return {lowTop, static_cast<std::uint8_t>(highTop - lowTop), false};
}

// The positions of a block whose bytes may start a branch or lea into the targets, as bits: E8 and E9
// bytes, 0F followed by 80-8F, and 8D behind 48 or 4C with a [rip + disp32] ModRM, whose rel32's top
// byte can reach a target. Reads from one byte before the block to 5 bytes past its end.
struct BlockFilter
{
    __m128i e8, fe, f0, x80, x0f, x8d, fb, x48, c7, x05, topLowest, topWidth;
};

BlockFilter MakeFilter(const TopBytes& top)
{
    const auto set = [](int byte) { return _mm_set1_epi8(static_cast<char>(byte)); };
    return {set(0xE8), set(0xFE), set(0xF0), set(0x80), set(0x0F),       set(0x8D),
            set(0xFB), set(0x48), set(0xC7), set(0x05), set(top.lowest), set(top.width)};
}

unsigned Candidates16(const BlockFilter& f, const std::uint8_t* at)
{
    const auto load = [&](std::ptrdiff_t offset)
    { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offset)); };
    const auto inTop = [&](__m128i bytes)
    {
        const __m128i offset = _mm_sub_epi8(bytes, f.topLowest);
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, f.topWidth), offset);
    };
    const __m128i bytes = load(0), next = load(1), before = load(-1);
    const __m128i longTop = inTop(load(5));
    const __m128i call = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(bytes, f.fe), f.e8), inTop(load(4)));
    const __m128i jcc = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(bytes, f.x0f), _mm_cmpeq_epi8(_mm_and_si128(next, f.f0), f.x80)),
        longTop);
    const __m128i lea = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(bytes, f.x8d), _mm_cmpeq_epi8(_mm_and_si128(before, f.fb), f.x48)),
        _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(next, f.c7), f.x05), longTop));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(call, jcc), lea)));
}

TARVOSA_BRANCHES_AVX2 inline __m256i Wide(__m128i v)
{
    return _mm256_broadcastsi128_si256(v);
}

TARVOSA_BRANCHES_AVX2 inline __m256i Load32(const std::uint8_t* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Whether each byte lies in [lowest, lowest + width] modulo 256.
TARVOSA_BRANCHES_AVX2 inline __m256i InTop32(__m256i bytes, __m256i lowest, __m256i width)
{
    const __m256i offset = _mm256_sub_epi8(bytes, lowest);
    return _mm256_cmpeq_epi8(_mm256_min_epu8(offset, width), offset);
}

// The same for 32 positions with AVX2, where the processor has it: half the instructions per byte.
TARVOSA_BRANCHES_AVX2 unsigned Candidates32(const BlockFilter& f, const std::uint8_t* at)
{
    const __m256i topLowest = Wide(f.topLowest), topWidth = Wide(f.topWidth);
    const __m256i bytes = Load32(at), next = Load32(at + 1), before = Load32(at - 1);
    const __m256i longTop = InTop32(Load32(at + 5), topLowest, topWidth);
    const __m256i call = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(bytes, Wide(f.fe)), Wide(f.e8)),
                                          InTop32(Load32(at + 4), topLowest, topWidth));
    const __m256i jcc =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(bytes, Wide(f.x0f)),
                                          _mm256_cmpeq_epi8(_mm256_and_si256(next, Wide(f.f0)), Wide(f.x80))),
                         longTop);
    const __m256i lea = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(bytes, Wide(f.x8d)),
                         _mm256_cmpeq_epi8(_mm256_and_si256(before, Wide(f.fb)), Wide(f.x48))),
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(next, Wide(f.c7)), Wide(f.x05)), longTop));
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(call, jcc), lea)));
}

// One part: positions [first, last) of the readable stretch [runFirst, runLast), a block at a time, then
// each candidate whole. Most E8 and 8D bytes in code are parts of other instructions, and most real
// branches go nowhere near the targets: their top byte tells.
void ScanPart(const Targets& targets, const std::uint8_t* runFirst, const std::uint8_t* first,
              const std::uint8_t* last, const std::uint8_t* runLast, bool avx2,
              std::vector<ImageBranch>& found)
{
    const TopBytes top = TopBytesFor(targets, first, last);
    if (top.none) return;
    const BlockFilter filter = MakeFilter(top);
    const std::size_t block = avx2 ? 2 * kBlock : kBlock;
    const std::uint8_t* at = first;
    // A lea's REX prefix is read one byte before its first position.
    for (; at < last && at == runFirst; ++at)
        CheckAt(targets, at, runFirst, runLast, found);
    for (; at + block <= last && static_cast<std::size_t>(runLast - at) > block + 5; at += block)
        for (unsigned bits = avx2 ? Candidates32(filter, at) : Candidates16(filter, at); bits != 0;
             bits &= bits - 1)
            CheckAt(targets, at + std::countr_zero(bits), runFirst, runLast, found);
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
    bool avx2 = false;

    void Take(std::size_t index) override
    {
        const Part& part = parts[index];
        ScanPart(targets, part.runFirst, part.first, part.last, part.runLast, avx2, found[index]);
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
                                          unsigned threads, ScanPath path)
{
    if (targets.empty()) return {};
    auto job = std::make_shared<Job>();
    job->targets = Prepare(targets);
    job->avx2 = path == ScanPath::Filter || (path == ScanPath::Best && HasAvx2());
    job->parts = SplitIntoParts(image);
    job->found.resize(job->parts.size());
    job->count = job->parts.size();
    RunParts(job, threads);
    std::vector<ImageBranch> all;
    for (const std::vector<ImageBranch>& part : job->found)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
