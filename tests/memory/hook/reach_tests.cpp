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
#include <cstring>
#include <span>
#include <utility>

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

// The pass, on one thread and on several, 16 positions at a time and, where the processor can, 32, finds
// branches and leas at just `expected` (in address order).
void ExpectEveryPassFinds(const std::uint8_t* image, std::span<const CodeRange> targets,
                          const std::vector<const std::uint8_t*>& expected)
{
    for (const auto& [threads, path] : {std::pair{1u, ScanPath::Sse2}, std::pair{4u, ScanPath::Sse2},
                                        std::pair{1u, ScanPath::Filter}, std::pair{4u, ScanPath::Filter}})
    {
        if (path == ScanPath::Filter && !HasAvx2()) continue; // this processor cannot run it
        SCOPED_TRACE(testing::Message()
                     << threads << " threads, " << (path == ScanPath::Sse2 ? "SSE2" : "AVX2"));
        std::vector<const std::uint8_t*> from;
        for (const ImageBranch& branch : FindBranchesInto(image, targets, threads, path))
            from.push_back(branch.from);
        std::sort(from.begin(), from.end());
        EXPECT_EQ(from, expected);
    }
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
    ExpectEveryPassFinds(kImage, sites, {reach_far_jmp, reach_far_jcc + 2, reach_catch_lea});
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

namespace
{
// Every position of the image's code sections whose bytes form a rel32 jmp, jcc or call, or a lea r64,
// [rip + disp32] behind its REX.W prefix, landing in one of `targets`: the plain way, one position at a
// time.
std::vector<const std::uint8_t*> EveryBranchInto(const std::uint8_t* image,
                                                 std::span<const CodeRange> targets)
{
    std::vector<const std::uint8_t*> from;
    const auto lands = [&](const std::uint8_t* end, const std::uint8_t* field)
    {
        std::int32_t rel;
        std::memcpy(&rel, field, sizeof(rel));
        const std::uint8_t* to = end + rel;
        return std::any_of(targets.begin(), targets.end(),
                           [&](const CodeRange& range) { return to >= range.begin && to < range.end; });
    };
    for (const CodeRange& section : ExecutableSections(image))
        for (const std::uint8_t* at = section.begin; at < section.end; ++at)
        {
            const auto room = section.end - at;
            if ((at[0] & 0xFE) == 0xE8 && room >= 5 && lands(at + 5, at + 1)) from.push_back(at);
            if (at[0] == 0x0F && (at[1] & 0xF0) == 0x80 && room >= 6 && lands(at + 6, at + 2))
                from.push_back(at);
            if ((at[0] & 0xFB) == 0x48 && room >= 7 && at[1] == 0x8D && (at[2] & 0xC7) == 0x05 &&
                lands(at + 7, at + 3))
                from.push_back(at);
        }
    std::sort(from.begin(), from.end());
    return from;
}
} // namespace

TEST(HookReach, ThePassFindsWhatAPlainSearchFindsInASystemDll)
{
    // Ranges spread over the DLL's code, each over the start of one of its functions, where its calls go.
    const auto* dll = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(L"kernelbase.dll"));
    const ImageFunctionTable table = ImageFunctionTableAt(dll);
    ASSERT_GT(table.count, 100u);
    std::vector<CodeRange> targets;
    for (std::size_t k = 0; k < 24; ++k)
    {
        std::uint32_t begin = 0;
        std::memcpy(&begin, dll + table.tableOffset + 12 * (table.count * k / 24), sizeof(begin));
        targets.push_back({dll + begin, dll + begin + kMostBytesAJumpDisplaces});
    }
    const std::vector<const std::uint8_t*> expected = EveryBranchInto(dll, targets);
    EXPECT_GT(expected.size(), 24u) << "calls to those functions, from near and far";
    ExpectEveryPassFinds(dll, targets, expected);
}
