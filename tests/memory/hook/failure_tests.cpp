// Hooks that cannot go in leave the code as it was and say why; hook objects own their hook.
#include "hook_test_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

namespace
{
constexpr std::size_t kPage = 4096;

// Two pages of reserved address space, the first (or both) committed with `protection`, filled with int3.
class CodePages
{
  public:
    CodePages(DWORD protection, std::size_t committedPages = 1) : committed_(committedPages * kPage)
    {
        base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base_, committed_, MEM_COMMIT, PAGE_READWRITE);
        std::memset(base_, 0xCC, committed_);
        DWORD previous;
        VirtualProtect(base_, committed_, protection, &previous);
    }
    ~CodePages() { VirtualFree(base_, 0, MEM_RELEASE); }
    CodePages(const CodePages&) = delete;
    CodePages& operator=(const CodePages&) = delete;

    // Writes `bytes` ending `fromEnd` bytes before the end of the first page (after it when negative).
    std::uint8_t* Put(const std::vector<std::uint8_t>& bytes, std::ptrdiff_t fromEnd)
    {
        std::uint8_t* at = base_ + kPage - fromEnd - static_cast<std::ptrdiff_t>(bytes.size());
        DWORD previous;
        VirtualProtect(base_, committed_, PAGE_EXECUTE_READWRITE, &previous);
        std::memcpy(at, bytes.data(), bytes.size());
        VirtualProtect(base_, committed_, previous, &previous);
        return at;
    }
    std::uint8_t* Uncommitted() const { return base_ + kPage; }
    std::uint8_t* Page() const { return base_; }

  private:
    std::uint8_t* base_;
    std::size_t committed_;
};

struct RefusedCase
{
    const char* name;
    DWORD protection;
    std::vector<std::uint8_t> code;
    std::ptrdiff_t fromPageEnd;
    HookError error;
    std::ptrdiff_t errorOffset; // from the hook point
};

// name, page protection, bytes at the hook point, their distance from the page end, error, where
const RefusedCase kRefused[] = {
    {"undecodable first byte",
     PAGE_EXECUTE_READ,
     {0x06, 0x06, 0x06, 0x06, 0x06, 0x06},
     64,
     HookError::UndecodableCode,
     0},
    {"undecodable after two nops",
     PAGE_EXECUTE_READ,
     {0x90, 0x90, 0x06, 0x06, 0x06, 0x06},
     64,
     HookError::UndecodableCode,
     2},
    {"[eip + disp32] operand",
     PAGE_EXECUTE_READ,
     {0x67, 0x8B, 0x05, 0, 0, 0, 0},
     64,
     HookError::CannotRelocate,
     0},
    {"xbegin after a nop",
     PAGE_EXECUTE_READ,
     {0x90, 0xC7, 0xF8, 0, 0, 0, 0},
     64,
     HookError::CannotRelocate,
     1},
    {"readable but not executable",
     PAGE_READWRITE,
     {0x48, 0x8B, 0xC1, 0x48, 0x8B, 0xC1},
     64,
     HookError::UnreadableTarget,
     0},
    {"instructions run into an uncommitted page",
     PAGE_EXECUTE_READ,
     {0x90, 0x90, 0x90},
     0,
     HookError::UnreadableTarget,
     3},
};
} // namespace

TEST(HookFailures, RefusedHooksLeaveTheBytesAndSayWhy)
{
    for (const RefusedCase& refused : kRefused)
    {
        SCOPED_TRACE(refused.name);
        CodePages pages(refused.protection);
        std::uint8_t* at = pages.Put(refused.code, refused.fromPageEnd);
        const std::vector<std::uint8_t> before = BytesAt(at, refused.code.size());
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(at, CountPass, &failure);
        EXPECT_FALSE(hook);
        EXPECT_EQ(failure.error, refused.error) << DescribeHookError(failure.error);
        EXPECT_EQ(failure.at, reinterpret_cast<std::uintptr_t>(at + refused.errorOffset));
        EXPECT_EQ(BytesAt(at, refused.code.size()), before);
    }
}

TEST(HookFailures, NoTargetNoMemoryAtTheTargetNoCallback)
{
    CodePages pages(PAGE_EXECUTE_READ);
    struct Case
    {
        const char* name;
        void* target;
        MidHookCallback callback;
        HookError error;
    } const cases[] = {
        {"null target", nullptr, CountPass, HookError::NullTarget},
        {"reserved, not committed", pages.Uncommitted(), CountPass, HookError::UnreadableTarget},
        {"no callback", pages.Page(), nullptr, HookError::NullTarget},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HookFailure failure;
        EXPECT_FALSE(CreateMidFunctionHook(c.target, c.callback, &failure));
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(failure.at, reinterpret_cast<std::uintptr_t>(c.target));
    }
    EXPECT_FALSE(CreateMidFunctionHook(nullptr, CountPass)) << "no failure record asked for";
}

TEST(HookFailures, CodeAcrossTwoCommittedPagesIsHooked)
{
    CodePages pages(PAGE_EXECUTE_READ, 2);
    std::uint8_t* code = pages.Put(kAddSeven, -6); // starting 3 bytes before the page boundary
    auto function = reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t)>(code);
    ASSERT_EQ(function(30, 5), 42u);
    HookFailure failure;
    MidFunctionHook hook = CreateMidFunctionHook(code, CountPass, &failure);
    ASSERT_TRUE(hook) << DescribeHookError(failure.error);
    hookPasses = 0;
    EXPECT_EQ(function(30, 5), 42u);
    EXPECT_EQ(hookPasses.load(), 1);
}

TEST(HookFailures, CodeAcrossTwoPagesLeavesEachPageItsOwnProtection)
{
    CodePages pages(PAGE_EXECUTE_READ, 2);
    std::uint8_t* code = pages.Put(kAddSeven, -6); // starting 3 bytes before the page boundary
    DWORD previous = 0;
    VirtualProtect(pages.Page() + kPage, kPage, PAGE_EXECUTE_READWRITE, &previous);
    MidFunctionHook hook = CreateMidFunctionHook(code, CountPass);
    ASSERT_TRUE(hook);
    EXPECT_EQ(ProtectionOf(pages.Page()), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(ProtectionOf(pages.Page() + kPage), static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
    hook.Reset();
    EXPECT_EQ(ProtectionOf(pages.Page()), static_cast<DWORD>(PAGE_EXECUTE_READ));
    EXPECT_EQ(ProtectionOf(pages.Page() + kPage), static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
}

TEST(HookErrors, EveryErrorHasAText)
{
    const HookError errors[] = {HookError::None,
                                HookError::NullTarget,
                                HookError::UnreadableTarget,
                                HookError::UndecodableCode,
                                HookError::CannotRelocate,
                                HookError::NoMemory,
                                HookError::ProtectionRefused};
    for (HookError error : errors)
        EXPECT_GT(std::strlen(DescribeHookError(error)), 5u);
    EXPECT_STREQ(DescribeHookError(HookError::CannotRelocate), "instruction cannot be relocated");
}

namespace
{
const SiteCase& First()
{
    return SiteCaseNamed("resolution list index: 8B moves");
}
const SiteCase& Second()
{
    return SiteCaseNamed("HUD size: movss with disp8");
}

bool IsHookedNow(const SiteCase& site)
{
    hookPasses = 0;
    EXPECT_EQ(site.run(), site.expected) << site.name;
    return hookPasses.load() > 0;
}
} // namespace

TEST(HookOwnership, EmptyByDefaultAndResetOfEmptyIsHarmless)
{
    MidFunctionHook hook;
    EXPECT_FALSE(hook);
    EXPECT_FALSE(hook.IsInstalled());
    hook.Reset();
    EXPECT_FALSE(hook);
}

TEST(HookOwnership, MoveConstructionTakesTheHookOver)
{
    MidFunctionHook first = CreateMidFunctionHook(First().hookPoint, CountPass);
    ASSERT_TRUE(first);
    MidFunctionHook second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_TRUE(IsHookedNow(First()));
    second.Reset();
    EXPECT_FALSE(second);
    EXPECT_FALSE(IsHookedNow(First()));
}

TEST(HookOwnership, MoveAssignmentRemovesTheHookHeldBefore)
{
    MidFunctionHook target = CreateMidFunctionHook(Second().hookPoint, CountPass);
    MidFunctionHook source = CreateMidFunctionHook(First().hookPoint, CountPass);
    ASSERT_TRUE(target && source);
    target = std::move(source);
    EXPECT_FALSE(source);
    EXPECT_TRUE(target);
    EXPECT_FALSE(IsHookedNow(Second())) << "the hook that target held is gone";
    EXPECT_TRUE(IsHookedNow(First()));
    target = MidFunctionHook{};
    EXPECT_FALSE(IsHookedNow(First())) << "assigning an empty hook removes";
}

TEST(HookOwnership, SelfMoveAssignmentKeepsTheHook)
{
    MidFunctionHook hook = CreateMidFunctionHook(First().hookPoint, CountPass);
    MidFunctionHook& alias = hook;
    hook = std::move(alias);
    EXPECT_TRUE(hook);
    EXPECT_TRUE(IsHookedNow(First()));
}

TEST(HookOwnership, DestructionRemovesTheHook)
{
    const std::vector<std::uint8_t> original = BytesAt(First().hookPoint);
    {
        MidFunctionHook hook = CreateMidFunctionHook(First().hookPoint, CountPass);
        ASSERT_TRUE(hook);
        EXPECT_TRUE(IsHookedNow(First()));
    }
    EXPECT_EQ(BytesAt(First().hookPoint), original);
    EXPECT_FALSE(IsHookedNow(First()));
}
