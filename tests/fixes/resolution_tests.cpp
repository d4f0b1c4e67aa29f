// The callbacks of the current-resolution and custom-resolution hooks, run on a HookContext.
#include "fixes/resolution.hpp"

#include "core/settings.hpp"
#include "fixes/display.hpp"
#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// memset sets any padding too, so the memcmp in SameBytes doesn't meet undetermined bytes.
HookContext ContextFilledWith(std::uint8_t byte)
{
    HookContext ctx;
    std::memset(&ctx, byte, sizeof(ctx));
    return ctx;
}

bool SameBytes(const HookContext& a, const HookContext& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The width goes in the low half and the height in the high half: 2560x1080 gives
// 0x0000043800000A00. The cast to 32 unsigned bits comes before widening, or the sign of a
// negative width would fill the height: -1920 must stay 0xFFFFF880.
std::uint64_t Pack(std::int32_t width, std::int32_t height)
{
    return static_cast<std::uint32_t>(width) | std::uint64_t{static_cast<std::uint32_t>(height)} << 32;
}

// ---- current resolution ----

class CurrentResolution : public ::testing::Test
{
  protected:
    // The callback keeps its state in globals that outlive a test, so each test starts from a
    // stored pair of 0x0 and the native aspect.
    void SetUp() override
    {
        iCurrentResX = 0;
        iCurrentResY = 0;
        fAspectRatio = fNativeAspect;
        fAspectMultiplier = 1.0f;
    }

    // Passes the hook point with the pair in rcx; returns the "Resolution:" lines this pass logged.
    std::vector<std::string> Pass(std::int32_t width, std::int32_t height)
    {
        // A new capture for each pass keeps the lines of earlier passes out of the result.
        LogCapture log;
        HookContext ctx = ContextFilledWith(0xA5);
        ctx.rcx = Pack(width, height);
        const HookContext before = ctx;
        CurrentResolutionCallback(ctx);
        EXPECT_TRUE(SameBytes(ctx, before)) << "the callback changes no register";
        std::vector<std::string> resolutions;
        // Other lines are dropped, and a matching one is cut after its last space, which leaves
        // text such as "2560x1080".
        for (const std::string& line : log.Lines())
            if (line.find("Resolution: Resolution: ") != std::string::npos)
                resolutions.push_back(line.substr(line.rfind(' ') + 1));
        return resolutions;
    }
};

using Lines = std::vector<std::string>;

TEST_F(CurrentResolution, FirstReportOfZeroEqualsTheStoredPairAndDoesNothing)
{
    // SetUp stored 0x0, so this pair is no change, and the aspect keeps its native value.
    EXPECT_EQ(Pass(0, 0), Lines{});
    EXPECT_EQ(fAspectRatio.load(), fNativeAspect);
}

TEST_F(CurrentResolution, EveryChangeIsComputedAndLoggedOnce)
{
    struct Step
    {
        std::int32_t width, height;
        Lines logged;
        const char* why;
    };
    // The rows build on each other and can't be reordered: each is compared with the pair the row
    // before it stored. 3440x1440 is logged a second time only because 0x0 was stored in between.
    const Step steps[] = {
        {2560, 1080, {"2560x1080"}, "first positive pair"},
        {2560, 1080, {}, "same pair again"},
        {2560, 1440, {"2560x1440"}, "only the height changed"},
        {3440, 1440, {"3440x1440"}, "only the width changed"},
        {0, 0, {}, "zero: stored, ignored"},
        {3440, 1440, {"3440x1440"}, "the previous pair after zero counts as a change"},
        {-1920, 1080, {}, "negative width: stored, ignored"},
        {1920, -1080, {}, "negative height: stored, ignored"},
        {1920, 1080, {"1920x1080"}, "valid again"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(fmt::format("{}x{}: {}", step.width, step.height, step.why));
        EXPECT_EQ(Pass(step.width, step.height), step.logged);
        // The pair is stored even for sizes that are ignored; without that, the next valid pair
        // could look like a repeat and go unlogged.
        EXPECT_EQ(iCurrentResX.load(), step.width);
        EXPECT_EQ(iCurrentResY.load(), step.height);
    }
}

TEST_F(CurrentResolution, IgnoredSizesKeepThePreviousMetrics)
{
    Pass(2560, 1080);
    Pass(-5, 1080);
    // fmt prints the shortest text that reads back as the same float, so these strings pin the
    // exact values. 2560 / 1080 is 2.3703704, and that divided by 16 / 9 is 1.3333334; the pass
    // with width -5 must leave both alone.
    EXPECT_EQ(fmt::format("{}", fAspectRatio.load()), "2.3703704");
    EXPECT_EQ(fmt::format("{}", fAspectMultiplier.load()), "1.3333334");
}

// ---- resolution text ----

struct GameText
{
    std::array<wchar_t, 16> units;

    explicit GameText(const wchar_t* text)
    {
        // The Z units mark what lies behind the text, so a write past its NUL shows up in the
        // comparison. The text may have at most 15 units, as its terminator is copied too.
        units.fill(L'Z');
        std::wmemcpy(units.data(), text, std::wcslen(text) + 1);
    }
};

struct TextCase
{
    const wchar_t* custom;
    const wchar_t* game;
    const wchar_t* expected; // all 16 units, NULs written as \0
    bool logged;
    const char* why;
};

// 16 units from a literal that may hold NULs.
std::array<wchar_t, 16> Units(const wchar_t* literal)
{
    // Copies a fixed 16 units because a length taken with wcslen would end at the first NUL. The
    // literal must therefore hold at least 16 units, counting its own terminator.
    std::array<wchar_t, 16> units;
    std::wmemcpy(units.data(), literal, 16);
    return units;
}

// The second row's expected text is split in two because "\0" followed by the digit 0 would be
// read as one octal escape. There the 9 units of "800 x 600" and a NUL cover units 0 to 9, so the
// old 0 and NUL stay at 10 and 11.
const TextCase kTextCases[] = {
    {L"2560 x 1080", L"3840 x 2160", L"2560 x 1080\0ZZZZ", true, "same length"},
    {L"800 x 600", L"3840 x 2160",
     L"800 x 600\0"
     L"0\0ZZZZ",
     true, "shorter: the two units after the NUL stay"},
    {L"10240 x 4320", L"3840 x 2160", L"3840 x 2160\0ZZZZ", false, "longer than the game's text: left alone"},
    {L"2560 x 1080", L"3840 x 2160 HD", L"3840 x 2160 HD\0Z", false, "a longer game text is not the entry"},
    {L"2560 x 1080", L"3840 x 216", L"3840 x 216\0ZZZZZ", false, "a shorter game text is not the entry"},
    {L"2560 x 1080", L"1920 x 1080", L"1920 x 1080\0ZZZZ", false, "another entry"},
};

TEST(ResolutionString, ReplacesOnlyTheGamesEntryAndOnlyWhenTheCustomTextFits)
{
    for (const TextCase& c : kTextCases)
    {
        SCOPED_TRACE(c.why);
        sCustomResString = c.custom;
        GameText text(c.game);
        HookContext ctx = ContextFilledWith(0x3C);
        ctx.rax = reinterpret_cast<std::uintptr_t>(text.units.data());
        const HookContext before = ctx;
        LogCapture log;
        ResolutionStringCallback(ctx);
        EXPECT_TRUE(SameBytes(ctx, before)) << "registers stay";
        EXPECT_EQ(text.units, Units(c.expected));
        // Narrowing the wide text unit by unit is enough here, since the custom texts hold only
        // ASCII characters.
        const Lines expectedLog = c.logged ? Lines{"[info] Resolution String: Replaced 3840 x 2160 with " +
                                                   std::string(c.custom, c.custom + std::wcslen(c.custom))}
                                           : Lines{};
        EXPECT_EQ(log.Lines(), expectedLog);
    }
}

TEST(ResolutionString, ReplacedTextIsLeftAloneUntilTheGameWritesItAgain)
{
    sCustomResString = L"2560 x 1080";
    GameText text(L"3840 x 2160");
    HookContext ctx = ContextFilledWith(0);
    ctx.rax = reinterpret_cast<std::uintptr_t>(text.units.data());
    LogCapture log;
    ResolutionStringCallback(ctx);
    // The buffer now reads "2560 x 1080", which isn't the entry the callback looks for, so the
    // count stays at 1.
    ResolutionStringCallback(ctx);
    EXPECT_EQ(log.Lines().size(), 1u);
    // The assignment overwrites the array in place, so the pointer in rax still leads to it.
    text = GameText(L"3840 x 2160");
    ResolutionStringCallback(ctx);
    EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(ResolutionString, NullTextIsIgnored)
{
    sCustomResString = L"2560 x 1080";
    // Filling with zero makes rax the null text pointer.
    HookContext ctx = ContextFilledWith(0);
    LogCapture log;
    ResolutionStringCallback(ctx);
    EXPECT_TRUE(log.Lines().empty());
}

// ---- internal-resolution lookup ----

TEST(ResolutionListIndex, CopiesAllOfRaxIntoR10AndNothingElse)
{
    HookContext ctx = ContextFilledWith(0x11);
    // The upper half is set so that a copy of only 32 bits would fail.
    ctx.rax = 0x123456789ABCDEF0;
    HookContext expected = ctx;
    expected.r10 = ctx.rax;
    ResolutionListIndexCallback(ctx);
    EXPECT_TRUE(SameBytes(ctx, expected));
}

struct InternalCase
{
    int customX, customY;
    std::uint64_t r10, r11;
    std::int32_t width, height; // expected pair in rax; -1 -1 for "rax unchanged"
    const char* why;
};

constexpr std::uint64_t kGamePair = 0x0000087000000F00; // 3840x2160 as the game's list holds it
// With mode 1, the rows from index 5 up fit a scale of 0.25 + 0.05 * i: index 10 gives 0.75, so
// 2560x1080 becomes 1920x810. Indexes 3 and 4 stay at 0.5, and lower ones, negative included, give
// a third: 2560 / 3 is 853.33, truncated to 853.
const InternalCase kInternalCases[] = {
    {2560, 1080, 1, 15, 2560, 1080, "i = 15: scale 1"},
    {2560, 1080, 1, 10, 1920, 810, "i = 10: 0.75"},
    {2560, 1080, 1, 16, 2688, 1134, "i = 16: 1.05, no upper bound"},
    {2560, 1080, 1, 6, 1408, 594, "i = 6: 0.55"},
    {2560, 1080, 1, 5, 1280, 540, "i = 5: 0.5"},
    {2560, 1080, 1, 4, 1280, 540, "i = 4: 0.5"},
    {2560, 1080, 1, 3, 1280, 540, "i = 3: 0.5"},
    {2560, 1080, 1, 2, 853, 360, "i = 2: a third"},
    {2560, 1080, 1, 0, 853, 360, "i = 0: a third"},
    {2560, 1080, 1, 0xFFFFFFFFFFFFFFFF, 853, 360, "i = -1: a third"},
    {2560, 1080, 1, 0x80000000, 853, 360, "i = INT_MIN: a third"},
    {2560, 1080, 1, 0xFFFFFFFF0000000F, 2560, 1080, "only r11's low half is the index"},
    {3440, 1440, 1, 8, 2236, 935, "0.65 x 1440 lies just below 936 and is truncated"},
    {2560, 1080, 0xABCDEF0000000001, 15, 2560, 1080, "only r10's low half is the mode"},
    {2560, 1080, 0, 15, -1, -1, "another mode: rax unchanged"},
    {2560, 1080, 2, 15, -1, -1, "another mode: rax unchanged"},
    {2560, 1080, 0x100000000, 15, -1, -1, "mode 1 only in the high half: unchanged"},
};

TEST(ResolutionListInternal, ScalesTheCustomResolutionByTheGamesIndex)
{
    for (const InternalCase& c : kInternalCases)
    {
        SCOPED_TRACE(c.why);
        iCustomResX = c.customX;
        iCustomResY = c.customY;
        HookContext ctx = ContextFilledWith(0x77);
        ctx.r10 = c.r10;
        ctx.r11 = c.r11;
        ctx.rax = kGamePair;
        HookContext expected = ctx;
        // A width of -1 leaves the game's pair in the expected context, so the comparison below
        // then demands an untouched rax.
        if (c.width >= 0) expected.rax = Pack(c.width, c.height);
        ResolutionListInternalCallback(ctx);
        // rax is compared on its own first, because its message can show the pair as width and
        // height, which the byte comparison can't.
        EXPECT_EQ(ctx.rax, expected.rax) << fmt::format("got {}x{}", ctx.rax & 0xFFFFFFFF, ctx.rax >> 32);
        EXPECT_TRUE(SameBytes(ctx, expected)) << "only rax changes";
    }
}
} // namespace
