// IntroSkip on a small image that stands in for the game's module.
#include "fixes/fixes.hpp"

#include "common/fake_image.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "plugin.hpp"
#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
// mov dword [r8+10h], 4; jmp +0Ah; mov dword [r8+10h], 3; jmp +0; mov al, [rcx+18h]; mov [r8+20h], al;
// mov byte [r8+14h], 1
constexpr std::uint8_t kStartStage[] = {0x41, 0xC7, 0x40, 0x10, 0x04, 0x00, 0x00, 0x00, 0xEB, 0x0A, 0x41,
                                        0xC7, 0x40, 0x10, 0x03, 0x00, 0x00, 0x00, 0xEB, 0x00, 0x8A, 0x41,
                                        0x18, 0x41, 0x88, 0x40, 0x20, 0x41, 0xC6, 0x40, 0x14, 0x01, 0xC3};
// Both offsets lie past the header and inside the 0x3000-byte image. kFirst must stay the lower
// one, because the first test expects the change and the logged address there.
constexpr std::size_t kFirst = 0x1234, kSecond = 0x2345;

// The game's module replaced by an image holding the code twice, with the settings and names the fix uses.
class IntroSkipTest : public ::testing::Test
{
  protected:
    IntroSkipTest() : image_(0x3000)
    {
        // Only the bytes after the header are filled, so the header keeps its contents and
        // exeModule can still be read as a module.
        std::memset(image_.base() + FakeImage::kHeaderSize, 0xCC, image_.size() - FakeImage::kHeaderSize);
        std::memcpy(image_.base() + kFirst, kStartStage, sizeof(kStartStage));
        std::memcpy(image_.base() + kSecond, kStartStage, sizeof(kStartStage));
        DWORD old = 0;
        // This comes after the copies, since the pages can't be written from here on: IntroSkip
        // has to lift the protection itself, and a test that edits the image must do so first.
        VirtualProtect(image_.base(), image_.size(), PAGE_EXECUTE_READ, &old);
        savedModule_ = exeModule;
        savedName_ = sGameExeName;
        savedSetting_ = bIntroSkip;
        exeModule = image_.module();
        sGameExeName = "Game.exe";
    }
    // The globals go back before image_ is destroyed, since members outlive the destructor's body.
    ~IntroSkipTest() override
    {
        exeModule = savedModule_;
        sGameExeName = savedName_;
        bIntroSkip = savedSetting_;
    }
    bool Unchanged(std::size_t at) const
    {
        return std::memcmp(image_.base() + at, kStartStage, sizeof(kStartStage)) == 0;
    }

    FakeImage image_;
    LogCapture log_;

  private:
    HMODULE savedModule_;
    std::string savedName_;
    bool savedSetting_;
};

DWORD ProtectionOf(const void* at)
{
    // Zeroed, so a failed query yields 0, which differs from the protection the test expects.
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(at, &region, sizeof(region));
    return region.Protect;
}

TEST_F(IntroSkipTest, ChangesOnlyTheLowestMatch)
{
    bIntroSkip = true;
    IntroSkip();
    const std::uint8_t* first = image_.base() + kFirst;
    // Offset 4 is the low byte of the first constant, 4, and offset 31 is the constant of the last
    // mov, 1. They become 7 and 3.
    EXPECT_EQ(first[4], 7);
    EXPECT_EQ(first[31], 3);
    std::uint8_t expected[sizeof(kStartStage)];
    std::memcpy(expected, kStartStage, sizeof(expected));
    expected[4] = 7;
    expected[31] = 3;
    EXPECT_EQ(std::memcmp(first, expected, sizeof(expected)), 0) << "no other byte changes";
    EXPECT_TRUE(Unchanged(kSecond));
    EXPECT_EQ(ProtectionOf(first), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[info] Intro Skip: Logos: Address is Game.exe+1234"});
}

TEST_F(IntroSkipTest, SettingOffScansAndLogsNothing)
{
    bIntroSkip = false;
    IntroSkip();
    EXPECT_TRUE(Unchanged(kFirst));
    EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(IntroSkipTest, MissingPatternLogsOneErrorAndChangesNothing)
{
    DWORD old = 0;
    VirtualProtect(image_.base(), image_.size(), PAGE_READWRITE, &old);
    // Both copies are broken, or the scan would still find the second one.
    image_.base()[kFirst + 14] = 0x02; // the second constant, 3, is part of the pattern
    image_.base()[kSecond + 14] = 0x02;
    bIntroSkip = true;
    IntroSkip();
    // Byte 14 differs now, so Unchanged() would return false; the two bytes the fix writes are
    // checked instead.
    EXPECT_EQ(image_.base()[kFirst + 4], 4);
    EXPECT_EQ(image_.base()[kFirst + 31], 1);
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[error] Intro Skip: Pattern scan(s) failed."});
}
} // namespace
