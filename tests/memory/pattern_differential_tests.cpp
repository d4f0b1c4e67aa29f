// FindPattern against the plain reference scan on many random images and patterns.
#include "memory/pattern.hpp"

#include "common/fake_image.hpp"
#include "common/reference_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace
{
using Random = std::mt19937_64;

std::size_t Pick(Random& random, std::size_t low, std::size_t high)
{
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

// Bytes from a small alphabet, so that anchor bytes and partial matches are everywhere.
void FillImage(Random& random, const FakeImage& image)
{
    const std::size_t alphabet = Pick(random, 2, 6);
    for (std::size_t i = FakeImage::kHeaderSize; i < image.size(); ++i)
        image.base()[i] = static_cast<std::uint8_t>(0xA0 + Pick(random, 0, alphabet - 1));
}

std::string Token(PatternByte token)
{
    static const char* const kHex = "0123456789ABCDEF";
    if (token < 0) return "??";
    return {kHex[token >> 4], kHex[token & 15]};
}

// A stretch of the image with some bytes turned into wildcards; sometimes copied to several places,
// to the very end, or made longer than the image.
std::vector<PatternByte> MakePattern(Random& random, const FakeImage& image)
{
    const std::size_t size = image.size();
    std::size_t length = Pick(random, 1, 64);
    if (Pick(random, 0, 19) == 0) length = size + Pick(random, 0, 3) - 1; // around the image's size
    std::vector<PatternByte> tokens(length);
    const std::size_t from = length <= size ? Pick(random, 0, size - length) : 0;
    const unsigned wildcardPercent = static_cast<unsigned>(Pick(random, 0, 60));
    for (std::size_t j = 0; j < length; ++j)
    {
        const bool wild = Pick(random, 0, 99) < wildcardPercent;
        tokens[j] = wild ? -1 : (from + j < size ? image.base()[from + j] : 0xA0);
    }
    if (Pick(random, 0, 3) == 0) tokens.front() = -1;
    if (Pick(random, 0, 3) == 0) tokens.back() = -1;
    if (Pick(random, 0, 2) == 0) // a byte outside the image's alphabet: found only where planted
        tokens[Pick(random, 0, length - 1)] = static_cast<PatternByte>(Pick(random, 0, 0x9F));
    return tokens;
}

// Puts concrete bytes of the pattern at random places, at the last possible start in particular. With
// `slack` (committed bytes behind the image) also a copy that starts past the last start and so runs over
// the image's end: a scan that reads past the end would report it.
void Plant(Random& random, const FakeImage& image, const std::vector<PatternByte>& tokens, bool slack)
{
    const std::size_t size = image.size();
    if (tokens.size() + FakeImage::kHeaderSize > size) return;
    if (slack && tokens.size() > 1 && tokens.size() <= 64 && Pick(random, 0, 2) == 0)
    {
        const std::size_t at =
            size - tokens.size() + Pick(random, 1, std::min<std::size_t>(tokens.size() - 1, 16));
        for (std::size_t j = 0; j < tokens.size(); ++j)
            if (tokens[j] >= 0) image.base()[at + j] = static_cast<std::uint8_t>(tokens[j]);
    }
    const std::size_t copies = Pick(random, 0, 1) ? 0 : Pick(random, 1, 3);
    for (std::size_t c = 0; c < copies; ++c)
    {
        const std::size_t at = c == 0 && Pick(random, 0, 1)
                                   ? size - tokens.size()
                                   : Pick(random, FakeImage::kHeaderSize, size - tokens.size());
        for (std::size_t j = 0; j < tokens.size(); ++j)
            if (tokens[j] >= 0) image.base()[at + j] = static_cast<std::uint8_t>(tokens[j]);
    }
}

TEST(FindPattern, AgreesWithThePlainScan)
{
    Random random(20240611);
    int found = 0, total = 0, atLastStart = 0, tooLong = 0;
    for (int round = 0; round < 400; ++round)
    {
        // Sizes around the vector widths and page sizes, and some larger images. Whole pages are followed by
        // a page that is only reserved, so that reading past the end faults; other sizes by committed slack.
        constexpr std::size_t kPage = 0x1000;
        const bool wholePages = round % 4 == 0;
        const std::size_t size = wholePages        ? kPage * Pick(random, 1, 5)
                                 : round % 10 == 1 ? Pick(random, 0x10000, 0x40000)
                                                   : Pick(random, FakeImage::kHeaderSize, 0x2100);
        FakeImage image(size, wholePages ? size : size + kPage, size + kPage);
        FillImage(random, image);
        for (int p = 0; p < 25; ++p)
        {
            const std::vector<PatternByte> tokens = MakePattern(random, image);
            Plant(random, image, tokens, !wholePages);
            std::string text;
            for (PatternByte t : tokens)
                text += Token(t) + ' ';
            if (!text.empty()) text.pop_back();
            const std::uint8_t* expected = ReferenceScan(image.base(), image.size(), tokens);
            const std::uint8_t* actual = FindPattern(image.module(), text.c_str());
            ASSERT_EQ(actual, expected)
                << "round " << round << ", image size " << size << ", pattern " << text
                << ", expected offset " << (expected ? expected - image.base() : -1);
            found += expected != nullptr;
            ++total;
            atLastStart += expected && expected + tokens.size() == image.base() + size;
            tooLong += tokens.size() > size;
        }
    }
    // The cases must exercise both outcomes a good deal.
    EXPECT_GT(found, total / 4);
    EXPECT_LT(found, total - total / 6);
    EXPECT_GT(atLastStart, 100);
    EXPECT_GT(tooLong, 100);
}
} // namespace
