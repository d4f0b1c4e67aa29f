// The lines every fix writes through the shared helpers, checked on the test executable's own image.
#include "common/log_capture.hpp"
#include "core/log.hpp"
#include "fixes/common.hpp"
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
    char at[32];
    std::snprintf(at, sizeof(at), "0x%llx", reinterpret_cast<unsigned long long>(undecodable));
    EXPECT_EQ(lines[1], std::string("[info] Movies: Hook creation: ") +
                            DescribeHookError(HookError::UndecodableCode) + " at " + at + ".");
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
