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
// The filter looks at three consecutive bytes of each pattern (its "window"): every position of the image
// is classified, with two nibble lookups per byte, into the groups ("buckets") of patterns whose window
// bytes could stand there. Only where a bucket survives all three bytes are its patterns compared whole.
constexpr std::size_t kWindow = 3;
constexpr std::size_t kBuckets = 8;
constexpr std::size_t kBlock = 64; // positions per step of the filter
constexpr std::size_t kPrefetchAhead = 2048;
constexpr std::size_t kChunk = std::size_t{1} << 20; // what one thread takes at a time
constexpr int kWildcardCost = 1000;

// How much a fixed byte of a window lets through: more for byte values common in x86-64 code.
int ByteCost(PatternByte token);

bool IsFixed(PatternByte token)
{
    return token >= 0 && token <= 0xFF;
}

struct Prepared
{
    std::vector<std::size_t> windowAt;                // per pattern: offset of its window
    std::vector<std::size_t> bucketMembers[kBuckets]; // pattern indices, ascending
    alignas(32) std::uint8_t low[kWindow][32] = {};   // per window byte: low nibble -> bucket bits
    alignas(32) std::uint8_t high[kWindow][32] = {};  // per window byte: high nibble -> bucket bits
    std::vector<std::size_t> direct;                  // patterns the filter cannot take: scanned alone
};

// The window of three bytes whose fixed bytes are rarest; wildcards cost most.
std::size_t ChooseWindow(const std::vector<PatternByte>& tokens)
{
    std::size_t best = 0;
    int bestCost = 0;
    for (std::size_t w = 0; w + kWindow <= tokens.size(); ++w)
    {
        int cost = 0;
        for (std::size_t k = 0; k < kWindow; ++k)
            cost += IsFixed(tokens[w + k]) ? ByteCost(tokens[w + k]) : kWildcardCost;
        if (w == 0 || cost < bestCost) best = w, bestCost = cost;
    }
    return best;
}

bool FilterCanTake(const std::vector<PatternByte>& tokens)
{
    if (tokens.size() < kWindow) return false;
    if (std::any_of(tokens.begin(), tokens.end(), [](PatternByte t) { return t != -1 && !IsFixed(t); }))
        return false; // matches nothing; the direct scan says so at once
    return std::any_of(tokens.begin(), tokens.end(), IsFixed);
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

// Patterns whose windows are alike share a bucket, so that few nibble combinations pass that no pattern
// of the bucket has.
void Prepare(std::span<const std::vector<PatternByte>> patterns, Prepared& prepared)
{
    prepared.windowAt.assign(patterns.size(), 0);
    std::vector<std::size_t> filtered;
    for (std::size_t p = 0; p < patterns.size(); ++p)
        if (FilterCanTake(patterns[p]))
        {
            prepared.windowAt[p] = ChooseWindow(patterns[p]);
            filtered.push_back(p);
        }
        else
            prepared.direct.push_back(p);
    auto windowKey = [&](std::size_t p)
    {
        std::uint32_t key = 0;
        for (std::size_t k = 0; k < kWindow; ++k)
        {
            const PatternByte token = patterns[p][prepared.windowAt[p] + k];
            key = key << 9 | static_cast<std::uint32_t>(IsFixed(token) ? token : 0x100);
        }
        return key;
    };
    std::stable_sort(filtered.begin(), filtered.end(),
                     [&](std::size_t a, std::size_t b) { return windowKey(a) < windowKey(b); });
    for (std::size_t i = 0; i < filtered.size(); ++i)
    {
        const std::size_t bucket = i * kBuckets / filtered.size();
        prepared.bucketMembers[bucket].push_back(filtered[i]);
        AddToTables(prepared, bucket, patterns[filtered[i]], prepared.windowAt[filtered[i]]);
    }
    for (auto& members : prepared.bucketMembers)
        std::sort(members.begin(), members.end());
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
            if (TokensMatchAt(start, tokens)) Record(found[p], start);
        }
}

TARVOSA_AVX2 __m256i BucketsAt(const std::uint8_t* at, const Prepared& prepared)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i all = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < kWindow; ++k)
    {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
        const __m256i low =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prepared.low[k])),
                                _mm256_and_si256(bytes, nibble));
        const __m256i high =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prepared.high[k])),
                                _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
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
    const std::uint8_t* at = part.first;
    // A block reads kBlock + kWindow - 1 bytes from its first position: all of them inside the stretch.
    while (part.last - at >= static_cast<std::ptrdiff_t>(kBlock) &&
           part.runLast - at >= static_cast<std::ptrdiff_t>(kBlock + kWindow - 1))
    {
        if (part.runLast - at > static_cast<std::ptrdiff_t>(kPrefetchAhead))
            _mm_prefetch(reinterpret_cast<const char*>(at + kPrefetchAhead), _MM_HINT_NTA);
        const __m256i first = BucketsAt(at, prepared);
        const __m256i second = BucketsAt(at + 32, prepared);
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
        CheckBlock32(prepared, patterns, part, at, BucketsAt(copy, prepared), whole, found);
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
struct Job
{
    std::span<const std::vector<PatternByte>> patterns;
    Prepared prepared;
    bool useFilter = false;
    std::vector<Part> parts;
    std::vector<std::vector<Found>> results; // per part, per pattern
    std::atomic<std::size_t> nextPart{0};
    std::atomic<std::size_t> partsDone{0};
};

void ScanPart(const Job& job, std::size_t index, std::vector<Found>& found)
{
    const Part& part = job.parts[index];
    if (job.useFilter)
    {
        FilterPart(job.prepared, job.patterns, part, found.data());
        for (std::size_t p : job.prepared.direct)
            ScanAlone(job.patterns[p], part, found[p]);
    }
    else
        for (std::size_t p = 0; p < job.patterns.size(); ++p)
            ScanAlone(job.patterns[p], part, found[p]);
}

void TakeParts(Job& job)
{
    for (std::size_t index; (index = job.nextPart.fetch_add(1)) < job.parts.size();)
    {
        ScanPart(job, index, job.results[index]);
        job.partsDone.fetch_add(1, std::memory_order_release);
    }
}

// A helper that starts late (the loader may hold it back) finds no part left and ends.
DWORD WINAPI Helper(LPVOID parameter)
{
    auto* job = static_cast<std::shared_ptr<Job>*>(parameter);
    TakeParts(**job);
    delete job;
    return 0;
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

int ByteCost(PatternByte token)
{
    // The single-pattern scanner's ranking, spread so that one common byte outweighs two rare ones.
    const int rank = ByteRank(static_cast<std::uint8_t>(token));
    return rank * rank / 64;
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
                                         unsigned threads, ScanPath path)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    const std::size_t size = ImageSize(base);
    std::vector<PatternMatches> matches(patterns.size());
    auto job = std::make_shared<Job>();
    job->patterns = patterns;
    // Measured on 256 MiB of real code, the filter lets too many candidates through for these patterns
    // (1.4 s against 0.23 s for the per-pattern scans of each 1 MiB part while it sits in the cache), so
    // the best path is the per-pattern one until the filter's windows are chosen better.
    job->useFilter = path == ScanPath::Filter;
    if (job->useFilter) Prepare(patterns, job->prepared);
    job->parts = SplitIntoParts(base, base + size);
    job->results.assign(job->parts.size(), std::vector<Found>(patterns.size()));

    // Helpers only when there is more than one part; the calling thread works too and never waits for a
    // helper that has not started.
    const unsigned helpers = job->parts.size() > 1 && threads > 1 ? std::min(threads, 16u) - 1 : 0;
    for (unsigned h = 0; h < helpers; ++h)
    {
        auto* share = new std::shared_ptr<Job>(job);
        if (HANDLE thread = CreateThread(nullptr, 0, Helper, share, 0, nullptr))
            CloseHandle(thread);
        else
            delete share;
    }
    TakeParts(*job);
    while (job->partsDone.load(std::memory_order_acquire) < job->parts.size())
        SwitchToThread();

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
