#include "fixes/graphics.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace
{
// The game's own distances stay as they are unless the player asks for more than 1.0.
constexpr float kLODMultiplierGate = 1.0f;
constexpr float kTerrainQualityFactor = 0.8f;
constexpr float kTerrainBaseDistance = 4000.0f;
constexpr float kCharacterBaseDistance = 5000.0f;
constexpr float kPartsBaseDistance = 5000.0f;
// No distance handed to the game exceeds this.
constexpr float kMaxDrawDistance = 25000.0f;

// Fields of the game's records: the parts record's flag byte and distance, the HLOD record's distance.
constexpr std::size_t kPartsFlagOffset = 0x1754;
constexpr std::size_t kPartsDistanceOffset = 0x1750;
constexpr std::size_t kHLODDistanceOffset = 0x78;
} // namespace

std::uintptr_t pTerrainResumeAddress = 0;

static float CapDistance(float distance)
{
    return distance > kMaxDrawDistance ? kMaxDrawDistance : distance;
}

static float ReadFloat(std::uintptr_t address)
{
    float value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(value));
    return value;
}

static void WriteFloat(std::uintptr_t address, float value)
{
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(value));
}

namespace
{
// A 4-byte F3 0F instruction (the hook point), a 32-bit lea, a 9-byte F3 0F instruction, test eax, imm32
// and jne. xmm1 holds the background mesh quality factor there.
constexpr StepChange kBackgroundMeshQualityHook{ChangeKind::Hook, 0};
constexpr StepChange kBackgroundMeshQualityChanges[] = {kBackgroundMeshQualityHook};
constexpr PatternStep kBackgroundMeshQuality[] = {
    {"LOD: Background Mesh Quality", "F3 0F ?? ?? 8D ?? ?? F3 0F ?? ?? ?? ?? ?? ?? ?? A9 ?? ?? ?? ?? 75 ??",
     kBackgroundMeshQualityChanges},
};
} // namespace

// xmm1 = 1 / M, whatever the game had put there: a larger multiplier, a smaller factor.
void BackgroundMeshQualityCallback(HookContext& ctx)
{
    ctx.xmm1.f32[0] = 1.0f / fLODMultiplier;
}

namespace
{
// A 9-byte F3 0F instruction and a 7-byte 32-bit load (the two that give xmm0 and eax their terrain
// values), then at +16 a 32-bit store, an 8-byte F3 0F instruction and a store of the float 1.0.
constexpr StepChange kTerrainQualityHook{ChangeKind::Hook, 0};
constexpr StepChange kTerrainQualityResume{ChangeKind::Resume, 16};
constexpr StepChange kTerrainQualityChanges[] = {kTerrainQualityHook, kTerrainQualityResume};
constexpr PatternStep kTerrainQuality[] = {
    {"LOD: Terrain Quality",
     "F3 0F ?? ?? ?? ?? ?? ?? ?? 8B ?? ?? ?? ?? ?? ?? 89 ?? ?? ?? ?? ?? "
     "F3 0F ?? ?? ?? ?? ?? ?? C7 ?? ?? ?? ?? ?? 00 00 80 3F",
     kTerrainQualityChanges},
};
} // namespace

// xmm0 = the terrain quality factor, rax = the bits of the terrain distance as a float. Going on at +16
// passes over the game's two instructions, so they cannot put the game's values back.
void TerrainQualityCallback(HookContext& ctx)
{
    const float multiplier = fLODMultiplier;
    ctx.xmm0.f32[0] = multiplier * kTerrainQualityFactor;
    ctx.rax = std::bit_cast<std::uint32_t>(CapDistance(multiplier * kTerrainBaseDistance));
    ctx.resumeAddress = pTerrainResumeAddress;
}

namespace
{
// An 8-byte group-1 operation on a dword with -1 (the hook point), a 64-bit load, test and je, a test of a
// dword with an imm32 and jne. xmm8 holds the character draw distance there.
constexpr StepChange kCharacterDrawDistanceHook{ChangeKind::Hook, 0};
constexpr StepChange kCharacterDrawDistanceChanges[] = {kCharacterDrawDistanceHook};
constexpr PatternStep kCharacterDrawDistance[] = {
    {"LOD: Character Draw Distance",
     "83 ?? ?? ?? ?? ?? ?? FF 48 8B ?? ?? ?? ?? ?? "
     "48 85 ?? 74 ?? F7 ?? ?? ?? ?? ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ??",
     kCharacterDrawDistanceChanges},
};
} // namespace

// xmm8 = the character draw distance, whatever the game had put there.
void CharacterDrawDistanceCallback(HookContext& ctx)
{
    ctx.xmm8.f32[0] = CapDistance(fLODMultiplier * kCharacterBaseDistance);
}

namespace
{
// A movaps puts the far model distance into xmm6; the hook sits on the 8-byte F3 0F instruction after it.
constexpr StepChange kModelDrawDistanceFarHook{ChangeKind::Hook, 3};
constexpr StepChange kModelDrawDistanceFarChanges[] = {kModelDrawDistanceFarHook};
} // namespace

// xmm6 = the game's far model distance, scaled.
void ModelDrawDistanceFarCallback(HookContext& ctx)
{
    ctx.xmm6.f32[0] = CapDistance(fLODMultiplier * ctx.xmm6.f32[0]);
}

namespace
{
// A movaps puts the near model distance into xmm8; the hook sits on the 32-bit test after it (+4).
constexpr StepChange kModelDrawDistanceNearHook{ChangeKind::Hook, 4};
constexpr StepChange kModelDrawDistanceNearChanges[] = {kModelDrawDistanceNearHook};
constexpr PatternStep kModelDrawDistance[] = {
    {"LOD: Model Draw Distance: Far", "0F 28 ?? F3 0F ?? ?? ?? ?? ?? ?? 85 ?? 74 ?? 4D 85 ?? 74 ??",
     kModelDrawDistanceFarChanges},
    {"LOD: Model Draw Distance: Near", "?? 0F 28 ?? 85 ?? 74 ?? 4D 85 ?? 74 ?? 49 8B ?? E8 ?? ?? ?? ??",
     kModelDrawDistanceNearChanges},
};
} // namespace

// xmm8 = the game's near model distance, scaled.
void ModelDrawDistanceNearCallback(HookContext& ctx)
{
    ctx.xmm8.f32[0] = CapDistance(fLODMultiplier * ctx.xmm8.f32[0]);
}

namespace
{
// je, then (the hook point, +2) a compare of a byte of the parts record at rax, jne, an 8-byte F3 0F
// instruction and the function's epilogue and ret.
constexpr StepChange kPartsDrawDistanceHook{ChangeKind::Hook, 2};
constexpr StepChange kPartsDrawDistanceChanges[] = {kPartsDrawDistanceHook};
constexpr PatternStep kPartsDrawDistance[] = {
    {"LOD: Parts Draw Distance",
     "74 ?? 38 ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ?? F3 0F ?? ?? ?? ?? ?? ?? 48 83 ?? ?? ?? C3",
     kPartsDrawDistanceChanges},
};
} // namespace

// Sets the flag byte of the parts record at rax, then its draw distance, just before the game compares.
void PartsDrawDistanceCallback(HookContext& ctx)
{
    *reinterpret_cast<std::uint8_t*>(ctx.rax + kPartsFlagOffset) = 1;
    WriteFloat(ctx.rax + kPartsDistanceOffset, CapDistance(fLODMultiplier * kPartsBaseDistance));
}

namespace
{
// comiss (the hook point) of a distance with the HLOD distance in the record at rbp, jbe, a call and an
// 8-bit operation with 1.
constexpr StepChange kHLODDrawDistanceHook{ChangeKind::Hook, 0};
constexpr StepChange kHLODDrawDistanceChanges[] = {kHLODDrawDistanceHook};
constexpr PatternStep kHLODDrawDistance[] = {
    {"LOD: HLOD Draw Distance", "0F 2F ?? ?? 76 ?? 4C 8B ?? 48 8D ?? ?? 49 8B ?? E8 ?? ?? ?? ?? 80 ?? 01",
     kHLODDrawDistanceChanges},
};
} // namespace

// Scales the HLOD distance in the record at rbp in place, just before the comiss reads it.
void HLODDrawDistanceCallback(HookContext& ctx)
{
    const std::uintptr_t distance = ctx.rbp + kHLODDistanceOffset;
    WriteFloat(distance, CapDistance(fLODMultiplier * ReadFloat(distance)));
}

namespace
{
bool GraphicsEnabled()
{
    return fLODMultiplier > kLODMultiplierGate;
}
constexpr const char* kGraphicsSettings = "fLODMultiplier > 1";
constexpr FixStep kGraphicsSteps[] = {
    {"LOD: Background Mesh Quality: Pattern scan failed.", kBackgroundMeshQuality, kGraphicsSettings,
     GraphicsEnabled},
    {"LOD: Terrain Quality: Pattern scan failed.", kTerrainQuality, kGraphicsSettings, GraphicsEnabled},
    {"LOD: Character Draw Distance: Pattern scan failed.", kCharacterDrawDistance, kGraphicsSettings,
     GraphicsEnabled},
    {"LOD: Model Draw Distance: Pattern scan(s) failed.", kModelDrawDistance, kGraphicsSettings,
     GraphicsEnabled},
    {"LOD: Parts Draw Distance: Pattern scan failed.", kPartsDrawDistance, kGraphicsSettings,
     GraphicsEnabled},
    {"LOD: HLOD Draw Distance: Pattern scan failed.", kHLODDrawDistance, kGraphicsSettings, GraphicsEnabled},
};
constexpr const FixStep& kBackgroundMeshQualityStep = kGraphicsSteps[0];
constexpr const FixStep& kTerrainQualityStep = kGraphicsSteps[1];
constexpr const FixStep& kCharacterDrawDistanceStep = kGraphicsSteps[2];
constexpr const FixStep& kModelDrawDistanceStep = kGraphicsSteps[3];
constexpr const FixStep& kPartsDrawDistanceStep = kGraphicsSteps[4];
constexpr const FixStep& kHLODDrawDistanceStep = kGraphicsSteps[5];
} // namespace

std::span<const FixStep> GraphicsSteps()
{
    return kGraphicsSteps;
}

// Seven hooks in the game's rendering code, only when the player asks for more than the game's distances.
void Graphics()
{
    if (!GraphicsEnabled()) return;

    if (std::uint8_t* match = FindAndLog(kBackgroundMeshQualityStep))
    {
        static MidFunctionHook BackgroundMeshQualityMidHook;
        InstallHook(BackgroundMeshQualityMidHook, kBackgroundMeshQuality[0].label,
                    match + kBackgroundMeshQualityHook.offset, BackgroundMeshQualityCallback);
    }

    if (std::uint8_t* match = FindAndLog(kTerrainQualityStep))
    {
        pTerrainResumeAddress = reinterpret_cast<std::uintptr_t>(match + kTerrainQualityResume.offset);
        static MidFunctionHook TerrainQualityMidHook;
        InstallHook(TerrainQualityMidHook, kTerrainQuality[0].label, match + kTerrainQualityHook.offset,
                    TerrainQualityCallback);
    }

    if (std::uint8_t* match = FindAndLog(kCharacterDrawDistanceStep))
    {
        static MidFunctionHook CharacterDrawDistanceMidHook;
        InstallHook(CharacterDrawDistanceMidHook, kCharacterDrawDistance[0].label,
                    match + kCharacterDrawDistanceHook.offset, CharacterDrawDistanceCallback);
    }

    // Far and near are one setting of the game: both hooks or neither.
    const PatternStep& farStep = kModelDrawDistance[0];
    const PatternStep& nearStep = kModelDrawDistance[1];
    std::uint8_t* farMatch = FindPattern(exeModule, farStep.pattern);
    std::uint8_t* nearMatch = FindPattern(exeModule, nearStep.pattern);
    if (farMatch && nearMatch)
    {
        static MidFunctionHook ModelDrawDistanceFarMidHook;
        LogAddress(farStep.label, farMatch);
        InstallHook(ModelDrawDistanceFarMidHook, farStep.label, farMatch + kModelDrawDistanceFarHook.offset,
                    ModelDrawDistanceFarCallback);
        static MidFunctionHook ModelDrawDistanceNearMidHook;
        LogAddress(nearStep.label, nearMatch);
        InstallHook(ModelDrawDistanceNearMidHook, nearStep.label,
                    nearMatch + kModelDrawDistanceNearHook.offset, ModelDrawDistanceNearCallback);
    }
    else
    {
        LogScanFailure(kModelDrawDistanceStep);
    }

    if (std::uint8_t* match = FindAndLog(kPartsDrawDistanceStep))
    {
        static MidFunctionHook PartsDrawDistanceMidHook;
        InstallHook(PartsDrawDistanceMidHook, kPartsDrawDistance[0].label,
                    match + kPartsDrawDistanceHook.offset, PartsDrawDistanceCallback);
    }

    if (std::uint8_t* match = FindAndLog(kHLODDrawDistanceStep))
    {
        static MidFunctionHook HLODDrawDistanceMidHook;
        InstallHook(HLODDrawDistanceMidHook, kHLODDrawDistance[0].label, match + kHLODDrawDistanceHook.offset,
                    HLODDrawDistanceCallback);
    }
}
