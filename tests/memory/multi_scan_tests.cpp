// The one-pass scan of many patterns against the plain byte loop: the same lowest match and the same
// number of matches for every pattern, on random and real-code images, across unreadable pages and at the
// image's end, on every path and with several threads.
#include "memory/multi_scan.hpp"

#include "common/fake_image.hpp"
#include "memory/scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace
{
using Random = std::mt19937_64;
constexpr std::size_t kPage = 0x1000;

std::size_t Pick(Random& random, std::size_t low, std::size_t high)
{
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// The plain loop over the readable stretches: every start, every token, in order.
PatternMatches ByteLoop(const std::uint8_t* base, std::size_t size, const std::vector<PatternByte>& tokens)
{
    PatternMatches result;
    const std::size_t n = tokens.size();
    if (n > size) return result;
    if (n == 0) return {base, size + 1};
    const std::uint8_t* end = base + size;
    for (ReadableRun run = NextReadableRun(base, end); run.first != end; run = NextReadableRun(run.last, end))
        for (const std::uint8_t* at = run.first; at + n <= run.last; ++at)
        {
            std::size_t j = 0;
            while (j < n && (tokens[j] == -1 || tokens[j] == at[j]))
                ++j;
            if (j < n) continue;
            if (!result.lowest) result.lowest = at;
            ++result.count;
        }
    return result;
}

struct Path
{
    ScanPath path;
    unsigned threads;
};

std::vector<Path> PathsToTry()
{
    std::vector<Path> paths = {{ScanPath::Sse2, 1}, {ScanPath::Sse2, 3}};
    if (HasAvx2()) paths.insert(paths.end(), {{ScanPath::Filter, 1}, {ScanPath::Filter, 4}});
    return paths;
}

std::string Describe(const std::vector<PatternByte>& tokens)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string text;
    for (PatternByte t : tokens)
        text += t < 0      ? std::string("?? ")
                : t > 0xFF ? std::string("100 ")
                           : std::string{kHex[t >> 4], kHex[t & 15], ' '};
    return text;
}

// Every path and thread count gives the byte loop's answer for every pattern of the set.
void ExpectSameAsByteLoop(HMODULE module, std::size_t size, const std::vector<std::vector<PatternByte>>& set,
                          const std::string& where)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    ASSERT_EQ(ImageSize(base), size) << where << ": the image's headers must stay whole";
    std::vector<PatternMatches> expected;
    for (const auto& tokens : set)
        expected.push_back(ByteLoop(base, size, tokens));
    for (const Path& path : PathsToTry())
    {
        const std::vector<PatternMatches> actual = ScanPatterns(module, set, path.threads, path.path);
        ASSERT_EQ(actual.size(), set.size());
        for (std::size_t p = 0; p < set.size(); ++p)
        {
            ASSERT_EQ(actual[p].lowest, expected[p].lowest)
                << where << ", path " << static_cast<int>(path.path) << ", " << path.threads
                << " threads, pattern " << Describe(set[p]);
            ASSERT_EQ(actual[p].count, expected[p].count)
                << where << ", path " << static_cast<int>(path.path) << ", pattern " << Describe(set[p]);
        }
    }
}

// Bytes from a small alphabet, so that window bytes and partial matches are everywhere.
void FillImage(Random& random, const FakeImage& image)
{
    const std::size_t alphabet = Pick(random, 2, 8);
    for (std::size_t i = FakeImage::kHeaderSize; i < image.size(); ++i)
        image.base()[i] = static_cast<std::uint8_t>(0xA0 + Pick(random, 0, alphabet - 1));
}

// A stretch of `code` with some bytes made wildcards; some very short, some longer than the image, some
// with a byte that occurs nowhere, some with a token above FF.
std::vector<PatternByte> MakePattern(Random& random, const std::uint8_t* code, std::size_t size)
{
    std::size_t length = Pick(random, 1, 40);
    if (Pick(random, 0, 29) == 0) length = size + Pick(random, 0, 2);
    if (Pick(random, 0, 9) == 0) length = Pick(random, 0, 3);
    std::vector<PatternByte> tokens(length);
    const std::size_t from = length <= size ? Pick(random, 0, size - length) : 0;
    const unsigned wildcardPercent = static_cast<unsigned>(Pick(random, 0, 70));
    for (std::size_t j = 0; j < length; ++j)
        tokens[j] = Pick(random, 0, 99) < wildcardPercent ? -1 : (from + j < size ? code[from + j] : 0xA0);
    if (length == 0) return tokens;
    if (Pick(random, 0, 3) == 0) tokens.front() = -1;
    if (Pick(random, 0, 3) == 0) tokens.back() = -1;
    if (Pick(random, 0, 9) == 0)
        tokens[Pick(random, 0, length - 1)] = static_cast<PatternByte>(Pick(random, 0, 0x9F));
    if (Pick(random, 0, 49) == 0) tokens[Pick(random, 0, length - 1)] = 0x100;
    return tokens;
}

// Concrete bytes of the pattern at random places: at the last start, across page boundaries, close
// together, and (with slack behind the image) running over the image's end, where a scan that reads too
// far would find it.
void Plant(Random& random, const FakeImage& image, const std::vector<PatternByte>& tokens, bool slack)
{
    const std::size_t size = image.size(), n = tokens.size();
    if (n == 0 || n + FakeImage::kHeaderSize > size) return;
    auto put = [&](std::size_t at)
    {
        for (std::size_t j = 0; j < n; ++j)
            if (tokens[j] >= 0 && tokens[j] <= 0xFF)
                image.base()[at + j] = static_cast<std::uint8_t>(tokens[j]);
    };
    if (slack && n > 1 && Pick(random, 0, 2) == 0)
        put(size - n + Pick(random, 1, std::min<std::size_t>(n - 1, 16)));
    const std::size_t copies = Pick(random, 0, 4);
    for (std::size_t c = 0; c < copies; ++c)
    {
        std::size_t at = Pick(random, FakeImage::kHeaderSize, size - n);
        if (c == 0 && Pick(random, 0, 1)) at = size - n;
        if (c == 1 && size > 2 * kPage && n < kPage - FakeImage::kHeaderSize)
            at = std::max(FakeImage::kHeaderSize, kPage - Pick(random, 0, n));
        put(at);
    }
    if (Pick(random, 0, 4) == 0) // overlapping copies: many matches close together
        for (std::size_t at = Pick(random, FakeImage::kHeaderSize, size - n), k = 0; k < 8 && at + n <= size;
             ++k, at += Pick(random, 1, 3))
            put(at);
}

// Random pages of the image made unreadable after planting: guard, no access, or decommitted.
void PunchHoles(Random& random, const FakeImage& image)
{
    const std::size_t pages = image.size() / kPage;
    for (std::size_t page = 2; page < pages; ++page) // the headers stay readable
    {
        if (Pick(random, 0, 5) != 0) continue;
        DWORD old = 0;
        std::uint8_t* at = image.base() + page * kPage;
        const std::size_t kind = Pick(random, 0, 2);
        if (kind == 0) VirtualProtect(at, kPage, PAGE_READWRITE | PAGE_GUARD, &old);
        if (kind == 1) VirtualProtect(at, kPage, PAGE_NOACCESS, &old);
        if (kind == 2) VirtualFree(at, kPage, MEM_DECOMMIT);
    }
}

TEST(ScanPatterns, AgreesWithTheByteLoopOnRandomImagesAndPatternSets)
{
    Random random(20261222);
    for (int round = 0; round < 100; ++round)
    {
        // Whole pages are followed by a page that is only reserved, so that reading past the end faults;
        // other sizes by committed slack. Some images are large enough to be shared among threads.
        const bool wholePages = round % 3 == 0;
        const std::size_t size = wholePages       ? kPage * Pick(random, 1, 8)
                                 : round % 8 == 1 ? Pick(random, 0x40000, 0x120000)
                                                  : Pick(random, FakeImage::kHeaderSize + 1, 0x5000);
        FakeImage image(size, wholePages ? size : size + kPage, size + kPage);
        FillImage(random, image);
        std::vector<std::vector<PatternByte>> set;
        const std::size_t patterns = Pick(random, 1, 40);
        for (std::size_t p = 0; p < patterns; ++p)
        {
            if (!set.empty() && Pick(random, 0, 9) == 0) // the same pattern twice, or one inside another
            {
                std::vector<PatternByte> copy = set[Pick(random, 0, set.size() - 1)];
                if (copy.size() > 2 && Pick(random, 0, 1)) copy.erase(copy.begin());
                set.push_back(copy);
                continue;
            }
            set.push_back(
                MakePattern(random, image.base() + FakeImage::kHeaderSize, size - FakeImage::kHeaderSize));
            Plant(random, image, set.back(), !wholePages);
        }
        if (round % 2 == 1) PunchHoles(random, image);
        ExpectSameAsByteLoop(image.module(), size, set,
                             "round " + std::to_string(round) + ", size " + std::to_string(size));
    }
}

// Real x86-64 code: this test program's own image and a system DLL, with patterns cut from their code.
TEST(ScanPatterns, AgreesWithTheByteLoopOnRealCode)
{
    Random random(7);
    for (HMODULE module : {GetModuleHandleW(nullptr), GetModuleHandleW(L"kernelbase.dll")})
    {
        ASSERT_NE(module, nullptr);
        const auto* base = reinterpret_cast<const std::uint8_t*>(module);
        const std::size_t size = ImageSize(base);
        const ReadableRun code = NextReadableRun(base + kPage, base + size); // past the headers
        const std::size_t length = static_cast<std::size_t>(code.last - code.first);
        ASSERT_GT(length, kPage);
        std::vector<std::vector<PatternByte>> set;
        for (int p = 0; p < 48; ++p)
            set.push_back(p % 8 == 0 ? std::vector<PatternByte>{0x48, 0x8B, -1, 0x24} // many matches
                                     : MakePattern(random, code.first, length));
        ExpectSameAsByteLoop(module, size, set, "real code");
    }
}

TEST(ScanPatterns, UnreadableHeadersFindNothing)
{
    FakeImage image(4 * kPage);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(image.base(), kPage, PAGE_NOACCESS, &old));
    const std::vector<std::vector<PatternByte>> set = {{0x00, 0x00, 0x00}, {-1}};
    for (const Path& path : PathsToTry())
        for (const PatternMatches& found : ScanPatterns(image.module(), set, path.threads, path.path))
            EXPECT_EQ(found.lowest, nullptr);
    ASSERT_TRUE(VirtualProtect(image.base(), kPage, PAGE_READWRITE, &old));
}
} // namespace
