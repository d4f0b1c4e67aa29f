#include "fixes/fov.hpp"

#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/display.hpp"
#include "fixes/fixes.hpp"

// The tail of one cutscene camera routine (movaps from xmm4, add rsp, ret) and the head of the next
// (sub rsp, an 8-byte movss, a call). Both read the field-of-view value the game carries in xmm4: at the
// movaps, and again 63 bytes in, past the matched bytes.
static const char* const CutsceneFOVPattern =
    "0F 28 ?? 48 83 ?? ?? C3 48 83 ?? ?? F3 0F ?? ?? ?? ?? ?? ?? E8 ?? ?? ?? ??";
static constexpr std::ptrdiff_t CutsceneFOV2Offset = 63;

// xmm4, low lane: the cutscene code scales its field of view for 16:9; wider outputs need the plain 1.0.
// The other lanes belong to the game.
void CutsceneFOVCallback(HookContext& ctx)
{
    if (AspectRatio() > fNativeAspect) ctx.xmm4.f32[0] = 1.0f;
}

void FOV()
{
    if (!bFixFOV) return;
    std::uint8_t* cutscene = FindAndLog("FOV: Cutscene Ultrawide", CutsceneFOVPattern);
    if (!cutscene) return;
    static MidFunctionHook CutsceneFOVMidHook;
    InstallHook(CutsceneFOVMidHook, "FOV: Cutscene Ultrawide", cutscene, CutsceneFOVCallback);
    static MidFunctionHook CutsceneFOV2MidHook;
    InstallHook(CutsceneFOV2MidHook, "FOV: Cutscene Ultrawide", cutscene + CutsceneFOV2Offset,
                CutsceneFOVCallback);
}
