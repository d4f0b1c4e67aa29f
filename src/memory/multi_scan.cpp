#include "memory/multi_scan.hpp"

#include "memory/scan.hpp"

#include <windows.h>

#include <immintrin.h>
#include <intrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

// The AVX2 routines are compiled for AVX2 alone and run only after HasAvx2() said yes.
#if defined(__GNUC__) || defined(__clang__)
#define TARVOSA_AVX2 __attribute__((target("avx2")))
#define TARVOSA_XSAVE __attribute__((target("xsave")))
#else
#define TARVOSA_AVX2
#define TARVOSA_XSAVE
#endif

namespace
{
// The filter looks at six bytes of each pattern (its "window", wildcards allowed): every position of the
// image is classified, with two nibble lookups per byte, into the groups ("buckets") of patterns whose
// window bytes could stand there. Only where a bucket survives all six bytes are its patterns compared.
// The game's patterns hold more wildcards than fixed bytes, and most of their fixed bytes are common in
// x86-64 code (48, 8B, 0F, F3): a window of three consecutive bytes let one position in a hundred through.
constexpr std::size_t kWindow = 6;
constexpr std::size_t kBuckets = 8;
constexpr std::size_t kBlock = 64; // positions per step of the filter
constexpr std::size_t kHead = 16;  // bytes from a match's start compared at once before the whole pattern
constexpr std::size_t kPrefetchAhead = 2048;
constexpr std::size_t kChunk = std::size_t{1} << 20; // what one thread takes at a time

// How often each byte value occurs in x86-64 code, in parts of 2^20 (the .text of 545 Windows DLLs).
constexpr std::uint32_t kByteShare[256] = {
    155167, 20802, 8445, 8310,  7942,  12359, 4054,  2705,
    9498,   2123,  1515, 1441,  2014,  7350,  1194,  36747, // 00..0F
    7896,   2996,  793,  1113,  1536,  7061,  785,   702,
    2627,   634,   546,  547,   843,   908,   477,   10634, // 10..1F
    7154,   587,   712,  464,   32513, 2513,  456,   441,
    5850,   1343,  662,  550,   888,   971,   2351,  631, // 20..2F
    5674,   6347,  480,  717,   738,   886,   476,   489,
    4424,   2677,  524,  816,   1122,  1139,  483,   525, // 30..3F
    6737,   13504, 1236, 3176,  18628, 4986,  1689,  1067,
    68411,  5496,  829,  1297,  22237, 2356,  869,   681, // 40..4F
    3995,   1728,  654,  3284,  4753,  2090,  2844,  2354,
    2712,   1715,  691,  3730,  3071,  2339,  3515,  2573, // 50..5F
    2268,   441,   476,  1126,  984,   1350,  11318, 425,
    1639,   586,   415,  509,   1672,  440,   971,   943, // 60..6F
    1583,   536,   915,  784,   6267,  4635,  840,   667,
    1506,   604,   483,  656,   1762,  530,   890,   708, // 70..7F
    4875,   2613,  745,  15800, 12871, 10353, 876,   810,
    2225,   43439, 436,  21373, 1968,  22104, 629,   488, // 80..8F
    20843,  525,   418,  575,   2313,  575,   471,   410,
    1051,   422,   378,  355,   882,   402,   373,   404, // 90..9F
    1046,   393,   359,  395,   747,   571,   641,   346,
    1294,   431,   466,  445,   745,   406,   373,   591, // A0..AF
    1065,   454,   390,  408,   837,   400,   3045,  2405,
    3512,   3953,  2727, 679,   1228,  545,   724,   693, // B0..BF
    9523,   4162,  2877, 7664,  5197,  1262,  2652,  5227,
    1883,   3244,  1058, 1594,  1291,  776,   1096,  807, // C0..CF
    2426,   1423,  3208, 1318,  627,   1019,  1426,  961,
    2173,   2511,  1417, 1347,  534,   533,   552,   551, // D0..DF
    2417,   1116,  1236, 614,   807,   612,   570,   602,
    11850,  7207,  1470, 3337,  3970,  1194,  662,   1218, // E0..EF
    2086,   2107,  2641, 5174,  664,   669,   5035,  1226,
    3051,   2064,  2122, 1274,  1612,  2085,  4102,  45583, // F0..FF
};
constexpr double kShareUnit = 1.0 / (1 << 20);

bool IsFixed(PatternByte token)
{
    return token >= 0 && token <= 0xFF;
}

// The first bytes of a pattern as a mask and the values under it, for one 16-byte compare.
struct Head
{
    alignas(16) std::uint8_t mask[kHead] = {};
    alignas(16) std::uint8_t value[kHead] = {};
};

struct Prepared
{
    std::vector<std::size_t> windowAt;                // per pattern: offset of its window
    std::vector<Head> heads;                          // per pattern
    std::vector<std::size_t> bucketMembers[kBuckets]; // pattern indices, ascending
    alignas(32) std::uint8_t low[kWindow][32] = {};   // per window byte: low nibble -> bucket bits
    alignas(32) std::uint8_t high[kWindow][32] = {};  // per window byte: high nibble -> bucket bits
    std::vector<std::size_t> direct;                  // patterns the filter cannot take: scanned alone
};

bool FilterCanTake(const std::vector<PatternByte>& tokens)
{
    if (tokens.size() < kWindow) return false;
    if (std::any_of(tokens.begin(), tokens.end(), [](PatternByte t) { return t != -1 && !IsFixed(t); }))
        return false; // matches nothing; the direct scan says so at once
    return std::any_of(tokens.begin(), tokens.end(), IsFixed);
}

// A bucket while the buckets are chosen: the indices of its patterns.
using Group = std::vector<std::size_t>;

// The share of positions in code that a bucket lets through, taking its window bytes as independent:
// per byte, the values whose two nibbles both occur among the members' bytes there; a byte where any
// member has a wildcard lets everything through.
double GroupCost(const Group& members, std::span<const std::vector<PatternByte>> patterns,
                 const std::vector<std::size_t>& windowAt)
{
    double through = 1.0;
    for (std::size_t k = 0; k < kWindow; ++k)
    {
        unsigned lows = 0, highs = 0;
        bool wildcard = false;
        for (std::size_t p : members)
        {
            const PatternByte token = patterns[p][windowAt[p] + k];
            if (!IsFixed(token))
            {
                wildcard = true;
                break;
            }
            lows |= 1u << (token & 15);
            highs |= 1u << (token >> 4);
        }
        if (wildcard) continue;
        std::uint32_t share = 0;
        for (unsigned low = lows; low != 0; low &= low - 1)
            for (unsigned high = highs; high != 0; high &= high - 1)
                share += kByteShare[std::countr_zero(high) << 4 | std::countr_zero(low)];
        through *= share * kShareUnit;
    }
    return through;
}

// The window of a member that lets its bucket let least through, the others' windows as they are. Only
// the first bytes of a long pattern are tried: a window there is as good as one further on.
void BestWindow(const Group& group, std::size_t p, std::span<const std::vector<PatternByte>> patterns,
                std::vector<std::size_t>& windowAt)
{
    constexpr std::size_t kWindowsTried = 64;
    std::size_t best = windowAt[p];
    double bestCost = GroupCost(group, patterns, windowAt);
    for (std::size_t w = 0; w < kWindowsTried && w + kWindow <= patterns[p].size(); ++w)
    {
        windowAt[p] = w;
        const double cost = GroupCost(group, patterns, windowAt);
        if (cost < bestCost) best = w, bestCost = cost;
    }
    windowAt[p] = best;
}

// Moves a pattern to another bucket, at its best window there, wherever that lets less through in all.
void MoveMembers(std::vector<Group>& groups, std::span<const std::vector<PatternByte>> patterns,
                 std::vector<std::size_t>& windowAt)
{
    for (std::size_t from = 0; from < groups.size(); ++from)
        for (std::size_t i = 0; i < groups[from].size() && groups[from].size() > 1;)
        {
            const std::size_t p = groups[from][i];
            Group rest = groups[from];
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
            const double before = GroupCost(groups[from], patterns, windowAt);
            const std::size_t window = windowAt[p];
            double bestGain = 0;
            std::size_t bestTo = from, bestWindow = window;
            for (std::size_t to = 0; to < groups.size(); ++to)
            {
                if (to == from) continue;
                Group joined = groups[to];
                joined.push_back(p);
                BestWindow(joined, p, patterns, windowAt);
                const double gain = before + GroupCost(groups[to], patterns, windowAt) -
                                    GroupCost(rest, patterns, windowAt) -
                                    GroupCost(joined, patterns, windowAt);
                if (gain > bestGain) bestGain = gain, bestTo = to, bestWindow = windowAt[p];
                windowAt[p] = window;
            }
            if (bestTo == from)
            {
                ++i;
                continue;
            }
            windowAt[p] = bestWindow;
            groups[bestTo].push_back(p);
            groups[from] = rest;
        }
}

// Every pattern starts in a bucket of its own at its own best window; the two buckets whose union adds
// least to what passes are joined until eight are left; then windows are chosen again and members move.
std::vector<Group> ChooseBuckets(const std::vector<std::size_t>& filtered,
                                 std::span<const std::vector<PatternByte>> patterns,
                                 std::vector<std::size_t>& windowAt)
{
    std::vector<Group> groups;
    for (std::size_t p : filtered)
    {
        groups.push_back({p});
        BestWindow(groups.back(), p, patterns, windowAt);
    }
    while (groups.size() > kBuckets)
    {
        std::size_t joinA = 0, joinB = 1;
        double leastAdded = 0;
        for (std::size_t a = 0; a < groups.size(); ++a)
            for (std::size_t b = a + 1; b < groups.size(); ++b)
            {
                std::vector<std::size_t> both = groups[a];
                both.insert(both.end(), groups[b].begin(), groups[b].end());
                const double added = GroupCost(both, patterns, windowAt) -
                                     GroupCost(groups[a], patterns, windowAt) -
                                     GroupCost(groups[b], patterns, windowAt);
                if ((a == 0 && b == 1) || added < leastAdded) joinA = a, joinB = b, leastAdded = added;
            }
        groups[joinA].insert(groups[joinA].end(), groups[joinB].begin(), groups[joinB].end());
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(joinB));
    }
    for (int round = 0; round < 2; ++round)
    {
        for (const Group& group : groups)
            for (std::size_t p : group)
                BestWindow(group, p, patterns, windowAt);
        MoveMembers(groups, patterns, windowAt);
    }
    return groups;
}

void AddToTables(Prepared& prepared, std::size_t bucket, const std::vector<PatternByte>& tokens,
                 std::size_t window)
{
    const auto bit = static_cast<std::uint8_t>(1u << bucket);
    for (std::size_t k = 0; k < kWindow; ++k)
    {
        const PatternByte token = tokens[window + k];
        for (int nibble = 0; nibble < 16; ++nibble)
        {
            // Both 16-byte lanes hold the same table: the AVX2 lookup works per lane.
            if (!IsFixed(token) || (token & 15) == nibble)
                prepared.low[k][nibble] |= bit, prepared.low[k][nibble + 16] |= bit;
            if (!IsFixed(token) || (token >> 4) == nibble)
                prepared.high[k][nibble] |= bit, prepared.high[k][nibble + 16] |= bit;
        }
    }
}

Head HeadOf(const std::vector<PatternByte>& tokens)
{
    Head head;
    for (std::size_t i = 0; i < kHead && i < tokens.size(); ++i)
        if (IsFixed(tokens[i]))
        {
            head.mask[i] = 0xFF;
            head.value[i] = static_cast<std::uint8_t>(tokens[i]);
        }
    return head;
}

void Prepare(std::span<const std::vector<PatternByte>> patterns, Prepared& prepared)
{
    prepared.windowAt.assign(patterns.size(), 0);
    prepared.heads.resize(patterns.size());
    std::vector<std::size_t> filtered;
    for (std::size_t p = 0; p < patterns.size(); ++p)
        if (FilterCanTake(patterns[p]))
        {
            filtered.push_back(p);
            prepared.heads[p] = HeadOf(patterns[p]);
        }
        else
            prepared.direct.push_back(p);
    const std::vector<Group> groups = ChooseBuckets(filtered, patterns, prepared.windowAt);
    for (std::size_t bucket = 0; bucket < groups.size(); ++bucket)
    {
        prepared.bucketMembers[bucket] = groups[bucket];
        std::sort(prepared.bucketMembers[bucket].begin(), prepared.bucketMembers[bucket].end());
        for (std::size_t p : groups[bucket])
            AddToTables(prepared, bucket, patterns[p], prepared.windowAt[p]);
    }
}

struct Found
{
    const std::uint8_t* lowest = nullptr;
    std::size_t count = 0;
};

void Record(Found& found, const std::uint8_t* at)
{
    if (!found.lowest || at < found.lowest) found.lowest = at;
    ++found.count;
}

// Everything one part of the image needs: the readable stretch it lies in bounds every compare.
struct Part
{
    const std::uint8_t* runFirst;
    const std::uint8_t* runLast;
    const std::uint8_t* first; // window positions [first, last) belong to this part
    const std::uint8_t* last;
};

// The pattern at `start`, whose whole length is readable: its first 16 bytes in one compare where they
// can be read, then token by token.
bool MatchesAt(const Prepared& prepared, std::size_t p, const std::vector<PatternByte>& tokens,
               const Part& part, const std::uint8_t* start)
{
    if (static_cast<std::size_t>(part.runLast - start) >= kHead)
    {
        const Head& head = prepared.heads[p];
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
        const __m128i masked =
            _mm_and_si128(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(head.mask)));
        const __m128i same =
            _mm_cmpeq_epi8(masked, _mm_load_si128(reinterpret_cast<const __m128i*>(head.value)));
        if (_mm_movemask_epi8(same) != 0xFFFF) return false;
        if (tokens.size() <= kHead) return true;
    }
    return TokensMatchAt(start, tokens);
}

// The patterns of the buckets in `bits` whose window could stand at `position`, compared whole.
void CheckCandidates(const Prepared& prepared, std::span<const std::vector<PatternByte>> patterns,
                     const Part& part, const std::uint8_t* position, unsigned bits, Found* found)
{
    for (; bits != 0; bits &= bits - 1)
        for (std::size_t p : prepared.bucketMembers[std::countr_zero(bits)])
        {
            const std::size_t window = prepared.windowAt[p];
            const std::vector<PatternByte>& tokens = patterns[p];
            if (static_cast<std::size_t>(position - part.runFirst) < window) continue;
            const std::uint8_t* start = position - window;
            if (static_cast<std::size_t>(part.runLast - start) < tokens.size()) continue;
            if (MatchesAt(prepared, p, tokens, part, start)) Record(found[p], start);
        }
}

// The lookup tables, held in registers for a whole part.
struct Tables
{
    __m256i low[kWindow];
    __m256i high[kWindow];
};

TARVOSA_AVX2 Tables LoadTables(const Prepared& prepared)
{
    Tables tables;
    for (std::size_t k = 0; k < kWindow; ++k)
    {
        tables.low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(prepared.low[k]));
        tables.high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(prepared.high[k]));
    }
    return tables;
}

TARVOSA_AVX2 inline __m256i BucketsAt(const std::uint8_t* at, const Tables& tables)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i all = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < kWindow; ++k)
    {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
        const __m256i low = _mm256_shuffle_epi8(tables.low[k], _mm256_and_si256(bytes, nibble));
        const __m256i high =
            _mm256_shuffle_epi8(tables.high[k], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
        all = _mm256_and_si256(all, _mm256_and_si256(low, high));
    }
    return all;
}

// The candidates among the first `valid` of the 32 positions at `at`, whose bucket bits are `buckets`.
TARVOSA_AVX2 void CheckBlock32(const Prepared& prepared, std::span<const std::vector<PatternByte>> patterns,
                               const Part& part, const std::uint8_t* at, __m256i buckets, std::size_t valid,
                               Found* found)
{
    alignas(32) std::uint8_t bits[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bits), buckets);
    auto nonzero =
        static_cast<std::uint32_t>(~_mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
    if (valid < 32) nonzero &= (1u << valid) - 1;
    for (; nonzero != 0; nonzero &= nonzero - 1)
    {
        const int j = std::countr_zero(nonzero);
        CheckCandidates(prepared, patterns, part, at + j, bits[j], found);
    }
}

TARVOSA_AVX2 void FilterPart(const Prepared& prepared, std::span<const std::vector<PatternByte>> patterns,
                             const Part& part, Found* found)
{
    const Tables tables = LoadTables(prepared);
    const std::uint8_t* at = part.first;
    // A block reads kBlock + kWindow - 1 bytes from its first position: all of them inside the stretch.
    while (part.last - at >= static_cast<std::ptrdiff_t>(kBlock) &&
           part.runLast - at >= static_cast<std::ptrdiff_t>(kBlock + kWindow - 1))
    {
        if (part.runLast - at > static_cast<std::ptrdiff_t>(kPrefetchAhead))
            _mm_prefetch(reinterpret_cast<const char*>(at + kPrefetchAhead), _MM_HINT_NTA);
        const __m256i first = BucketsAt(at, tables);
        const __m256i second = BucketsAt(at + 32, tables);
        if (!_mm256_testz_si256(_mm256_or_si256(first, second), _mm256_or_si256(first, second)))
        {
            CheckBlock32(prepared, patterns, part, at, first, 32, found);
            CheckBlock32(prepared, patterns, part, at + 32, second, 32, found);
        }
        at += kBlock;
    }
    // The rest from a zero-padded copy, so that nothing past the stretch is read; candidates are checked
    // in the image itself.
    while (at < part.last)
    {
        alignas(32) std::uint8_t copy[32 + kWindow] = {};
        const std::size_t bytes =
            std::min<std::size_t>(sizeof(copy), static_cast<std::size_t>(part.runLast - at));
        std::memcpy(copy, at, bytes);
        const std::size_t positions = std::min<std::size_t>(32, static_cast<std::size_t>(part.last - at));
        // A position needs its whole window inside the stretch.
        const std::size_t whole = bytes >= kWindow ? std::min(positions, bytes - kWindow + 1) : 0;
        CheckBlock32(prepared, patterns, part, at, BucketsAt(copy, tables), whole, found);
        at += positions;
    }
}

// A pattern the filter does not take, over one part: SSE2 scan, then on from each match.
void ScanAlone(const std::vector<PatternByte>& tokens, const Part& part, Found& found)
{
    const std::size_t n = tokens.size();
    if (n == 0) return; // matches everywhere: the caller's answer without a scan
    // Starts in [part.first, part.last) whose match ends inside the stretch.
    const std::uint8_t* end = std::min(part.runLast, part.last + (n - 1));
    for (const std::uint8_t* from = part.first; from < end;)
    {
        const std::uint8_t* hit = SearchRange(from, static_cast<std::size_t>(end - from), tokens);
        if (!hit) break;
        Record(found, hit);
        from = hit + 1;
    }
}

// What the threads share: the prepared tables, the parts to take in turn, one result row per part.
struct Job : SharedParts
{
    std::span<const std::vector<PatternByte>> patterns;
    Prepared prepared;
    bool useFilter = false;
    std::vector<Part> parts;
    std::vector<std::vector<Found>> results; // per part, per pattern

    void Take(std::size_t index) override
    {
        const Part& part = parts[index];
        std::vector<Found>& found = results[index];
        if (useFilter)
        {
            FilterPart(prepared, patterns, part, found.data());
            for (std::size_t p : prepared.direct)
                ScanAlone(patterns[p], part, found[p]);
        }
        else
            for (std::size_t p = 0; p < patterns.size(); ++p)
                ScanAlone(patterns[p], part, found[p]);
    }
};

void TakeParts(SharedParts& job)
{
    for (std::size_t index; (index = job.next.fetch_add(1)) < job.count;)
    {
        job.Take(index);
        job.done.fetch_add(1, std::memory_order_release);
    }
}

// A helper that starts late (the loader may hold it back) finds no part left and ends.
DWORD WINAPI Helper(LPVOID parameter)
{
    auto* job = static_cast<std::shared_ptr<SharedParts>*>(parameter);
    TakeParts(**job);
    delete job;
    return 0;
}

// Helpers of passes that may not have ended yet (handles, closed once they have ended). On the heap, set
// up at load: the image a pass reads may be this one, and it must not change under the pass.
std::vector<HANDLE>& helperThreads = *new std::vector<HANDLE>;

void ForgetEndedHelpers()
{
    std::erase_if(helperThreads,
                  [](HANDLE thread)
                  {
                      if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return false;
                      CloseHandle(thread);
                      return true;
                  });
}

std::vector<Part> SplitIntoParts(const std::uint8_t* base, const std::uint8_t* end)
{
    std::vector<Part> parts;
    for (ReadableRun run = NextReadableRun(base, end); run.first != end; run = NextReadableRun(run.last, end))
        for (const std::uint8_t* at = run.first; at < run.last;)
        {
            const std::uint8_t* partEnd =
                static_cast<std::size_t>(run.last - at) > kChunk ? at + kChunk : run.last;
            parts.push_back({run.first, run.last, at, partEnd});
            at = partEnd;
        }
    return parts;
}

} // namespace

TARVOSA_XSAVE bool HasAvx2()
{
    int info[4] = {};
    __cpuid(info, 0);
    if (info[0] < 7) return false;
    __cpuid(info, 1);
    const bool osSaves = (info[2] & (1 << 27)) != 0 && (info[2] & (1 << 28)) != 0; // OSXSAVE, AVX
    if (!osSaves || (_xgetbv(0) & 6) != 6) return false; // the system saves xmm and ymm state
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0;
}

std::vector<PatternMatches> ScanPatterns(HMODULE module, std::span<const std::vector<PatternByte>> patterns,
                                         unsigned threads, ScanPath path, void (*alongside)())
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    const std::size_t size = ImageSize(base);
    std::vector<PatternMatches> matches(patterns.size());
    auto job = std::make_shared<Job>();
    job->patterns = patterns;
    // Measured on 256 MiB of real code with the game's 24 patterns: 0.23 s for the per-pattern scans of
    // each 1 MiB part while it sits in the cache, against a fraction of that for the filter.
    job->useFilter = path == ScanPath::Filter || (path == ScanPath::Best && HasAvx2());
    if (job->useFilter) Prepare(patterns, job->prepared);
    job->parts = SplitIntoParts(base, base + size);
    job->results.assign(job->parts.size(), std::vector<Found>(patterns.size()));

    job->count = job->parts.size();
    RunParts(job, threads, alongside);

    for (std::size_t p = 0; p < patterns.size(); ++p)
    {
        const std::vector<PatternByte>& tokens = patterns[p];
        if (tokens.size() > size) continue; // longer than the image: nothing, as FindPattern says
        if (tokens.empty())
        {
            matches[p] = {base, size + 1}; // every start, the base first, whatever can be read
            continue;
        }
        for (const std::vector<Found>& row : job->results)
        {
            if (!matches[p].lowest && row[p].lowest) matches[p].lowest = row[p].lowest; // parts ascend
            matches[p].count += row[p].count;
        }
    }
    return matches;
}

void RunParts(const std::shared_ptr<SharedParts>& job, unsigned threads, void (*alongside)())
{
    // Helpers only when there is more than one part; the calling thread works too.
    const unsigned helpers = job->count > 1 && threads > 1 ? std::min(threads, 16u) - 1 : 0;
    ForgetEndedHelpers();
    helperThreads.reserve(helperThreads.size() + helpers);
    for (unsigned h = 0; h < helpers; ++h)
    {
        auto* share = new std::shared_ptr<SharedParts>(job);
        if (HANDLE thread = CreateThread(nullptr, 0, Helper, share, 0, nullptr))
            helperThreads.push_back(thread);
        else
            delete share;
    }
    if (alongside) alongside();
    TakeParts(*job);
    while (job->done.load(std::memory_order_acquire) < job->count)
        SwitchToThread();
}

void EndScanHelpers()
{
    // Bounded: a helper the loader holds back for good (a loader that waits for the plugin's threads
    // while it holds its lock) must not keep the caller for ever.
    constexpr DWORD kHelperEndTimeoutMs = 30000;
    for (HANDLE thread : helperThreads)
    {
        WaitForSingleObject(thread, kHelperEndTimeoutMs);
        CloseHandle(thread);
    }
    helperThreads.clear();
}
