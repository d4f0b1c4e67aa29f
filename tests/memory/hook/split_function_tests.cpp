// Functions split into fragments with a function-table entry each, switch tables behind the code, and
// functions the kit cannot read in full, as the image of split_functions.S holds them: each site is
// refused or accepted as its case says, by the installer and by the site check alike, and never faults.
#include "common/split_image.hpp"
#include "hook_test_support.hpp"

#include "memory/hook/site_check.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace
{
using namespace split_image;

// The image in fresh pages as the loader lays it out (nothing behind its end), its code executable, one
// page of split_e given `unreadable`, and its function table known to the system.
class LaidOutImage
{
  public:
    explicit LaidOutImage(DWORD unreadable)
    {
        const std::vector<std::uint8_t> bytes = Bytes(NextTimeStamp());
        base_ = static_cast<std::uint8_t*>(
            VirtualAlloc(nullptr, kImageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        std::memcpy(base_, bytes.data(), bytes.size());
        DWORD previous = 0;
        VirtualProtect(base_, kTextRva, PAGE_READONLY, &previous);
        VirtualProtect(base_ + kTextRva, kImageSize - kTextRva, PAGE_EXECUTE_READ, &previous);
        VirtualProtect(base_ + kUnreadablePage, kPage, unreadable, &previous);
        table_ = reinterpret_cast<RUNTIME_FUNCTION*>(base_ + kTableRva);
        registered_ = RtlAddFunctionTable(table_, kEntryCount, reinterpret_cast<DWORD64>(base_));
    }
    ~LaidOutImage()
    {
        if (registered_) RtlDeleteFunctionTable(table_);
        VirtualFree(base_, 0, MEM_RELEASE);
    }
    LaidOutImage(const LaidOutImage&) = delete;
    LaidOutImage& operator=(const LaidOutImage&) = delete;

    bool Registered() const { return registered_; }
    std::uint8_t* At(const std::uint8_t* label) const { return base_ + Rva(label); }

  private:
    std::uint8_t* base_ = nullptr;
    RUNTIME_FUNCTION* table_ = nullptr;
    bool registered_ = false;
};

TEST(HookSplitFunctions, TheExtentHoldsEveryFragmentOfTheFunction)
{
    LaidOutImage image(PAGE_NOACCESS);
    ASSERT_TRUE(image.Registered());
    const FunctionExtent function = FindFunctionExtent(image.At(split_a_site));
    ASSERT_TRUE(function.Known());
    EXPECT_EQ(function.begin, image.At(split_a_part3)) << "the entry that holds the site";
    EXPECT_EQ(function.end, image.At(split_a_end));
    ASSERT_EQ(function.fragments.size(), 3u)
        << "the third fragment continues the second, which continues the first";
    EXPECT_EQ(function.fragments[0].begin, image.At(split_a));
    EXPECT_EQ(function.fragments[1].begin, image.At(split_a_part2));
    EXPECT_EQ(function.fragments[2].end, image.At(split_a_end));
    EXPECT_EQ(FindFunctionExtent(image.At(split_a)).fragments.size(), 3u)
        << "found from the first fragment too";
    EXPECT_EQ(FindFunctionExtent(image.At(split_c)).fragments.size(), 1u);
}

TEST(HookSplitFunctions, EverySiteIsDecidedFromTheWholeFunction)
{
    for (const DWORD unreadable : {DWORD{PAGE_NOACCESS}, DWORD{PAGE_EXECUTE_READ | PAGE_GUARD}})
    {
        LaidOutImage image(unreadable);
        ASSERT_TRUE(image.Registered());
        for (const SplitSite& c : kSplitSites)
        {
            SCOPED_TRACE(c.why);
            std::uint8_t* site = image.At(c.site);
            const std::vector<std::uint8_t> before = BytesAt(site, 16);
            HookFailure failure;
            MidFunctionHook hook = CreateMidFunctionHook(site, CountPass, &failure);
            EXPECT_EQ(failure.error, c.error) << DescribeHookError(failure.error);
            EXPECT_EQ(static_cast<bool>(hook), c.error == HookError::None);
            EXPECT_EQ(failure.at, c.at ? reinterpret_cast<std::uintptr_t>(image.At(c.at)) : 0);
            hook.Reset();
            EXPECT_EQ(BytesAt(site, 16), before);

            RelocatedCode code;
            HookFailure checked;
            EXPECT_EQ(CheckHookSite(site, 32, FindFunctionExtent(site), 5, code, checked),
                      c.error == HookError::None);
            EXPECT_EQ(checked.error, c.error) << DescribeHookError(checked.error);
        }
    }
}
} // namespace
