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

// The game's own distances stay as they are unless the player asks for more than 1.0.
static constexpr float fLODMultiplierGate = 1.0f;
static constexpr float fTerrainQualityFactor = 0.8f;
static constexpr float fTerrainBaseDistance = 4000.0f;
static constexpr float fCharacterBaseDistance = 5000.0f;
static constexpr float fPartsBaseDistance = 5000.0f;
// No distance handed to the game exceeds this.
static constexpr float fMaxDrawDistance = 25000.0f;

// Fields of the game's records: the parts record's flag byte and distance, the HLOD record's distance.
static constexpr std::size_t PartsFlagOffset = 0x1754;
static constexpr std::size_t PartsDistanceOffset = 0x1750;
static constexpr std::size_t HLODDistanceOffset = 0x78;

std::uintptr_t pTerrainResumeAddress = 0;

static float CapDistance(float distance)
{
    return distance > fMaxDrawDistance ? fMaxDrawDistance : distance;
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

// A 4-byte F3 0F instruction (the hook point), a 32-bit lea, a 9-byte F3 0F instruction, test eax, imm32
// and jne. xmm1 holds the background mesh quality factor there.
static constexpr StepChange BackgroundMeshQualityHook{ChangeKind::Hook, 0};
static constexpr StepChange BackgroundMeshQualityChanges[] = {BackgroundMeshQualityHook};
static constexpr PatternStep BackgroundMeshQuality[] = {
    {"LOD: Background Mesh Quality", "F3 0F ?? ?? 8D ?? ?? F3 0F ?? ?? ?? ?? ?? ?? ?? A9 ?? ?? ?? ?? 75 ??",
     BackgroundMeshQualityChanges},
};
// xmm1 = 1 / M, whatever the game had put there: a larger multiplier, a smaller factor.
void BackgroundMeshQualityCallback(HookContext& ctx)
{
    ctx.xmm1.f32[0] = 1.0f / fLODMultiplier;
}

// A 9-byte F3 0F instruction and a 7-byte 32-bit load (the two that give xmm0 and eax their terrain
// values), then at +16 a 32-bit store, an 8-byte F3 0F instruction and a store of the float 1.0.
static constexpr StepChange TerrainQualityHook{ChangeKind::Hook, 0};
static constexpr StepChange TerrainQualityResume{ChangeKind::Resume, 16};
static constexpr StepChange TerrainQualityChanges[] = {TerrainQualityHook, TerrainQualityResume};
static constexpr PatternStep TerrainQuality[] = {
    {"LOD: Terrain Quality",
     "F3 0F ?? ?? ?? ?? ?? ?? ?? 8B ?? ?? ?? ?? ?? ?? 89 ?? ?? ?? ?? ?? "
     "F3 0F ?? ?? ?? ?? ?? ?? C7 ?? ?? ?? ?? ?? 00 00 80 3F",
     TerrainQualityChanges},
};
// xmm0 = the terrain quality factor, rax = the bits of the terrain distance as a float. Going on at +16
// passes over the game's two instructions, so they cannot put the game's values back.
void TerrainQualityCallback(HookContext& ctx)
{
    const float multiplier = fLODMultiplier;
    ctx.xmm0.f32[0] = multiplier * fTerrainQualityFactor;
    ctx.rax = std::bit_cast<std::uint32_t>(CapDistance(multiplier * fTerrainBaseDistance));
    ctx.resumeAddress = pTerrainResumeAddress;
}

// An 8-byte group-1 operation on a dword with -1 (the hook point), a 64-bit load, test and je, a test of a
// dword with an imm32 and jne. xmm8 holds the character draw distance there.
static constexpr StepChange CharacterDrawDistanceHook{ChangeKind::Hook, 0};
static constexpr StepChange CharacterDrawDistanceChanges[] = {CharacterDrawDistanceHook};
static constexpr PatternStep CharacterDrawDistance[] = {
    {"LOD: Character Draw Distance",
     "83 ?? ?? ?? ?? ?? ?? FF 48 8B ?? ?? ?? ?? ?? "
     "48 85 ?? 74 ?? F7 ?? ?? ?? ?? ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ??",
     CharacterDrawDistanceChanges},
};
// xmm8 = the character draw distance, whatever the game had put there.
void CharacterDrawDistanceCallback(HookContext& ctx)
{
    ctx.xmm8.f32[0] = CapDistance(fLODMultiplier * fCharacterBaseDistance);
}

// A movaps puts the far model distance into xmm6; the hook sits on the 8-byte F3 0F instruction after it.
static constexpr StepChange ModelDrawDistanceFarHook{ChangeKind::Hook, 3};
static constexpr StepChange ModelDrawDistanceFarChanges[] = {ModelDrawDistanceFarHook};
// xmm6 = the game's far model distance, scaled.
void ModelDrawDistanceFarCallback(HookContext& ctx)
{
    ctx.xmm6.f32[0] = CapDistance(fLODMultiplier * ctx.xmm6.f32[0]);
}

// A movaps puts the near model distance into xmm8; the hook sits on the 32-bit test after it (+4).
static constexpr StepChange ModelDrawDistanceNearHook{ChangeKind::Hook, 4};
static constexpr StepChange ModelDrawDistanceNearChanges[] = {ModelDrawDistanceNearHook};
static constexpr PatternStep ModelDrawDistance[] = {
    {"LOD: Model Draw Distance: Far", "0F 28 ?? F3 0F ?? ?? ?? ?? ?? ?? 85 ?? 74 ?? 4D 85 ?? 74 ??",
     ModelDrawDistanceFarChanges},
    {"LOD: Model Draw Distance: Near", "?? 0F 28 ?? 85 ?? 74 ?? 4D 85 ?? 74 ?? 49 8B ?? E8 ?? ?? ?? ??",
     ModelDrawDistanceNearChanges},
};
// xmm8 = the game's near model distance, scaled.
void ModelDrawDistanceNearCallback(HookContext& ctx)
{
    ctx.xmm8.f32[0] = CapDistance(fLODMultiplier * ctx.xmm8.f32[0]);
}

// je, then (the hook point, +2) a compare of a byte of the parts record at rax, jne, an 8-byte F3 0F
// instruction and the function's epilogue and ret.
static constexpr StepChange PartsDrawDistanceHook{ChangeKind::Hook, 2};
static constexpr StepChange PartsDrawDistanceChanges[] = {PartsDrawDistanceHook};
static constexpr PatternStep PartsDrawDistance[] = {
    {"LOD: Parts Draw Distance",
     "74 ?? 38 ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ?? F3 0F ?? ?? ?? ?? ?? ?? 48 83 ?? ?? ?? C3",
     PartsDrawDistanceChanges},
};
// Sets the flag byte of the parts record at rax, then its draw distance, just before the game compares.
void PartsDrawDistanceCallback(HookContext& ctx)
{
    *reinterpret_cast<std::uint8_t*>(ctx.rax + PartsFlagOffset) = 1;
    WriteFloat(ctx.rax + PartsDistanceOffset, CapDistance(fLODMultiplier * fPartsBaseDistance));
}

// comiss (the hook point) of a distance with the HLOD distance in the record at rbp, jbe, a call and an
// 8-bit operation with 1.
static constexpr StepChange HLODDrawDistanceHook{ChangeKind::Hook, 0};
static constexpr StepChange HLODDrawDistanceChanges[] = {HLODDrawDistanceHook};
static constexpr PatternStep HLODDrawDistance[] = {
    {"LOD: HLOD Draw Distance", "0F 2F ?? ?? 76 ?? 4C 8B ?? 48 8D ?? ?? 49 8B ?? E8 ?? ?? ?? ?? 80 ?? 01",
     HLODDrawDistanceChanges},
};
// Scales the HLOD distance in the record at rbp in place, just before the comiss reads it.
void HLODDrawDistanceCallback(HookContext& ctx)
{
    const std::uintptr_t distance = ctx.rbp + HLODDistanceOffset;
    WriteFloat(distance, CapDistance(fLODMultiplier * ReadFloat(distance)));
}

static bool GraphicsEnabled()
{
    return fLODMultiplier > fLODMultiplierGate;
}
static constexpr const char* GraphicsSettings = "fLODMultiplier > 1";
static constexpr FixStep GraphicsStepList[] = {
    {"LOD: Background Mesh Quality: Pattern scan failed.", BackgroundMeshQuality, GraphicsSettings,
     GraphicsEnabled},
    {"LOD: Terrain Quality: Pattern scan failed.", TerrainQuality, GraphicsSettings, GraphicsEnabled},
    {"LOD: Character Draw Distance: Pattern scan failed.", CharacterDrawDistance, GraphicsSettings,
     GraphicsEnabled},
    {"LOD: Model Draw Distance: Pattern scan(s) failed.", ModelDrawDistance, GraphicsSettings,
     GraphicsEnabled},
    {"LOD: Parts Draw Distance: Pattern scan failed.", PartsDrawDistance, GraphicsSettings, GraphicsEnabled},
    {"LOD: HLOD Draw Distance: Pattern scan failed.", HLODDrawDistance, GraphicsSettings, GraphicsEnabled},
};
static const FixStep& BackgroundMeshQualityStep = GraphicsStepList[0];
static const FixStep& TerrainQualityStep = GraphicsStepList[1];
static const FixStep& CharacterDrawDistanceStep = GraphicsStepList[2];
static const FixStep& ModelDrawDistanceStep = GraphicsStepList[3];
static const FixStep& PartsDrawDistanceStep = GraphicsStepList[4];
static const FixStep& HLODDrawDistanceStep = GraphicsStepList[5];

std::span<const FixStep> GraphicsSteps()
{
    return GraphicsStepList;
}

// Seven hooks in the game's rendering code, only when the player asks for more than the game's distances.
void Graphics()
{
    if (!GraphicsEnabled()) return;

    if (std::uint8_t* match = FindAndLog(BackgroundMeshQualityStep))
    {
        static MidFunctionHook BackgroundMeshQualityMidHook;
        InstallHook(BackgroundMeshQualityMidHook, BackgroundMeshQuality[0].label,
                    match + BackgroundMeshQualityHook.offset, BackgroundMeshQualityCallback);
    }

    if (std::uint8_t* match = FindAndLog(TerrainQualityStep))
    {
        pTerrainResumeAddress = reinterpret_cast<std::uintptr_t>(match + TerrainQualityResume.offset);
        static MidFunctionHook TerrainQualityMidHook;
        InstallHook(TerrainQualityMidHook, TerrainQuality[0].label, match + TerrainQualityHook.offset,
                    TerrainQualityCallback);
    }

    if (std::uint8_t* match = FindAndLog(CharacterDrawDistanceStep))
    {
        static MidFunctionHook CharacterDrawDistanceMidHook;
        InstallHook(CharacterDrawDistanceMidHook, CharacterDrawDistance[0].label,
                    match + CharacterDrawDistanceHook.offset, CharacterDrawDistanceCallback);
    }

    // Far and near are one setting of the game: both hooks or neither.
    const PatternStep& farStep = ModelDrawDistance[0];
    const PatternStep& nearStep = ModelDrawDistance[1];
    std::uint8_t* farMatch = FindPattern(exeModule, farStep.pattern);
    std::uint8_t* nearMatch = FindPattern(exeModule, nearStep.pattern);
    if (farMatch && nearMatch)
    {
        static MidFunctionHook ModelDrawDistanceFarMidHook;
        LogAddress(farStep.label, farMatch);
        InstallHook(ModelDrawDistanceFarMidHook, farStep.label, farMatch + ModelDrawDistanceFarHook.offset,
                    ModelDrawDistanceFarCallback);
        static MidFunctionHook ModelDrawDistanceNearMidHook;
        LogAddress(nearStep.label, nearMatch);
        InstallHook(ModelDrawDistanceNearMidHook, nearStep.label,
                    nearMatch + ModelDrawDistanceNearHook.offset, ModelDrawDistanceNearCallback);
    }
    else
    {
        LogScanFailure(ModelDrawDistanceStep);
    }

    if (std::uint8_t* match = FindAndLog(PartsDrawDistanceStep))
    {
        static MidFunctionHook PartsDrawDistanceMidHook;
        InstallHook(PartsDrawDistanceMidHook, PartsDrawDistance[0].label,
                    match + PartsDrawDistanceHook.offset, PartsDrawDistanceCallback);
    }

    if (std::uint8_t* match = FindAndLog(HLODDrawDistanceStep))
    {
        static MidFunctionHook HLODDrawDistanceMidHook;
        InstallHook(HLODDrawDistanceMidHook, HLODDrawDistance[0].label, match + HLODDrawDistanceHook.offset,
                    HLODDrawDistanceCallback);
    }
}
