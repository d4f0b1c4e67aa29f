// The lines every fix writes through the shared helpers, checked on the test executable's own image.
#include "common/log_capture.hpp"
#include "core/log.hpp"
#include "fixes/common.hpp"
#include "fixes/fixes.hpp"
#include "fixes/fov.hpp"
#include "fixes/framerate.hpp"
#include "fixes/graphics.hpp"
#include "fixes/hud.hpp"
#include "fixes/movies.hpp"
#include "fixes/resolution.hpp"
#include "memory/hook/callback_check.hpp"
#include "plugin.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
void NoCallback(HookContext&) {}

// Code of our own in a page of its own that the test makes executable.
template <std::size_t N> std::uint8_t* Executable(const std::uint8_t (&bytes)[N])
{
    auto* code =
        static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::memcpy(code, bytes, N);
    DWORD old = 0;
    VirtualProtect(code, 4096, PAGE_EXECUTE_READ, &old);
    return code;
}

// How a line names code outside the game's image: by its address.
std::string Where(const void* code)
{
    char at[32];
    std::snprintf(at, sizeof(at), "0x%llx", reinterpret_cast<unsigned long long>(code));
    return at;
}

class FixLines : public ::testing::Test
{
  protected:
    void SetUp() override { sGameExeName = "Game.exe"; }
    LogCapture log;
};

TEST_F(FixLines, AddressLineNamesTheExecutableAndTheOffsetInLowercaseHex)
{
    const auto* match = reinterpret_cast<const std::uint8_t*>(exeModule) + 0x1A2B3C;
    LogAddress("Movies", match);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[info] Movies: Address is Game.exe+1a2b3c"});
}

TEST_F(FixLines, FindAndLogWritesTheFailureLineWhenThePatternIsMissing)
{
    // 30 bytes of FF FE cannot occur in the image of this test: the text would have to hold itself.
    EXPECT_EQ(FindAndLog("HUD: Size", "FF FE FF FE FF FE FF FE FF FE FF FE FF FE FF FE FF FE 00 01 02"),
              nullptr);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[error] HUD: Size: Pattern scan failed."});
}

TEST_F(FixLines, FindAndLogWritesTheAddressLineOfTheLowestMatch)
{
    const auto* image = reinterpret_cast<const std::uint8_t*>(exeModule);
    EXPECT_EQ(FindAndLog("Movies", "4D 5A"), image); // the image starts with its "MZ" header
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[info] Movies: Address is Game.exe+0"});
}

TEST_F(FixLines, AHookThatCannotGoInIsReportedWithTheKitsReason)
{
    // 06 (push es) does not exist in 64-bit code: the kit cannot decode what it would displace.
    std::uint8_t* undecodable = Executable({0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06});
    MidFunctionHook hook;
    InstallHook(hook, "Movies", undecodable, NoCallback);
    EXPECT_FALSE(hook);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[error] Movies: Hook creation failed.");
    // Code outside the game's image is named by its address, code inside by its offset.
    EXPECT_EQ(lines[1], std::string("[info] Movies: Hook creation: ") +
                            DescribeHookError(HookError::UndecodableCode) + " at " + Where(undecodable) +
                            ".");
    EXPECT_EQ(undecodable[0], 0x06) << "the bytes stay as they were";
}

TEST_F(FixLines, AHookThatGoesInWritesNothing)
{
    // mov rax, rcx; add rax, rdx; ret; then padding
    std::uint8_t* code = Executable({0x48, 0x89, 0xC8, 0x48, 0x01, 0xD0, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                     0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC});
    MidFunctionHook hook;
    InstallHook(hook, "Movies", code, NoCallback);
    EXPECT_TRUE(hook);
    EXPECT_TRUE(log.Lines().empty());
}

// ---- two hooks of which the second needs the first ----

// mov rax, rcx; add rax, rdx; ret; then padding: room for a hook at the start and one 2 bytes in.
const std::uint8_t kHookableCode[] = {0x48, 0x89, 0xC8, 0x48, 0x01, 0xD0, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
                                      0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
// 06 (push es) does not exist in 64-bit code.
const std::uint8_t kUndecodableCode[] = {0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06};

enum class Spoiled
{
    Nothing,
    FirstAtOnce, // the kit refuses it when it is prepared
    SecondAtOnce,
    FirstWhenWritten, // another hook of the batch took its bytes: it fails only when the jumps go in
    SecondWhenWritten,
};

struct PairCase
{
    Spoiled spoiled;
    const char* why;
};

const PairCase kPairCases[] = {
    {Spoiled::Nothing, "both go in, nothing is logged"},
    {Spoiled::FirstAtOnce, "the second is not even prepared"},
    {Spoiled::SecondAtOnce, "the first, prepared, is dropped before the game sees it"},
    {Spoiled::FirstWhenWritten, "the second stays out"},
    {Spoiled::SecondWhenWritten, "the first, written in the same freeze, comes out again"},
};

std::vector<std::string> FailureLines(const char* label, HookError error, const void* at)
{
    return {std::string("[error] ") + label + ": Hook creation failed.",
            std::string("[info] ") + label + ": Hook creation: " + DescribeHookError(error) + " at " +
                Where(at) + "."};
}

TEST_F(FixLines, AHookPairGoesInTogetherOrNeitherAndTheLogSaysSoForBoth)
{
    const char* const label = "Resolution List: Internal";
    for (const PairCase& c : kPairCases)
    {
        SCOPED_TRACE(c.why);
        const bool firstAtOnce = c.spoiled == Spoiled::FirstAtOnce;
        const bool secondAtOnce = c.spoiled == Spoiled::SecondAtOnce;
        const bool firstWhenWritten = c.spoiled == Spoiled::FirstWhenWritten;
        const bool secondWhenWritten = c.spoiled == Spoiled::SecondWhenWritten;
        std::uint8_t* firstCode = firstAtOnce ? Executable(kUndecodableCode) : Executable(kHookableCode);
        std::uint8_t* secondCode = secondAtOnce ? Executable(kUndecodableCode) : Executable(kHookableCode);
        std::uint8_t* first = firstCode + (firstWhenWritten ? 3 : 0);
        std::uint8_t* second = secondCode + (secondWhenWritten ? 3 : 0);
        std::uint8_t* blocked = firstWhenWritten ? firstCode : secondCode;
        std::uint8_t* spoiled = firstAtOnce || firstWhenWritten ? first : second;
        // The one that could have gone in: its code must come out of the batch as it went in.
        std::uint8_t* otherCode = spoiled == first ? secondCode : firstCode;
        const std::vector<std::uint8_t> otherBefore(otherCode, otherCode + 16);
        LogCapture pairLog;

        PrepareFixHooks();
        MidFunctionHook blocker, firstHook, secondHook;
        if (firstWhenWritten || secondWhenWritten) InstallHook(blocker, "Movies", blocked, NoCallback);
        InstallHookPair(label, {firstHook, first, NoCallback}, {secondHook, second, NoCallback});
        WriteFixHooks();

        if (c.spoiled == Spoiled::Nothing)
        {
            EXPECT_TRUE(firstHook && secondHook);
            EXPECT_TRUE(pairLog.Lines().empty());
            continue;
        }
        EXPECT_FALSE(firstHook);
        EXPECT_FALSE(secondHook);
        EXPECT_EQ(std::vector<std::uint8_t>(otherCode, otherCode + 16), otherBefore);
        const HookError reason =
            firstAtOnce || secondAtOnce ? HookError::UndecodableCode : HookError::OverlapsHook;
        const void* reasonAt = firstAtOnce || secondAtOnce ? spoiled : blocked;
        std::vector<std::string> expected = FailureLines(label, reason, reasonAt);
        // The first hook's lines come first.
        const std::vector<std::string> partner = FailureLines(label, HookError::PartnerNotWritten, spoiled);
        expected.insert(spoiled == first ? expected.end() : expected.begin(), partner.begin(), partner.end());
        EXPECT_EQ(pairLog.Lines(), expected);
    }
}

TEST(LogAddress, OffsetInLowercaseHexWithoutPrefixOrZeros)
{
    LogCapture log;
    const std::string savedName = sGameExeName;
    sGameExeName = "Game.exe";
    const auto* base = reinterpret_cast<const std::uint8_t*>(exeModule);
    LogAddress("Intro Skip: Logos", base + 0x1A2B3C);
    LogAddress("Movies", base);
    sGameExeName = savedName;
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[info] Intro Skip: Logos: Address is Game.exe+1a2b3c",
                                                     "[info] Movies: Address is Game.exe+0"}));
}
} // namespace

// The 22 hooks' callbacks as the plugin's objects hold them (the same code as in Tarvosa.asi): all but the
// two that log are integer and SSE arithmetic on the record and get the light stub.
TEST(FixCallbacks, AllButTheTwoThatLogGetTheLightStub)
{
    struct Case
    {
        const char* hook;
        MidHookCallback callback;
        bool light;
    };
    const Case cases[] = {
        {"Resolution String (logs the replaced text)", ResolutionStringCallback, false},
        {"Resolution List: Internal, index", ResolutionListIndexCallback, true},
        {"Resolution List: Internal, pair", ResolutionListInternalCallback, true},
        {"Current Resolution (logs the new metrics)", CurrentResolutionCallback, false},
        {"FOV: Cutscene Ultrawide, first", CutsceneFOVCallback, true},
        {"FOV: Cutscene Ultrawide, second", CutsceneFOVCallback, true},
        {"Movies", MoviesCallback, true},
        {"HUD: Objects: Realtime", HUDObjectsRealtimeCallback, true},
        {"HUD: Objects: Res Change", HUDObjectsResChangeCallback, true},
        {"HUD: Size", HUDSizeCallback, true},
        {"HUD: Mouse Input: 1", HUDMouseInputCallback, true},
        {"HUD: Mouse Input: 2", HUDMouseInputCallback, true},
        {"LOD: Background Mesh Quality", BackgroundMeshQualityCallback, true},
        {"LOD: Terrain Quality", TerrainQualityCallback, true},
        {"LOD: Character Draw Distance", CharacterDrawDistanceCallback, true},
        {"LOD: Model Draw Distance: Far", ModelDrawDistanceFarCallback, true},
        {"LOD: Model Draw Distance: Near", ModelDrawDistanceNearCallback, true},
        {"LOD: Parts Draw Distance", PartsDrawDistanceCallback, true},
        {"LOD: HLOD Draw Distance", HLODDrawDistanceCallback, true},
        {"Framerate: Frameskip", FrameskipCallback, true},
        {"Framerate: Dynamic FPS: Target", DynamicFPSTargetCallback, true},
        {"Framerate: Menu Input", MenuInputCallback, true},
    };
    static_assert(std::size(cases) == 22, "one line per hook of the plugin");
    for (const Case& c : cases)
        EXPECT_EQ(CallbackStaysInRecord(c.callback), c.light) << c.hook;
}
