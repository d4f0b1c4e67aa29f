// The game's frame-rate code: menu frame generation, frameskip, the dynamic-FPS option and target, and
// the menu input factor (code/framerate.S).
#include "game.hpp"

#include <windows.h>

#include <cstring>
#include <utility>

extern "C"
{
    extern const std::uint8_t GameMenuFramegenCode[];
    extern const std::uint8_t GameFrameskipCode[];
    extern const std::uint8_t GameDynamicFPSSettingCode[];
    extern const std::uint8_t GameDynamicFPSTargetCode[];
    extern const std::uint8_t GameMenuInputCode[];
    extern std::int32_t GameDynamicFPSOptionValue;
    extern std::uint64_t GameFramesGenerated;
    extern std::uint8_t GameFrameLimiter[];

    int GameMenuFramegen(int inMenu);
    int GameFrameskip(const void* record);
    int GameDynamicFPSState(void* record);
    std::uint64_t GameDynamicFPSTarget(void* frameRecord, std::uint64_t gameTarget);
    void GameMenuInput(std::uint64_t frameRate, const void* menuRecord, const float* factor);
}

namespace
{
// framerate-offsets: where each piece of code lies in the image, as the address lines give it.
void ReportOffsets(const GameArgs&)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const std::pair<const char*, const std::uint8_t*> pieces[] = {
        {"framegen offset", GameMenuFramegenCode},         {"frameskip offset", GameFrameskipCode},
        {"fps-setting offset", GameDynamicFPSSettingCode}, {"fps-target offset", GameDynamicFPSTargetCode},
        {"menu-input offset", GameMenuInputCode},
    };
    for (const auto& [key, code] : pieces)
        Report(key, "%llx", static_cast<unsigned long long>(code - base));
}

// framegen-bytes: the first two bytes of the frame generation code, without running it.
void ReportFramegenBytes(const GameArgs&)
{
    Report("framegen bytes", "%02x %02x", GameMenuFramegenCode[0], GameMenuFramegenCode[1]);
}

// framegen: a pass of the frame generation code while a menu is open.
void RunFramegen(const GameArgs& args)
{
    const std::uint64_t before = GameFramesGenerated;
    GameMenuFramegen(1);
    Report("framegen", "%s", GameFramesGenerated != before ? "generated" : "skipped");
    ReportFramegenBytes(args);
}

// frameskip <zf>: the frame-skipping jne with ZF set (1) or clear (0) by the game's test.
void RunFrameskip(const GameArgs& args)
{
    std::int32_t record[4] = {};
    record[2] = ArgInt(args[0]) ? 0 : 1; // the test of bit 0 sets ZF when it is clear
    Report("frameskip jumped", "%s", GameFrameskip(record) ? "yes" : "no");
}

// fps-option <v>: the game's dynamic-FPS option value (1 = on).
void SetDynamicFPSOption(const GameArgs& args)
{
    GameDynamicFPSOptionValue = static_cast<std::int32_t>(ArgInt(args[0]));
}

// fps-setting: the game's own reading of its option.
void RunDynamicFPSSetting(const GameArgs&)
{
    std::int32_t record[4] = {};
    Report("fps state", "%d", GameDynamicFPSState(record));
}

// fps-target <T>: the store of the frame-rate target with the frame time T (ms) in the frame record.
// The game's own eax is 60, with other bits above it that the plugin's value must replace.
void RunDynamicFPSTarget(const GameArgs& args)
{
    alignas(16) std::uint8_t frameRecord[0x80] = {};
    const float frameTime = ArgFloat(args[0]);
    std::memcpy(frameRecord + 0x74, &frameTime, sizeof(frameTime));
    const std::uint64_t rax = GameDynamicFPSTarget(frameRecord, 0xAAAAAAAA0000003Cull);
    std::int32_t stored = 0;
    std::memcpy(&stored, GameFrameLimiter + 0x100, sizeof(stored));
    Report("fps target rax", "%lld", static_cast<long long>(rax));
    Report("fps target stored", "%d", stored);
}

// menu-input <rax>: the menu input code with the frame rate in rax and the game's factor 3 in xmm0.
void RunMenuInput(const GameArgs& args)
{
    alignas(16) const float factor[4] = {3.0f, 7.5f, 8.5f, 9.5f};
    alignas(16) float seen[4] = {};
    const void* menuRecord[3] = {nullptr, seen, nullptr};
    GameMenuInput(static_cast<std::uint64_t>(ArgInt(args[0])), menuRecord, factor);
    Report("menu input xmm0", "%.9g", static_cast<double>(seen[0]));
    Report("menu input lane 1", "%.9g", static_cast<double>(seen[1]));
}

GamePattern framegenPattern("framegen", GameMenuFramegenCode, 0);
GamePattern frameskipPattern("frameskip", GameFrameskipCode, 0);
GamePattern settingPattern("fps-setting", GameDynamicFPSSettingCode, 0);
GamePattern targetPattern("fps-target", GameDynamicFPSTargetCode, 0);
GamePattern menuInputPattern("menu-input", GameMenuInputCode, 0);

GameCommand offsets("framerate-offsets", 0, ReportOffsets);
GameCommand framegenBytes("framegen-bytes", 0, ReportFramegenBytes);
GameCommand framegen("framegen", 0, RunFramegen);
GameCommand frameskip("frameskip", 1, RunFrameskip);
GameCommand fpsOption("fps-option", 1, SetDynamicFPSOption);
GameCommand fpsSetting("fps-setting", 0, RunDynamicFPSSetting);
GameCommand fpsTarget("fps-target", 1, RunDynamicFPSTarget);
GameCommand menuInput("menu-input", 1, RunMenuInput);
} // namespace
