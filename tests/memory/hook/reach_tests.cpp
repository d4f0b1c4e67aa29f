// Sites that code beyond their own function reaches (reach_sites.S): the kit refuses each with the error
// that says why and the address of what reaches in, and leaves the bytes as they were; a lea that only
// takes an address is no switch table, and bytes that only look like a branch into a site (inside another
// instruction's immediate, in the switch table of the function before) refuse nothing.
#include "hook_test_support.hpp"

#include "memory/hook/site_check.hpp"
#include "memory/scan_branches.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

extern "C"
{
    extern std::uint8_t reach_far_site[], reach_far_inside[], reach_far_jmp[], reach_far_jcc[];
    extern std::uint8_t reach_short_site[], reach_short_jmp[];
    extern std::uint8_t reach_movabs_site[], reach_movabs_load[];
    extern std::uint8_t reach_pad[], reach_pad_entry[];
    extern std::uint8_t reach_catch_site[], reach_catch_continue[], reach_catch_lea[];
    extern std::uint8_t reach_scope_site[], reach_scope_target[];
    extern std::uint8_t reach_lea_site[];
    extern std::uint8_t reach_fake_site[];
    extern std::uint8_t reach_after_table_site[];
    extern std::uint8_t reach_leaf_site[];
    std::uint64_t reach_movabs();
}

namespace
{
const auto* const kImage = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
constexpr std::size_t kMostBytesAJumpDisplaces = 28;

// What the plugin's start-up pass hands the kit for one site about to be hooked.
std::vector<ImageBranch> BranchesInto(const std::uint8_t* site)
{
    const CodeRange bytes{site + 1, site + kMostBytesAJumpDisplaces};
    return FindBranchesInto(kImage, {&bytes, 1}, 2);
}

struct ReachCase
{
    const char* why;
    std::uint8_t* site;
    HookError error;
    const std::uint8_t* at;
    bool imagePass; // the branches of the whole image into the site are handed to the kit first
};

const ReachCase kCases[] = {
    {"a rel32 jmp and a rel32 jne of other functions far away land on the site's second instruction",
     reach_far_site, HookError::BranchFromImage, reach_far_jmp, true},
    {"short branches at the end of the function before land on the site's second instruction",
     reach_short_site, HookError::BranchFromImage, reach_short_jmp + 2, false},
    {"a rip-relative load reads the movabs's immediate", reach_movabs_site, HookError::ReadsOwnBytes,
     reach_movabs_load, false},
    {"int3 padding runs into an entry point that only a pointer reaches", reach_pad,
     HookError::PaddingIntoCode, reach_pad_entry, false},
    {"a funclet far away takes the address where the function goes on after a catch block", reach_catch_site,
     HookError::AddressTaken, reach_catch_lea, true},
    {"the scope table's __except target is the site's second instruction", reach_scope_site,
     HookError::AddressTaken, reach_scope_target, false},
    {"a lea that takes a callback's address is no switch table", reach_lea_site, HookError::None, nullptr,
     true},
    {"the bytes of a call inside an immediate of a function the table knows are no call", reach_fake_site,
     HookError::None, nullptr, true},
    {"bytes of the switch table behind the code of the function before are no jne", reach_after_table_site,
     HookError::None, nullptr, false},
    {"the immediate of a movabs before a leaf is no jne", reach_leaf_site, HookError::None, nullptr, false},
};

TEST(HookReach, SitesThatCodeBeyondTheirFunctionReachesAreRefused)
{
    for (const ReachCase& c : kCases)
    {
        SCOPED_TRACE(c.why);
        const std::vector<ImageBranch> branches =
            c.imagePass ? BranchesInto(c.site) : std::vector<ImageBranch>{};
        SetImageBranches(branches);
        const std::vector<std::uint8_t> before = BytesAt(c.site);
        HookFailure failure;
        MidFunctionHook hook = CreateMidFunctionHook(c.site, CountPass, &failure);
        EXPECT_EQ(static_cast<bool>(hook), c.error == HookError::None);
        EXPECT_EQ(failure.error, c.error) << DescribeHookError(failure.error);
        EXPECT_EQ(failure.at, reinterpret_cast<std::uintptr_t>(c.at));
        hook.Reset();
        EXPECT_EQ(BytesAt(c.site), before);
        RelocatedCode code;
        HookFailure checked;
        EXPECT_EQ(CheckHookSite(c.site, 32, FindFunctionExtent(c.site), 5, code, checked),
                  c.error == HookError::None);
        EXPECT_EQ(checked.error, c.error);
        SetImageBranches({});
    }
}

TEST(HookReach, ThePassFindsEveryDirectBranchAndLeaIntoTheSites)
{
    const CodeRange sites[] = {{reach_far_site + 1, reach_far_site + kMostBytesAJumpDisplaces},
                               {reach_catch_site + 1, reach_catch_site + kMostBytesAJumpDisplaces}};
    for (unsigned threads : {1u, 3u})
    {
        SCOPED_TRACE(threads);
        std::vector<const std::uint8_t*> from;
        for (const ImageBranch& branch : FindBranchesInto(kImage, sites, threads))
            from.push_back(branch.from);
        std::sort(from.begin(), from.end());
        const std::vector<const std::uint8_t*> expected = {reach_far_jmp, reach_far_jcc + 2, reach_catch_lea};
        EXPECT_EQ(from, expected);
    }
}

TEST(HookReach, ASiteWhoseFirstByteIsReachedIsFine)
{
    const CodeRange first{reach_movabs_site, reach_movabs_site + 1};
    SetImageBranches(FindBranchesInto(kImage, {&first, 1}));
    MidFunctionHook hook = CreateMidFunctionHook(reach_far_inside, CountPass);
    EXPECT_TRUE(hook) << "a branch to the site's first byte lands on the jump";
    SetImageBranches({});
    EXPECT_EQ(reach_movabs(), 0x1122334455667788u);
}
} // namespace
