// An image with pages that cannot be read in the middle: the scan goes around them without touching them.
#include "memory/pattern.hpp"

#include "common/fake_image.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr std::size_t kPage = 0x1000;
// The first byte differs from the 0x90 that fills the image, so the filler cannot begin a match.
// kPattern has to spell the same eight bytes.
constexpr std::uint8_t kCode[] = {0xAE, 0x9A, 0xA2, 0x01, 0x02, 0x03, 0x04, 0x05};
constexpr const char* kPattern = "AE 9A A2 01 02 03 04 05";

// Pages: 0, 1 readable; 2 guard; 3 no access; 4 readable; 5 reserved only; 6 readable.
class HoleyImage : public FakeImage
{
  public:
    // The fill starts behind the headers, so what FakeImage put there stays.
    HoleyImage() : FakeImage(7 * kPage) { std::memset(base() + kHeaderSize, 0x90, size() - kHeaderSize); }

    std::uint8_t* Page(std::size_t n) const { return base() + n * kPage; }
    void Put(std::uint8_t* at) const { std::memcpy(at, kCode, sizeof(kCode)); }
    // Makes the holes; everything the test wants in them must be written before.
    void Punch() const
    {
        DWORD old = 0;
        // Windows clears the guard bit on the first access to the page, so a guard still set after
        // a scan shows that the scan stayed out.
        ASSERT_TRUE(VirtualProtect(Page(2), kPage, PAGE_READWRITE | PAGE_GUARD, &old));
        ASSERT_TRUE(VirtualProtect(Page(3), kPage, PAGE_NOACCESS, &old));
        // Decommitting keeps the address range reserved: page 6 stays where it was, and page 5
        // faults when read.
        ASSERT_TRUE(VirtualFree(Page(5), kPage, MEM_DECOMMIT));
    }
    // Gives the offset from the image base, or -1 for no match, as 0 would be a real offset.
    std::ptrdiff_t Find() const
    {
        const std::uint8_t* hit = FindPattern(module(), kPattern);
        return hit ? hit - base() : -1;
    }
};

// VirtualQuery reads the attributes of the page and not its contents, so asking does not set off a
// guard.
DWORD ProtectionOf(const void* at)
{
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(at, &region, sizeof(region));
    return region.Protect;
}

TEST(FindPatternUnreadable, MatchesInsideHolesAreNotFoundAndTheGuardStays)
{
    HoleyImage image;
    image.Put(image.Page(2) + 0x100);
    image.Put(image.Page(3) + 0x100);
    image.Punch();
    EXPECT_EQ(image.Find(), -1);
    EXPECT_EQ(ProtectionOf(image.Page(2)), static_cast<DWORD>(PAGE_READWRITE | PAGE_GUARD))
        << "the scan touched the guard page";
}

// Each copy starts four bytes before a page edge, which puts half of its eight bytes in a hole and
// half in readable memory.
TEST(FindPatternUnreadable, AMatchMayNotSpanIntoAHole)
{
    HoleyImage image;
    image.Put(image.Page(2) - 4); // into the guard page
    image.Put(image.Page(4) - 4); // out of the no-access page
    image.Put(image.Page(5) - 4); // into the uncommitted page
    image.Punch();
    EXPECT_EQ(image.Find(), -1);
}

TEST(FindPatternUnreadable, MatchesOnEitherSideOfHolesAreFound)
{
    struct Case
    {
        std::size_t at;
        const char* why;
    };
    const Case cases[] = {
        {2 * kPage - sizeof(kCode), "ending on the last byte before the guard page"},
        {4 * kPage, "on the first byte after the no-access page"},
        {5 * kPage - sizeof(kCode), "ending right before the uncommitted page"},
        {6 * kPage, "behind the uncommitted page"},
        {7 * kPage - sizeof(kCode), "ending on the image's last byte"},
    };
    for (const Case& c : cases)
    {
        // A new image for each case, since the holes and the copy of the case before would still
        // be there.
        HoleyImage image;
        // A decoy at 0x2010 inside the guard page. It lies below the last four places, so a scan
        // that read it would report it instead of them.
        image.Put(image.Page(2) + 0x10);
        image.Put(image.base() + c.at);
        image.Punch();
        EXPECT_EQ(image.Find(), static_cast<std::ptrdiff_t>(c.at)) << c.why;
    }
}

TEST(FindPatternUnreadable, TheLowestOfSeveralMatchesAcrossHoles)
{
    HoleyImage image;
    image.Put(image.Page(6) + 0x20);
    image.Put(image.Page(4) + 0x30);
    image.Put(image.Page(2) + 0x40);
    image.Punch();
    // The copy at 0x2040 is lower but lies in the guard page, so 0x4030 wins over 0x6020.
    EXPECT_EQ(image.Find(), static_cast<std::ptrdiff_t>(4 * kPage + 0x30));
}

TEST(FindPatternUnreadable, UnreadableHeadersFindNothing)
{
    HoleyImage image;
    // Page 1 stays readable and holds a whole match, so the null result can only come from the
    // headers.
    image.Put(image.Page(1));
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(image.base(), kPage, PAGE_NOACCESS, &old));
    EXPECT_EQ(FindPattern(image.module(), kPattern), nullptr);
    ASSERT_TRUE(VirtualProtect(image.base(), kPage, PAGE_READWRITE, &old));
}
} // namespace
