// FindPattern on small module images with known contents.
#include "memory/pattern.hpp"

#include "common/fake_image.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr std::size_t kImageSize = 0x3000;

// An image of 0x90 filler with `bytes` written at each offset in `at`.
struct Image : FakeImage
{
    // The filler starts behind the headers, so they stay whole. A `size` below `kHeaderSize` would
    // wrap the length passed to memset.
    Image(std::size_t size = kImageSize) : FakeImage(size)
    {
        std::memset(base() + kHeaderSize, 0x90, size - kHeaderSize);
    }
    // There is no bounds check: `at` may lie past the image's size, as long as the memory there is
    // committed.
    void Put(std::size_t at, std::initializer_list<std::uint8_t> bytes)
    {
        std::copy(bytes.begin(), bytes.end(), base() + at);
    }
    // Offset of the match from the base. Null becomes -1, because 0 is a real result: a match at
    // the base itself.
    std::ptrdiff_t Find(const char* pattern) const
    {
        const std::uint8_t* hit = FindPattern(module(), pattern);
        return hit ? hit - base() : -1;
    }
};

TEST(FindPattern, SeveralMatchesGiveTheLowest)
{
    Image image;
    // The lowest copy is written neither first nor last, so the order of writing can't give the
    // right answer by chance.
    for (std::size_t at : {0x2800u, 0x1234u, 0x2000u})
        image.Put(at, {0xAE, 0x9A, 0xA2, 0x01});
    EXPECT_EQ(image.Find("AE 9A A2 01"), 0x1234);
}

TEST(FindPattern, LowestMatchWithinOneVectorBlock)
{
    Image image;
    image.Put(0x1017, {0xAE, 0x9A, 0xA2, 0x01});
    image.Put(0x1013, {0xAE, 0x9A, 0xA2, 0x01});
    image.Put(0x100B, {0xAE, 0x9A, 0xA2, 0x02}); // the two rarest bytes, but the last token differs
    EXPECT_EQ(image.Find("AE 9A A2 01"), 0x1013);
}

TEST(FindPattern, LeadingWildcardGivesTheWildcardsAddress)
{
    Image image;
    image.Put(0x1501, {0x0F, 0x28, 0xC6, 0x85});
    // The first concrete byte is at 0x1501. One leading wildcard puts the start at 0x1500, three
    // put it at 0x14FE.
    EXPECT_EQ(image.Find("?? 0F 28 ?? 85"), 0x1500);
    EXPECT_EQ(image.Find("?? ?? ?? 0F 28"), 0x14FE);
}

TEST(FindPattern, MatchEndingOnTheLastByte)
{
    Image image;
    image.Put(kImageSize - 4, {0xAE, 0x9A, 0xA2, 0x01});
    EXPECT_EQ(image.Find("AE 9A A2 01"), static_cast<std::ptrdiff_t>(kImageSize - 4));
    EXPECT_EQ(image.Find("AE 9A A2"), static_cast<std::ptrdiff_t>(kImageSize - 4));
    // A2 and 01 are the last two bytes, so the wildcard would fall on offset 0x3000. Even a
    // wildcard needs a byte inside the image.
    EXPECT_EQ(image.Find("A2 01 ??"), -1) << "a match may not reach past the image";
}

TEST(FindPattern, BytesPastTheImageAreNotPartOfIt)
{
    Image image(kImageSize - 0x100); // the pages go on, the image does not
    image.Put(kImageSize - 0x100 - 2, {0xAE, 0x9A});
    image.Put(kImageSize - 0x100, {0xA2, 0x01});
    EXPECT_EQ(image.Find("AE 9A A2 01"), -1);
    EXPECT_EQ(image.Find("A2 01"), -1);
}

TEST(FindPattern, PatternLongerThanTheImageFindsNothing)
{
    Image image(0x100);
    std::string longest;
    for (std::size_t i = 0; i < 0x101; ++i)
        longest += "?? ";
    EXPECT_EQ(image.Find(longest.c_str()), -1);
    // Each token takes three characters, so this drops one token: 0x101 become 0x100.
    longest.resize(longest.size() - 3);
    EXPECT_EQ(image.Find(longest.c_str()), 0) << "exactly the image's size matches at the base";
}

TEST(FindPattern, EmptyPatternMatchesAtTheBase)
{
    Image image;
    EXPECT_EQ(image.Find(""), 0);
}

TEST(FindPattern, NoMatchGivesNull)
{
    Image image;
    EXPECT_EQ(image.Find("AE 9A A2 01"), -1);
}

TEST(FindPattern, ValueAboveFFNeverMatches)
{
    Image image;
    // Reading 100 as 10 and 0 would match "01 100" at 0x1001, and cutting it to its low byte would
    // let "100" match a zero.
    image.Put(0x1000, {0x00, 0x01, 0x10, 0x00});
    EXPECT_EQ(image.Find("01 10"), 0x1001);
    EXPECT_EQ(image.Find("01 100"), -1);
    EXPECT_EQ(image.Find("100"), -1);
}

TEST(FindPattern, CaseAndSpacingDoNotMatter)
{
    Image image;
    image.Put(0x2345, {0xAE, 0x9A, 0xC3});
    // A single ? stands for exactly one byte: here it takes C3 at 0x2347, and the next byte is
    // filler.
    EXPECT_EQ(image.Find("ae  9a ? c3"), -1);
    EXPECT_EQ(image.Find("ae  9a c3"), 0x2345);
    EXPECT_EQ(image.Find("Ae 9A ?"), 0x2345);
}

TEST(FindPattern, TheHeaderIsPartOfTheImage)
{
    Image image;
    EXPECT_EQ(image.Find("4D 5A"), 0);
    EXPECT_EQ(image.Find("50 45 00 00"), 0x40);
}
} // namespace
