// Protected writes on real pages, and relative addresses.
#include "memory/pattern.hpp"

#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr std::size_t kPage = 0x1000;

// Two committed pages, each with a protection of its own, followed by a page that is only reserved.
class Pages
{
  public:
    Pages(DWORD first, DWORD second)
    {
        // Reserving all three pages in one call keeps them adjacent and makes sure that the third
        // is ours and uncommitted.
        base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 3 * kPage, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, 2 * kPage, MEM_COMMIT, PAGE_READWRITE);
        // The fill has to come before the protections below, which may forbid writing. 0xCC makes
        // stray stores visible.
        std::memset(base_, 0xCC, 2 * kPage);
        DWORD old = 0;
        VirtualProtect(base_, kPage, first, &old);
        VirtualProtect(base_ + kPage, kPage, second, &old);
    }
    // MEM_RELEASE takes size 0 and the address that VirtualAlloc gave, and frees the whole
    // reservation. A copied object would release it a second time, hence no copying.
    ~Pages() { VirtualFree(base_, 0, MEM_RELEASE); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    // Offsets are not limited to the committed pages: one test reaches into the reserved page on
    // purpose.
    std::uint8_t* operator[](std::size_t offset) const { return base_ + offset; }

  private:
    std::uint8_t* base_;
};

DWORD ProtectionOf(const void* at)
{
    MEMORY_BASIC_INFORMATION region{};
    VirtualQuery(at, &region, sizeof(region));
    return region.Protect;
}

// Copies the bytes because the address may be unaligned; the result is in little-endian order.
std::uint32_t Read32(const std::uint8_t* at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

TEST(WriteProtected, StoresEachWidthAndRestoresTheProtection)
{
    for (DWORD protection : {PAGE_EXECUTE_READ, PAGE_READONLY, PAGE_EXECUTE, PAGE_READWRITE})
    {
        Pages pages(protection, PAGE_READONLY);
        WriteProtected(pages[0x10], std::uint8_t{7});
        WriteProtected(pages[0x21], std::uint16_t{0x9090});
        WriteProtected(pages[0x33], std::uint32_t{0x12345678}); // unaligned on purpose
        // Must be read before the VirtualProtect below, which replaces the protection under test.
        EXPECT_EQ(ProtectionOf(pages[0]), protection);
        DWORD old = 0;
        VirtualProtect(pages[0], kPage, PAGE_READONLY, &old); // to read an execute-only page
        EXPECT_EQ(*pages[0x10], 7);
        EXPECT_EQ(*pages[0x0F], 0xCC) << "nothing around the store changes";
        EXPECT_EQ(*pages[0x11], 0xCC);
        // Reads one byte before the 16-bit store and one after it, so a single comparison covers
        // both neighbours: CC 90 90 CC.
        EXPECT_EQ(Read32(pages[0x20]), 0xCC9090CCu);
        EXPECT_EQ(Read32(pages[0x33]), 0x12345678u);
        EXPECT_EQ(*pages[0x37], 0xCC);
    }
}

TEST(WriteProtected, KeepsTheRestOfThePageAsItWas)
{
    Pages pages(PAGE_EXECUTE_READ, PAGE_EXECUTE_READ);
    // A one-byte store here ends exactly at the page edge, so the second page must keep its
    // protection as well.
    WriteProtected(pages[kPage - 1], std::uint8_t{3}); // last byte of the first page
    EXPECT_EQ(ProtectionOf(pages[0]), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(ProtectionOf(pages[kPage]), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(*pages[kPage - 1], 3);
}

TEST(WriteProtected, AStoreAcrossTwoPagesPutsEachPageBackAsItWas)
{
    // The two protections differ, so putting the first page's old value back on both would show.
    Pages pages(PAGE_EXECUTE_READ, PAGE_READONLY);
    // Two bytes land on each side of the edge: 44 33 end the first page, 22 11 begin the second.
    WriteProtected(pages[kPage - 2], std::uint32_t{0x11223344});
    EXPECT_EQ(ProtectionOf(pages[0]), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(ProtectionOf(pages[kPage]), static_cast<DWORD>(PAGE_READONLY));
    EXPECT_EQ(Read32(pages[kPage - 2]), 0x11223344u);
}

TEST(WriteProtected, RefusedProtectionChangeStoresNothingAndSaysWhere)
{
    Pages pages(PAGE_READWRITE, PAGE_READWRITE);
    LogCapture log;
    // VirtualProtect fails on pages that are not committed, which is how the refusal is brought
    // about.
    std::uint8_t* reserved = pages[2 * kPage + 0x40]; // reserved, not committed: storing there would fault
    WriteProtected(reserved, std::uint8_t{7});
    WriteProtected(reserved, std::uint32_t{7});
    const std::string line = fmt::format("[error] WriteProtected: Could not change the protection at 0x{:x}.",
                                         reinterpret_cast<std::uintptr_t>(reserved));
    // One line per refused write. The two are equal because the text names the address but not the
    // width.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{line, line}));
}

TEST(ResolveRelative, TargetIsFieldPlusFourPlusDisplacement)
{
    struct Case
    {
        std::int32_t displacement;
        std::ptrdiff_t target;
        const char* why;
    };
    const Case cases[] = {
        {-16, -12, "a negative displacement points before the field"},
        {0, 4, "zero: the end of the instruction"},
        {0x100, 0x104, "forwards"},
        {-4, 0, "the field itself"},
    };
    std::uint8_t code[16] = {};
    for (const Case& c : cases)
    {
        // The displacement field sits at bytes 8 to 11, and targets are measured from its start:
        // 0x100 gives 0x100 + 4 = 0x104.
        std::memcpy(code + 8, &c.displacement, 4);
        EXPECT_EQ(ResolveRelative(code + 8) - (code + 8), c.target) << c.why;
    }
}

TEST(ResolveRelative, FarDisplacementsAreSignExtended)
{
    std::uint8_t code[4];
    const std::int32_t displacement = INT32_MIN;
    std::memcpy(code, &displacement, 4);
    // Compared as 64-bit integers. A displacement widened without its sign would land 4 GiB
    // higher, at code + 4 + 0x80000000.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ResolveRelative(code)),
              reinterpret_cast<std::uintptr_t>(code) + 4 - 0x80000000ull);
}

TEST(ResolveRelative, NullGivesNull)
{
    EXPECT_EQ(ResolveRelative(nullptr), nullptr);
}
} // namespace
