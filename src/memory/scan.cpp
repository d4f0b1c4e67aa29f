#include "memory/scan.hpp"

#include <windows.h>

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace
{
// How common each byte value is in compiled x86-64 code, as a rank: 0 for the rarest value, 255 for the
// most common one (00, then 48 REX.W, FF, 89 and 8B mov, 24 the rsp SIB byte, 0F ...). Counted once over
// a large body of compiled x86-64 code; only the order matters. The search looks for the pattern's rarest
// fixed bytes first, so that few positions need a full comparison.
constexpr std::uint8_t kByteRank[256] = {
    255, 248, 228, 216, 233, 223, 171, 191, 240, 157, 131, 122, 186, 155, 93,  249, // 00..0F
    235, 192, 95,  89,  158, 145, 82,  74,  219, 67,  50,  57,  112, 88,  68,  232, // 10..1F
    221, 91,  35,  52,  251, 153, 22,  31,  215, 188, 38,  86,  105, 64,  154, 45,  // 20..2F
    204, 230, 30,  55,  106, 150, 25,  32,  197, 222, 53,  156, 146, 170, 37,  72,  // 30..3F
    226, 244, 110, 177, 242, 224, 115, 144, 254, 239, 83,  87,  246, 211, 63,  70,  // 40..4F
    210, 56,  47,  178, 209, 193, 129, 134, 166, 51,  29,  180, 200, 201, 130, 116, // 50..5F
    161, 39,  98,  133, 175, 65,  237, 28,  148, 42,  41,  49,  139, 61,  73,  151, // 60..6F
    182, 24,  114, 119, 234, 217, 94,  104, 163, 40,  26,  97,  203, 127, 108, 136, // 70..7F
    214, 176, 62,  243, 241, 238, 81,  96,  179, 252, 36,  250, 138, 245, 46,  34,  // 80..8F
    206, 9,   18,  33,  149, 66,  11,  14,  113, 23,  1,   10,  99,  19,  4,   7,   // 90..9F
    120, 21,  2,   16,  48,  13,  5,   3,   117, 12,  27,  15,  76,  8,   0,   54,  // A0..AF
    124, 20,  6,   17,  118, 44,  174, 123, 187, 132, 164, 80,  160, 85,  181, 143, // B0..BF
    236, 225, 184, 220, 207, 196, 202, 231, 185, 172, 101, 58,  218, 59,  78,  71,  // C0..CF
    189, 137, 183, 103, 60,  77,  92,  75,  165, 100, 90,  140, 43,  69,  111, 195, // D0..DF
    198, 128, 135, 84,  107, 109, 125, 152, 247, 229, 126, 212, 162, 142, 141, 194, // E0..EF
    199, 102, 147, 173, 79,  121, 208, 190, 213, 159, 169, 167, 168, 205, 227, 253, // F0..FF
};

constexpr PatternByte kWildcard = -1;
constexpr std::size_t kPrefetchAhead = 2048;

bool IsFixed(PatternByte token)
{
    return token >= 0 && token <= 0xFF;
}

// Two fixed bytes of the pattern that every match must have; both the same one if it has only one.
struct Anchors
{
    std::size_t offset1, offset2;
    std::uint8_t value1, value2;
};

std::size_t RarestFixedToken(const std::vector<PatternByte>& tokens, std::size_t skip)
{
    std::size_t best = tokens.size();
    for (std::size_t j = 0; j < tokens.size(); ++j)
        if (j != skip && IsFixed(tokens[j]) &&
            (best == tokens.size() || kByteRank[tokens[j]] < kByteRank[tokens[best]]))
            best = j;
    return best;
}

// False when the pattern has no fixed byte at all.
bool ChooseAnchors(const std::vector<PatternByte>& tokens, Anchors& anchors)
{
    const std::size_t first = RarestFixedToken(tokens, tokens.size());
    if (first == tokens.size()) return false;
    std::size_t second = RarestFixedToken(tokens, first);
    if (second == tokens.size()) second = first;
    anchors = {first, second, static_cast<std::uint8_t>(tokens[first]),
               static_cast<std::uint8_t>(tokens[second])};
    return true;
}

// The plain comparison in token order that abandons a position at its first mismatch.
bool MatchesAt(const std::uint8_t* at, const std::vector<PatternByte>& tokens)
{
    for (std::size_t j = 0; j < tokens.size(); ++j)
        if (tokens[j] != kWildcard && tokens[j] != at[j]) return false;
    return true;
}

// Bit k set: the start at + k has both anchor bytes. Reads 16 bytes at each anchor of `at`.
unsigned AnchorMask16(const std::uint8_t* at, const Anchors& a, __m128i want1, __m128i want2)
{
    const __m128i byte1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + a.offset1));
    const __m128i byte2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + a.offset2));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(byte1, want1), _mm_cmpeq_epi8(byte2, want2));
    return static_cast<unsigned>(_mm_movemask_epi8(both));
}

// Candidates of one 16-start block, lowest first.
const std::uint8_t* FirstMatchIn(const std::uint8_t* at, unsigned mask,
                                 const std::vector<PatternByte>& tokens)
{
    for (; mask != 0; mask &= mask - 1)
        if (const std::uint8_t* start = at + std::countr_zero(mask); MatchesAt(start, tokens)) return start;
    return nullptr;
}

// 64 starts at a time: one test for the common case of no candidate at all.
bool Any64(const std::uint8_t* at, const Anchors& a, __m128i want1, __m128i want2)
{
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16)
    {
        const __m128i byte1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k + a.offset1));
        const __m128i byte2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k + a.offset2));
        any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(byte1, want1), _mm_cmpeq_epi8(byte2, want2)));
    }
    return _mm_movemask_epi8(any) != 0;
}
} // namespace

ReadableRun NextReadableRun(const std::uint8_t* from, const std::uint8_t* end)
{
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const std::uint8_t* first = nullptr;
    const std::uint8_t* at = from;
    MEMORY_BASIC_INFORMATION region{};
    while (at < end && VirtualQuery(at, &region, sizeof(region)) != 0)
    {
        const bool readable = region.State == MEM_COMMIT &&
                              (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0 &&
                              (region.Protect & kReadable) != 0;
        if (!readable && first) break;
        if (readable && !first) first = at;
        at = static_cast<const std::uint8_t*>(region.BaseAddress) + region.RegionSize;
    }
    if (!first) return {end, end};
    return {first, std::min(at, end)};
}

const std::uint8_t* SearchRange(const std::uint8_t* first, std::size_t length,
                                const std::vector<PatternByte>& tokens)
{
    const std::size_t n = tokens.size();
    if (n > length) return nullptr;
    if (std::any_of(tokens.begin(), tokens.end(),
                    [](PatternByte t) { return t != kWildcard && !IsFixed(t); }))
        return nullptr; // a value above FF matches no byte
    Anchors anchors{};
    if (!ChooseAnchors(tokens, anchors)) return first; // only wildcards: the first start matches

    // Start i may be tested with a 16-byte load at each anchor while i + 15 is a start: the last byte read,
    // i + 15 + anchor offset, is then at most the last byte of the range.
    const std::size_t starts = length - n + 1;
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(anchors.value1));
    const __m128i want2 = _mm_set1_epi8(static_cast<char>(anchors.value2));
    std::size_t i = 0;
    for (; i + 64 <= starts; i += 64)
    {
        // Asks for the image ahead of the search so that memory keeps streaming, without pushing the
        // running game's data out of the caches.
        if (i + kPrefetchAhead < length)
            _mm_prefetch(reinterpret_cast<const char*>(first + i + kPrefetchAhead), _MM_HINT_NTA);
        if (!Any64(first + i, anchors, want1, want2)) continue;
        for (std::size_t k = i; k < i + 64; k += 16)
            if (const std::uint8_t* hit =
                    FirstMatchIn(first + k, AnchorMask16(first + k, anchors, want1, want2), tokens))
                return hit;
    }
    for (; i + 16 <= starts; i += 16)
        if (const std::uint8_t* hit =
                FirstMatchIn(first + i, AnchorMask16(first + i, anchors, want1, want2), tokens))
            return hit;
    for (; i < starts; ++i)
        if (MatchesAt(first + i, tokens)) return first + i;
    return nullptr;
}

std::size_t ImageSize(const std::uint8_t* base)
{
    constexpr std::size_t kLfanewAt = 0x3C, kSizeOfImageAt = 0x50;
    auto readable = [](const std::uint8_t* at, std::size_t size)
    {
        const ReadableRun run = NextReadableRun(at, at + size);
        return run.first == at && run.last == at + size;
    };
    if (!readable(base, kLfanewAt + 4)) return 0;
    std::int32_t lfanew = 0;
    std::memcpy(&lfanew, base + kLfanewAt, sizeof(lfanew));
    const std::uint8_t* field = base + lfanew + kSizeOfImageAt;
    if (!readable(field, 4)) return 0;
    std::uint32_t size = 0;
    std::memcpy(&size, field, sizeof(size));
    return size;
}

bool TokensMatchAt(const std::uint8_t* at, const std::vector<PatternByte>& tokens)
{
    return MatchesAt(at, tokens);
}

const std::uint8_t* LowestMatchIn(const std::uint8_t* first, const std::uint8_t* end,
                                  const std::vector<PatternByte>& tokens)
{
    // Readable stretches in ascending order: the first one with a match holds the lowest match. A match
    // never spans a page that cannot be read.
    for (ReadableRun run = NextReadableRun(first, end); run.first != end;
         run = NextReadableRun(run.last, end))
        if (const std::uint8_t* hit =
                SearchRange(run.first, static_cast<std::size_t>(run.last - run.first), tokens))
            return hit;
    return nullptr;
}

std::uint8_t* ScanImage(HMODULE module, const std::vector<PatternByte>& tokens)
{
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    const std::size_t size = ImageSize(base);
    if (tokens.size() > size) return nullptr;
    if (tokens.empty()) return base;
    return const_cast<std::uint8_t*>(LowestMatchIn(base, base + size, tokens));
}
