// How fast FindPattern scans a game-sized image of real machine code, against the plain byte-by-byte scan
// and against one pass of memchr (and of a plain SSE2 byte search) over a buffer of the same size.
//   scan_bench.exe <corpus of x86-64 code> [image MiB]
#include "memory/multi_scan.hpp"
#include "memory/pattern.hpp"

#include "common/fix_patterns.hpp"
#include "common/reference_scan.hpp"

#include <windows.h>

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace
{
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPlantSpacing = 2048; // the patterns sit in the image's last 24 * 2 KiB
constexpr std::uint8_t kAbsentByte = 0xAE;  // the byte the memchr passes look for

volatile std::uintptr_t sink;                                        // keeps every scan's result alive
const std::vector<PatternStep> kGameCodePatterns = AllFixPatterns(); // the plugin's 24, in its order

double Seconds()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Fastest of `runs` timings of `scan`, in milliseconds: the machine may be busy with other work.
template <typename Scan> double BestMs(int runs, Scan scan)
{
    double best = 1e30;
    for (int r = 0; r < runs; ++r)
    {
        const double start = Seconds();
        sink = reinterpret_cast<std::uintptr_t>(scan());
        best = std::min(best, (Seconds() - start) * 1000.0);
    }
    return best;
}

// memchr as a plain SSE2 loop, 64 bytes at a time and with the same prefetch as FindPattern: about what
// the memory can deliver to one thread.
const std::uint8_t* VectorByteSearch(const std::uint8_t* data, std::size_t size, std::uint8_t value)
{
    const __m128i want = _mm_set1_epi8(static_cast<char>(value));
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64)
    {
        if (i + 2048 < size) _mm_prefetch(reinterpret_cast<const char*>(data + i + 2048), _MM_HINT_NTA);
        const auto* at = reinterpret_cast<const __m128i*>(data + i);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at), want),
                                                      _mm_cmpeq_epi8(_mm_loadu_si128(at + 1), want)),
                                         _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(at + 2), want),
                                                      _mm_cmpeq_epi8(_mm_loadu_si128(at + 3), want)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i < size; ++i)
        if (data[i] == value) return data + i;
    return nullptr;
}

std::vector<std::uint8_t> ReadFile(const char* path)
{
    std::vector<std::uint8_t> data;
    if (FILE* file = std::fopen(path, "rb"))
    {
        std::uint8_t chunk[1 << 16];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0;)
            data.insert(data.end(), chunk, chunk + got);
        std::fclose(file);
    }
    return data;
}

// The corpus repeated to `size` bytes, behind the PE header fields FindPattern reads.
std::uint8_t* BuildImage(const std::vector<std::uint8_t>& corpus, std::size_t size)
{
    auto* image =
        static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    for (std::size_t at = 0; at < size; at += corpus.size())
        std::memcpy(image + at, corpus.data(), std::min(corpus.size(), size - at));
    const std::int32_t lfanew = 0x40;
    const auto sizeOfImage = static_cast<std::uint32_t>(size);
    std::memcpy(image, "MZ", 2);
    std::memcpy(image + 0x3C, &lfanew, 4);
    std::memcpy(image + lfanew, "PE\0\0", 4);
    std::memcpy(image + lfanew + 0x50, &sizeOfImage, 4);
    return image;
}

std::uint8_t* PlantedAt(std::uint8_t* image, std::size_t size, std::size_t index)
{
    return image + size - (std::size(kGameCodePatterns) - index) * kPlantSpacing;
}

// Writes the fixed bytes of each pattern near the image's end (its wildcards keep the code that was there),
// then breaks every earlier occurrence in the real code so that each scan has to reach its planted copy.
// Gives the number of earlier occurrences broken.
int PlantPatterns(std::uint8_t* image, std::size_t size)
{
    for (std::size_t p = 0; p < std::size(kGameCodePatterns); ++p)
    {
        const std::vector<PatternByte> tokens = ParsePattern(kGameCodePatterns[p].pattern);
        for (std::size_t j = 0; j < tokens.size(); ++j)
            if (tokens[j] >= 0) PlantedAt(image, size, p)[j] = static_cast<std::uint8_t>(tokens[j]);
    }
    int broken = 0;
    for (bool again = true; again;)
    {
        again = false;
        for (std::size_t p = 0; p < std::size(kGameCodePatterns); ++p)
        {
            const std::vector<PatternByte> tokens = ParsePattern(kGameCodePatterns[p].pattern);
            const std::size_t fixed = static_cast<std::size_t>(
                std::find_if(tokens.begin(), tokens.end(), [](PatternByte t) { return t >= 0; }) -
                tokens.begin());
            // Only real code before the planted patterns is changed; a match among them would show below.
            for (std::uint8_t* hit;
                 (hit = FindPattern(reinterpret_cast<HMODULE>(image), kGameCodePatterns[p].pattern)) &&
                 hit < PlantedAt(image, size, 0);)
            {
                hit[fixed] ^= 0xFF;
                ++broken;
                again = true;
            }
        }
    }
    return broken;
}
// The one pass over the image for all 24 patterns, on each path and thread count, against the 24 plain
// scans and one SSE2 read of the image. False when a pass did not find every planted copy.
bool OnePassRows(HMODULE module, std::uint8_t* image, std::size_t size, double reference, double oneRead)
{
    std::vector<std::vector<PatternByte>> patterns;
    for (const PatternStep& pattern : kGameCodePatterns)
        patterns.push_back(ParsePattern(pattern.pattern));
    struct Row
    {
        const char* name;
        ScanPath path;
        unsigned threads;
    };
    const Row rows[] = {{"SSE2, one scan per pattern", ScanPath::Sse2, 1},
                        {"SSE2, one scan per pattern, 2 threads", ScanPath::Sse2, 2},
                        {"SSE2, one scan per pattern, 4 threads", ScanPath::Sse2, 4},
                        {"AVX2 filter, 1 thread", ScanPath::Filter, 1},
                        {"AVX2 filter, 2 threads", ScanPath::Filter, 2},
                        {"AVX2 filter, 4 threads", ScanPath::Filter, 4},
                        {"AVX2 filter, 8 threads (as the plugin runs it)", ScanPath::Filter, 8}};
    bool allFound = true;
    for (const Row& row : rows)
    {
        if (row.path == ScanPath::Filter && !HasAvx2()) continue;
        std::vector<PatternMatches> found;
        const double ms = BestMs(row.path == ScanPath::Sse2 ? 3 : 11,
                                 [&]
                                 {
                                     found = ScanPatterns(module, patterns, row.threads, row.path);
                                     return found.data();
                                 });
        for (std::size_t p = 0; p < patterns.size(); ++p)
            allFound = allFound && found[p].lowest == PlantedAt(image, size, p) && found[p].count == 1;
        std::printf("| all 24, one pass: %s | %.1f | %.1f | %.0f | | %.1f | %.0fx | | %.2f |\n", row.name, ms,
                    static_cast<double>(size) / (1u << 30) / (ms / 1000.0), reference, oneRead,
                    reference / ms, ms / oneRead);
        std::fflush(stdout);
    }
    return allFound;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: scan_bench <corpus of x86-64 code> [image MiB]\n");
        return 2;
    }
    const std::vector<std::uint8_t> corpus = ReadFile(argv[1]);
    const std::size_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256) * kMiB;
    if (corpus.empty() || size < 2 * std::size(kGameCodePatterns) * kPlantSpacing)
    {
        std::fprintf(stderr, "scan_bench: no corpus at %s, or image too small\n", argv[1]);
        return 2;
    }
    std::uint8_t* image = BuildImage(corpus, size);
    const int broken = PlantPatterns(image, size);

    // The same amount of code, without the byte that the memchr passes look for.
    auto* plain =
        static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    std::replace_copy(image, image + size, plain, kAbsentByte, static_cast<std::uint8_t>(kAbsentByte + 1));

    std::printf(
        "Image: %zu MiB of x86-64 code from a %zu-byte corpus, %d earlier occurrences of the patterns "
        "broken, patterns in the last %zu KiB.\n\n",
        size / kMiB, corpus.size(), broken, std::size(kGameCodePatterns) * kPlantSpacing / 1024);
    std::printf("| pattern | FindPattern ms | GiB/s | reference ms | memchr ms | SSE2 pass ms | "
                "reference / FindPattern | FindPattern / memchr | FindPattern / SSE2 pass |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    const auto module = reinterpret_cast<HMODULE>(image);
    bool allFound = true;
    double worstSpeedup = 1e30, worstVsMemchr = 0, worstVsVector = 0;
    double sumFast = 0, sumReference = 0, sumVector = 0;
    for (std::size_t p = 0; p < std::size(kGameCodePatterns); ++p)
    {
        const PatternStep& pattern = kGameCodePatterns[p];
        const std::vector<PatternByte> tokens = ParsePattern(pattern.pattern);
        allFound = allFound && FindPattern(module, pattern.pattern) == PlantedAt(image, size, p) &&
                   ReferenceScan(image, size, tokens) == PlantedAt(image, size, p);
        const double fast = BestMs(21, [&] { return FindPattern(module, pattern.pattern); });
        const double reference =
            BestMs(3, [&] { return ReferenceScan(image, size, ParsePattern(pattern.pattern)); });
        const double crt = BestMs(3, [&] { return std::memchr(plain, kAbsentByte, size); });
        const double vector = BestMs(21, [&] { return VectorByteSearch(plain, size, kAbsentByte); });
        sumFast += fast, sumReference += reference, sumVector += vector;
        worstSpeedup = std::min(worstSpeedup, reference / fast);
        worstVsMemchr = std::max(worstVsMemchr, fast / crt);
        worstVsVector = std::max(worstVsVector, fast / vector);
        std::printf("| %s | %.1f | %.1f | %.0f | %.1f | %.1f | %.0fx | %.2f | %.2f |\n", pattern.label, fast,
                    static_cast<double>(size) / (1u << 30) / (fast / 1000.0), reference, crt, vector,
                    reference / fast, fast / crt, fast / vector);
        std::fflush(stdout);
    }
    std::printf("| all 24, one FindPattern each | %.1f | | %.0f | | %.1f | %.0fx | | %.2f |\n", sumFast,
                sumReference, sumVector, sumReference / sumFast, sumFast / sumVector);
    allFound = OnePassRows(module, image, size, sumReference, sumVector / 24.0) && allFound;
    std::printf("\nEvery scan found its planted copy, with FindPattern, the one pass and the reference: %s\n",
                allFound ? "yes" : "NO");
    std::printf("Worst: %.0fx faster than the reference; %.2f x memchr; %.2f x the SSE2 pass.\n",
                worstSpeedup, worstVsMemchr, worstVsVector);
    return allFound ? 0 : 1;
}
