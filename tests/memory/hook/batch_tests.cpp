// Hooks prepared in a batch and written together at its end; two tied hooks go in together or not at all.
#include "hook_test_support.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
constexpr std::size_t kPage = 4096;

// A page of our own holding a function of nops and a ret, that the test makes executable.
std::uint8_t* NopFunction()
{
    auto* code =
        static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::memset(code, 0x90, 64);
    code[64] = 0xC3;
    DWORD old = 0;
    VirtualProtect(code, kPage, PAGE_EXECUTE_READ, &old);
    return code;
}

struct Unwritten
{
    const void* site;
    HookFailure failure;
};
std::vector<Unwritten> unwritten;

void Note(const void* site, const HookFailure& failure)
{
    unwritten.push_back({site, failure});
}

enum class Blocked
{
    Neither,
    First,
    Second,
};

struct TiedCase
{
    Blocked blocked; // the one whose bytes another hook of the batch takes first
    const char* why;
};

const TiedCase kTiedCases[] = {
    {Blocked::Neither, "both go in"},
    {Blocked::First, "the first cannot be written: the second stays out"},
    {Blocked::Second, "the second cannot be written: the first, written already, comes out again"},
};

TEST(HookBatch, TiedHooksGoInTogetherOrNotAtAll)
{
    for (const TiedCase& c : kTiedCases)
    {
        SCOPED_TRACE(c.why);
        std::uint8_t* firstCode = NopFunction();
        std::uint8_t* secondCode = NopFunction();
        // Another hook at the start of a function owns its first five bytes: a hook 2 bytes in overlaps it,
        // which shows only when the jumps are written.
        std::uint8_t* firstSite = firstCode + (c.blocked == Blocked::First ? 2 : 0);
        std::uint8_t* secondSite = secondCode + (c.blocked == Blocked::Second ? 2 : 0);
        std::uint8_t* blockedCode = c.blocked == Blocked::First ? firstCode : secondCode;
        const std::vector<std::uint8_t> firstBefore = BytesAt(firstCode);
        const std::vector<std::uint8_t> secondBefore = BytesAt(secondCode);
        unwritten.clear();

        BeginHookBatch();
        MidFunctionHook blocker;
        if (c.blocked != Blocked::Neither) blocker = CreateMidFunctionHook(blockedCode, CountPass);
        MidFunctionHook first = CreateMidFunctionHook(firstSite, CountPass);
        MidFunctionHook second = CreateMidFunctionHook(secondSite, CountPass);
        ASSERT_TRUE(first && second) << "both can be prepared";
        WriteTogether(first, second);
        EndHookBatch(Note);

        if (c.blocked == Blocked::Neither)
        {
            EXPECT_TRUE(first && second);
            EXPECT_TRUE(unwritten.empty());
            hookPasses = 0;
            reinterpret_cast<void (*)()>(firstCode)();
            reinterpret_cast<void (*)()>(secondCode)();
            EXPECT_EQ(hookPasses.load(), 2);
            continue;
        }
        EXPECT_TRUE(blocker);
        EXPECT_FALSE(first);
        EXPECT_FALSE(second);
        const bool firstBlocked = c.blocked == Blocked::First;
        // The one that could have gone in is not in the game, and the block of the other is all there is.
        if (firstBlocked)
            EXPECT_EQ(BytesAt(secondCode), secondBefore);
        else
            EXPECT_EQ(BytesAt(firstCode), firstBefore);
        const auto site = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
        const HookFailure overlaps{HookError::OverlapsHook, site(blockedCode)};
        const HookFailure firstFailure =
            firstBlocked ? overlaps : HookFailure{HookError::PartnerNotWritten, site(secondSite)};
        const HookFailure secondFailure =
            firstBlocked ? HookFailure{HookError::PartnerNotWritten, site(firstSite)} : overlaps;
        ASSERT_EQ(unwritten.size(), 2u) << "both are reported";
        EXPECT_EQ(unwritten[0].site, firstSite);
        EXPECT_EQ(unwritten[0].failure.error, firstFailure.error);
        EXPECT_EQ(unwritten[0].failure.at, firstFailure.at);
        EXPECT_EQ(unwritten[1].site, secondSite);
        EXPECT_EQ(unwritten[1].failure.error, secondFailure.error);
        EXPECT_EQ(unwritten[1].failure.at, secondFailure.at);
    }
}

TEST(HookBatch, AHookTiedToOneRemovedBeforeTheBatchEndsGoesInAlone)
{
    std::uint8_t* firstCode = NopFunction();
    std::uint8_t* secondCode = NopFunction();
    unwritten.clear();
    BeginHookBatch();
    MidFunctionHook first = CreateMidFunctionHook(firstCode, CountPass);
    MidFunctionHook second = CreateMidFunctionHook(secondCode, CountPass);
    WriteTogether(first, second);
    first.Reset();
    EndHookBatch(Note);
    EXPECT_TRUE(second);
    EXPECT_TRUE(unwritten.empty());
    hookPasses = 0;
    reinterpret_cast<void (*)()>(secondCode)();
    EXPECT_EQ(hookPasses.load(), 1);
}
} // namespace
