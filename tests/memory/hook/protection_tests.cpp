// Every code page the plugin writes, by a hook or a patch, ends with the protection it had before: several
// changes on one page (hooks of one batch, a patch beside them) must not leave it writable.
#include "hook_test_support.hpp"
#include "memory/pattern.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace
{
constexpr std::size_t kPage = 0x1000;

// Two committed pages of code, each with its own protection, holding copies of kAddSeven.
class TwoCodePages
{
  public:
    TwoCodePages(DWORD first, DWORD second) : firstProtection_(first), secondProtection_(second)
    {
        base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
        std::memset(base_, 0xCC, 2 * kPage);
        DWORD old = 0;
        VirtualProtect(base_, kPage, first, &old);
        VirtualProtect(base_ + kPage, kPage, second, &old);
    }
    ~TwoCodePages() { VirtualFree(base_, 0, MEM_RELEASE); }
    TwoCodePages(const TwoCodePages&) = delete;
    TwoCodePages& operator=(const TwoCodePages&) = delete;

    // A copy of the function at `offset` from the first page's start (past its end: across the boundary).
    std::uint8_t* FunctionAt(std::size_t offset)
    {
        DWORD old = 0;
        VirtualProtect(base_, 2 * kPage, PAGE_EXECUTE_READWRITE, &old);
        std::memcpy(base_ + offset, kAddSeven.data(), kAddSeven.size());
        VirtualProtect(base_, kPage, firstProtection_, &old);
        VirtualProtect(base_ + kPage, kPage, secondProtection_, &old);
        return base_ + offset;
    }
    std::uint8_t* Page(int i) const { return base_ + i * kPage; }

  private:
    std::uint8_t* base_;
    DWORD firstProtection_;
    DWORD secondProtection_;
};

struct ProtectionCase
{
    const char* name;
    int hooksOnFirstPage; // at 0x100, 0x200, 0x300
    bool straddling;      // one more across the boundary of the two pages
    bool patch;           // a one-byte patch on the first page beside the hooks
    bool batch;           // all hooks written in one batch, else one at a time
    DWORD second;         // the second page's protection
};

// name, hooks on the first page, one across the pages, a patch, in a batch, second page's protection
const ProtectionCase kProtectionCases[] = {
    {"two hooks in a batch", 2, false, false, true, PAGE_EXECUTE_READ},
    {"three hooks and a patch in a batch", 3, false, true, true, PAGE_EXECUTE_READ},
    {"three hooks and a patch one at a time", 3, false, true, false, PAGE_EXECUTE_READ},
    {"two hooks and one across the pages in a batch", 2, true, false, true, PAGE_EXECUTE_READ},
    {"a hook across the pages and a patch one at a time", 1, true, true, false, PAGE_EXECUTE_READWRITE},
};

void PrintTo(const ProtectionCase& c, std::ostream* out)
{
    *out << c.name;
}

class EveryWrittenPage : public testing::TestWithParam<ProtectionCase>
{
};

TEST_P(EveryWrittenPage, EndsWithTheProtectionItHadBefore)
{
    const ProtectionCase& c = GetParam();
    TwoCodePages pages(PAGE_EXECUTE_READ, c.second);
    std::vector<std::uint8_t*> sites;
    for (int i = 0; i < c.hooksOnFirstPage; ++i)
        sites.push_back(pages.FunctionAt(0x100 * static_cast<std::size_t>(i + 1)));
    if (c.straddling) sites.push_back(pages.FunctionAt(kPage - 3));
    const DWORD first = ProtectionOf(pages.Page(0));
    const DWORD second = ProtectionOf(pages.Page(1));
    ASSERT_EQ(first, static_cast<DWORD>(PAGE_EXECUTE_READ));
    ASSERT_EQ(second, c.second);

    if (c.batch) BeginHookBatch();
    std::vector<MidFunctionHook> hooks;
    for (std::uint8_t* site : sites)
    {
        hooks.push_back(CreateMidFunctionHook(site, CountPass));
        if (c.patch && hooks.size() == 1) WriteProtected(pages.Page(0) + 0x800, std::uint8_t{0x90});
    }
    if (c.batch) EndHookBatch(nullptr);
    for (const MidFunctionHook& hook : hooks)
        ASSERT_TRUE(hook);
    EXPECT_EQ(ProtectionOf(pages.Page(0)), first);
    EXPECT_EQ(ProtectionOf(pages.Page(1)), second);

    hookPasses = 0;
    for (std::uint8_t* site : sites)
        EXPECT_EQ(reinterpret_cast<AddSevenFunction>(reinterpret_cast<void*>(site))(30, 5), 42u);
    EXPECT_EQ(hookPasses.load(), static_cast<long>(sites.size()));

    hooks.clear(); // removed front to back
    EXPECT_EQ(ProtectionOf(pages.Page(0)), first);
    EXPECT_EQ(ProtectionOf(pages.Page(1)), second);
}

INSTANTIATE_TEST_SUITE_P(HookProtection, EveryWrittenPage, testing::ValuesIn(kProtectionCases),
                         CaseName<ProtectionCase>);

// The same in this program's own image, whose code pages the system maps copy-on-write: a change to a
// writable protection makes them PAGE_EXECUTE_WRITECOPY under Wine, PAGE_EXECUTE_READWRITE on Windows.
TEST(HookProtection, ImageCodePagesEndAsTheyWere)
{
    // Sites of sites.S that the kit takes, on the page of the first one, far enough apart not to overlap.
    std::vector<const SiteCase*> onOnePage;
    for (const SiteCase& site : SiteCases())
    {
        const auto at = reinterpret_cast<std::uintptr_t>(site.hookPoint);
        const bool apart = std::all_of(
            onOnePage.begin(), onOnePage.end(),
            [&](const SiteCase* other)
            {
                const auto there = reinterpret_cast<std::uintptr_t>(other->hookPoint);
                return at / kPage == there / kPage && (at > there ? at - there : there - at) >= 32;
            });
        if (!apart || !CreateMidFunctionHook(site.hookPoint, CountPass)) continue;
        onOnePage.push_back(&site);
        if (onOnePage.size() == 3) break;
    }
    ASSERT_GE(onOnePage.size(), 2u) << "two hook sites of sites.S on one page";
    std::uint8_t* page = onOnePage[0]->hookPoint;
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(page - 1) / kPage,
              reinterpret_cast<std::uintptr_t>(page) / kPage);
    const DWORD before = ProtectionOf(page);
    ASSERT_EQ(before, static_cast<DWORD>(PAGE_EXECUTE_READ));

    BeginHookBatch();
    std::vector<MidFunctionHook> hooks;
    for (const SiteCase* site : onOnePage)
        hooks.push_back(CreateMidFunctionHook(site->hookPoint, CountPass));
    WriteProtected(page - 1, *(page - 1)); // a patch that stores the byte that is there
    EndHookBatch(nullptr);
    for (const MidFunctionHook& hook : hooks)
        ASSERT_TRUE(hook);
    EXPECT_EQ(ProtectionOf(page), before);
    hooks.clear();
    EXPECT_EQ(ProtectionOf(page), before);
}
} // namespace
