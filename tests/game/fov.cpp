// The game's cutscene camera code, read by the cutscene field-of-view fix (code/fov.S).
#include "game.hpp"

#include <windows.h>

extern "C"
{
    extern const std::uint8_t GameCutsceneFovMatch[];
    void GameCutsceneFov(const float lanes[4], float seen[8]);
}

namespace
{
GamePattern fovPattern("fov", GameCutsceneFovMatch, 0);

void ReportLanes(const char* key, const float* lanes)
{
    Report(key, "%.9g %.9g %.9g %.9g", static_cast<double>(lanes[0]), static_cast<double>(lanes[1]),
           static_cast<double>(lanes[2]), static_cast<double>(lanes[3]));
}

// fov <lane0> <lane1> <lane2> <lane3>: both camera routines with xmm4 holding these lanes; "fov 1" is what
// the movaps at the first hook point copied, "fov 2" what the code after the second hook point stored.
GameCommand fov(
    "fov", 4,
    [](const GameArgs& a)
    {
        alignas(16) const float lanes[4] = {ArgFloat(a[0]), ArgFloat(a[1]), ArgFloat(a[2]), ArgFloat(a[3])};
        alignas(16) float seen[8] = {};
        GameCutsceneFov(lanes, seen);
        ReportLanes("fov 1", seen);
        ReportLanes("fov 2", seen + 4);
    });

// fov-code: module offset of the cutscene camera code, as the address line should show it.
GameCommand fovCode("fov-code", 0,
                    [](const GameArgs&)
                    {
                        const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
                        Report("fov code", "%llx",
                               static_cast<unsigned long long>(GameCutsceneFovMatch - base));
                    });
} // namespace
