#include "fixes/fov.hpp"

#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/display.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"

namespace
{
// The tail of one cutscene camera routine (movaps from xmm4, add rsp, ret) and the head of the next
// (sub rsp, an 8-byte movss, a call). Both read the field-of-view value the game carries in xmm4: at the
// movaps, and again 63 bytes in, past the matched bytes.
constexpr StepChange kCutsceneFOVHook{ChangeKind::Hook, 0};
constexpr StepChange kCutsceneFOV2Hook{ChangeKind::Hook, 63};
constexpr StepChange kCutsceneFOVChanges[] = {kCutsceneFOVHook, kCutsceneFOV2Hook};
constexpr PatternStep kCutsceneFOV[] = {
    {"FOV: Cutscene Ultrawide", "0F 28 ?? 48 83 ?? ?? C3 48 83 ?? ?? F3 0F ?? ?? ?? ?? ?? ?? E8 ?? ?? ?? ??",
     kCutsceneFOVChanges},
};
constexpr FixStep kFOVSteps[] = {
    {"FOV: Cutscene Ultrawide: Pattern scan failed.", kCutsceneFOV, "bFixFOV", [] { return bFixFOV; }},
};
} // namespace

std::span<const FixStep> FOVSteps()
{
    return kFOVSteps;
}

// xmm4, low lane: the cutscene code scales its field of view for 16:9; wider outputs need the plain 1.0.
// The other lanes belong to the game.
void CutsceneFOVCallback(HookContext& ctx)
{
    if (AspectRatio() > fNativeAspect) ctx.xmm4.f32[0] = 1.0f;
}

void FOV()
{
    if (!bFixFOV) return;
    std::uint8_t* cutscene = FindAndLog(kFOVSteps[0]);
    if (!cutscene) return;
    const char* const label = kCutsceneFOV[0].label;
    static MidFunctionHook CutsceneFOVMidHook;
    InstallHook(CutsceneFOVMidHook, label, cutscene + kCutsceneFOVHook.offset, CutsceneFOVCallback);
    static MidFunctionHook CutsceneFOV2MidHook;
    InstallHook(CutsceneFOV2MidHook, label, cutscene + kCutsceneFOV2Hook.offset, CutsceneFOVCallback);
}
