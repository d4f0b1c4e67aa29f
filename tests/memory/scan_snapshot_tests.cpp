// FindPattern answering from the start-up pass: every answer equals a fresh scan of the image at that
// moment, also after writes into the image that break a stored match or make a new, lower one.
#include "memory/pattern.hpp"

#include "common/fake_image.hpp"
#include "memory/scan.hpp"
#include "memory/scan_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace
{
using Random = std::mt19937_64;

std::size_t Pick(Random& random, std::size_t low, std::size_t high)
{
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
}

constexpr const char* kLoad = "48 8B ?? 24";       // mov r64, [rsp + disp8]
constexpr const char* kCall = "E8 ?? ?? ?? ?? 90"; // call rel32; nop
constexpr const char* kRare = "AE AE 9A ?? 9A";    // occurs only where a test writes it
constexpr const char* kPatterns[] = {kLoad, kCall, kRare};

// A small image with the load at 0x400 and 0x900 and the call at 0x600; the snapshot is dropped after.
class SnapshotTest : public ::testing::Test
{
  protected:
    SnapshotTest() : image_(0x2000)
    {
        std::memset(image_.base() + FakeImage::kHeaderSize, 0x90, image_.size() - FakeImage::kHeaderSize);
        Put(0x400, {0x48, 0x8B, 0x44, 0x24});
        Put(0x900, {0x48, 0x8B, 0x4C, 0x24});
        Put(0x600, {0xE8, 1, 2, 3, 4, 0x90});
        TakeScanSnapshot(image_.module(), kPatterns);
    }
    ~SnapshotTest() override { DropScanSnapshot(); }

    void Put(std::size_t at, std::initializer_list<std::uint8_t> bytes) const
    {
        std::memcpy(image_.base() + at, bytes.begin(), bytes.size());
    }
    // A write the way the fixes make them: noted, then stored.
    void Write(std::size_t at, std::initializer_list<std::uint8_t> bytes) const
    {
        NoteImageWrite(image_.base() + at, bytes.size());
        Put(at, bytes);
    }
    std::ptrdiff_t Find(const char* pattern) const
    {
        const std::uint8_t* hit = FindPattern(image_.module(), pattern);
        return hit ? hit - image_.base() : -1;
    }
    std::ptrdiff_t Fresh(const char* pattern) const
    {
        const std::uint8_t* hit = ScanImage(image_.module(), ParsePattern(pattern));
        return hit ? hit - image_.base() : -1;
    }

    FakeImage image_;
};

TEST_F(SnapshotTest, AnswersAndCountsAsTheScanFound)
{
    EXPECT_EQ(Find(kLoad), 0x400);
    EXPECT_EQ(Find(kCall), 0x600);
    EXPECT_EQ(Find(kRare), -1);
    EXPECT_EQ(SnapshotMatchCount(image_.module(), kLoad), 2u);
    EXPECT_EQ(SnapshotMatchCount(image_.module(), kCall), 1u);
    EXPECT_EQ(SnapshotMatchCount(image_.module(), kRare), 0u);
}

TEST_F(SnapshotTest, EveryAnswerFollowsTheWritesSinceThePass)
{
    struct Case
    {
        std::size_t at;
        std::initializer_list<std::uint8_t> bytes;
        const char* pattern;
        std::ptrdiff_t expected;
        const char* why;
    };
    const Case cases[] = {
        {0x402, {0x55}, kLoad, 0x400, "a wildcard byte of the stored match changed: it still matches"},
        {0x401, {0x89}, kLoad, 0x900, "the stored match broken: the next one up"},
        {0x200, {0x48, 0x8B, 0x00, 0x24}, kLoad, 0x200, "a new match below the stored one"},
        {0x1FFA, {0xAE, 0xAE, 0x9A, 0x00, 0x9A}, kRare, 0x1FFA, "a match where there was none, at the end"},
        {0x5FE,
         {0xE8, 0x90, 0xE8, 1, 2, 0x90},
         kCall,
         0x5FE,
         "a new match overlapping the stored one, two lower"},
        {0x5FE, {0x90}, kCall, 0x600, "that one broken again: back to the pass's match"},
        {0x200, {0x90}, kLoad, 0x900, "the new match broken: the next one up"},
    };
    // In order: each case starts from the image the cases before it left.
    for (const Case& c : cases)
    {
        Write(c.at, c.bytes);
        EXPECT_EQ(Find(c.pattern), c.expected) << c.why;
        for (const char* pattern : kPatterns)
            EXPECT_EQ(Find(pattern), Fresh(pattern)) << c.why;
    }
}

TEST_F(SnapshotTest, AWriteThatNobodyNotedIsNotSeenButOtherPatternsScanAfresh)
{
    Put(0x300, {0x48, 0x8B, 0x00, 0x24});
    EXPECT_EQ(Find(kLoad), 0x400) << "the snapshot holds the pass's answer until a write is noted";
    EXPECT_EQ(Find("48 8B 00 24"), 0x300) << "a pattern the pass did not scan is scanned afresh";
    DropScanSnapshot();
    EXPECT_EQ(Find(kLoad), 0x300) << "without the snapshot every scan is fresh";
}

TEST_F(SnapshotTest, AnotherModuleIsScannedAfresh)
{
    FakeImage other(0x2000);
    std::memset(other.base() + FakeImage::kHeaderSize, 0x90, other.size() - FakeImage::kHeaderSize);
    std::memcpy(other.base() + 0x700, "\xAE\xAE\x9A\x01\x9A", 5);
    EXPECT_EQ(FindPattern(other.module(), kRare), other.base() + 0x700);
}

// Random writes into a random image, each noted; after each one every pattern's answer equals a fresh scan.
TEST(ScanSnapshot, AfterRandomWritesEveryAnswerIsAFreshScan)
{
    Random random(99);
    for (int round = 0; round < 40; ++round)
    {
        FakeImage image(Pick(random, 0x200, 0x3000));
        const std::size_t size = image.size();
        for (std::size_t i = FakeImage::kHeaderSize; i < size; ++i)
            image.base()[i] = static_cast<std::uint8_t>(0xA0 + Pick(random, 0, 2));
        static const char* const kDigits[] = {"A0 ", "A1 ", "A2 "};
        std::vector<std::string> texts;
        for (int p = 0; p < 12; ++p)
        {
            std::string text;
            const std::size_t length = Pick(random, 1, 8);
            for (std::size_t j = 0; j < length; ++j)
                text += Pick(random, 0, 3) == 0 ? "?? " : kDigits[Pick(random, 0, 2)];
            text.pop_back();
            texts.push_back(text);
        }
        std::vector<const char*> patterns;
        for (const std::string& text : texts)
            patterns.push_back(text.c_str());
        TakeScanSnapshot(image.module(), patterns, round % 2 ? 3 : 1);
        for (int w = 0; w < 30; ++w)
        {
            const std::size_t length = Pick(random, 1, 16);
            const std::size_t at = Pick(random, FakeImage::kHeaderSize, size - 1);
            const std::size_t stored = std::min(length, size - at);
            NoteImageWrite(image.base() + at, stored);
            for (std::size_t j = 0; j < stored; ++j)
                image.base()[at + j] = static_cast<std::uint8_t>(0xA0 + Pick(random, 0, 2));
            // Only some patterns are asked each time: the others catch up on several writes at once.
            for (const std::string& text : texts)
            {
                if (Pick(random, 0, 2) != 0) continue;
                ASSERT_EQ(FindPattern(image.module(), text.c_str()),
                          ScanImage(image.module(), ParsePattern(text.c_str())))
                    << "round " << round << ", write " << w << ", pattern " << text;
            }
        }
        for (const std::string& text : texts)
            ASSERT_EQ(FindPattern(image.module(), text.c_str()),
                      ScanImage(image.module(), ParsePattern(text.c_str())))
                << "round " << round << ", pattern " << text;
        DropScanSnapshot();
    }
}
} // namespace
