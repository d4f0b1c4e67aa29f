#include "fixes/fov.hpp"

#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/display.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"

// The tail of one cutscene camera routine (movaps from xmm4, add rsp, ret) and the head of the next
// (sub rsp, an 8-byte movss, a call). Both read the field-of-view value the game carries in xmm4: at the
// movaps, and again 63 bytes in, past the matched bytes.
static constexpr StepChange CutsceneFOVHook{ChangeKind::Hook, 0};
static constexpr StepChange CutsceneFOV2Hook{ChangeKind::Hook, 63};
static constexpr StepChange CutsceneFOVChanges[] = {CutsceneFOVHook, CutsceneFOV2Hook};
static constexpr PatternStep CutsceneFOV[] = {
    {"FOV: Cutscene Ultrawide", "0F 28 ?? 48 83 ?? ?? C3 48 83 ?? ?? F3 0F ?? ?? ?? ?? ?? ?? E8 ?? ?? ?? ??",
     CutsceneFOVChanges},
};
static constexpr FixStep FOVStepList[] = {
    {"FOV: Cutscene Ultrawide: Pattern scan failed.", CutsceneFOV, "bFixFOV", [] { return bFixFOV; }},
};

std::span<const FixStep> FOVSteps()
{
    return FOVStepList;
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
    std::uint8_t* cutscene = FindAndLog(FOVStepList[0]);
    if (!cutscene) return;
    const char* const label = CutsceneFOV[0].label;
    static MidFunctionHook CutsceneFOVMidHook;
    InstallHook(CutsceneFOVMidHook, label, cutscene + CutsceneFOVHook.offset, CutsceneFOVCallback);
    static MidFunctionHook CutsceneFOV2MidHook;
    InstallHook(CutsceneFOV2MidHook, label, cutscene + CutsceneFOV2Hook.offset, CutsceneFOVCallback);
}
