#include "fixes/graphics.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/fixes.hpp"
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
static const char* const BackgroundMeshQualityPattern =
    "F3 0F ?? ?? 8D ?? ?? F3 0F ?? ?? ?? ?? ?? ?? ?? A9 ?? ?? ?? ?? 75 ??";
// xmm1 = 1 / M, whatever the game had put there: a larger multiplier, a smaller factor.
void BackgroundMeshQualityCallback(HookContext& ctx)
{
    ctx.xmm1.f32[0] = 1.0f / fLODMultiplier;
}

// A 9-byte F3 0F instruction and a 7-byte 32-bit load (the two that give xmm0 and eax their terrain
// values), then at +16 a 32-bit store, an 8-byte F3 0F instruction and a store of the float 1.0.
static const char* const TerrainQualityPattern =
    "F3 0F ?? ?? ?? ?? ?? ?? ?? 8B ?? ?? ?? ?? ?? ?? 89 ?? ?? ?? ?? ?? "
    "F3 0F ?? ?? ?? ?? ?? ?? C7 ?? ?? ?? ?? ?? 00 00 80 3F";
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
static const char* const CharacterDrawDistancePattern =
    "83 ?? ?? ?? ?? ?? ?? FF 48 8B ?? ?? ?? ?? ?? "
    "48 85 ?? 74 ?? F7 ?? ?? ?? ?? ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ??";
// xmm8 = the character draw distance, whatever the game had put there.
void CharacterDrawDistanceCallback(HookContext& ctx)
{
    ctx.xmm8.f32[0] = CapDistance(fLODMultiplier * fCharacterBaseDistance);
}

// A movaps puts the far model distance into xmm6; the hook sits on the 8-byte F3 0F instruction after it.
static const char* const ModelDrawDistanceFarPattern =
    "0F 28 ?? F3 0F ?? ?? ?? ?? ?? ?? 85 ?? 74 ?? 4D 85 ?? 74 ??";
// xmm6 = the game's far model distance, scaled.
void ModelDrawDistanceFarCallback(HookContext& ctx)
{
    ctx.xmm6.f32[0] = CapDistance(fLODMultiplier * ctx.xmm6.f32[0]);
}

// A movaps puts the near model distance into xmm8; the hook sits on the 32-bit test after it (+4).
static const char* const ModelDrawDistanceNearPattern =
    "?? 0F 28 ?? 85 ?? 74 ?? 4D 85 ?? 74 ?? 49 8B ?? E8 ?? ?? ?? ??";
// xmm8 = the game's near model distance, scaled.
void ModelDrawDistanceNearCallback(HookContext& ctx)
{
    ctx.xmm8.f32[0] = CapDistance(fLODMultiplier * ctx.xmm8.f32[0]);
}

// je, then (the hook point, +2) a compare of a byte of the parts record at rax, jne, an 8-byte F3 0F
// instruction and the function's epilogue and ret.
static const char* const PartsDrawDistancePattern =
    "74 ?? 38 ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ?? F3 0F ?? ?? ?? ?? ?? ?? 48 83 ?? ?? ?? C3";
// Sets the flag byte of the parts record at rax, then its draw distance, just before the game compares.
void PartsDrawDistanceCallback(HookContext& ctx)
{
    *reinterpret_cast<std::uint8_t*>(ctx.rax + PartsFlagOffset) = 1;
    WriteFloat(ctx.rax + PartsDistanceOffset, CapDistance(fLODMultiplier * fPartsBaseDistance));
}

// comiss (the hook point) of a distance with the HLOD distance in the record at rbp, jbe, a call and an
// 8-bit operation with 1.
static const char* const HLODDrawDistancePattern =
    "0F 2F ?? ?? 76 ?? 4C 8B ?? 48 8D ?? ?? 49 8B ?? E8 ?? ?? ?? ?? 80 ?? 01";
// Scales the HLOD distance in the record at rbp in place, just before the comiss reads it.
void HLODDrawDistanceCallback(HookContext& ctx)
{
    const std::uintptr_t distance = ctx.rbp + HLODDistanceOffset;
    WriteFloat(distance, CapDistance(fLODMultiplier * ReadFloat(distance)));
}

// Seven hooks in the game's rendering code, only when the player asks for more than the game's distances.
void Graphics()
{
    if (!(fLODMultiplier > fLODMultiplierGate)) return;

    static const char* const BackgroundLabel = "LOD: Background Mesh Quality";
    if (std::uint8_t* match = FindAndLog(BackgroundLabel, BackgroundMeshQualityPattern))
    {
        static MidFunctionHook BackgroundMeshQualityMidHook;
        InstallHook(BackgroundMeshQualityMidHook, BackgroundLabel, match, BackgroundMeshQualityCallback);
    }

    static const char* const TerrainLabel = "LOD: Terrain Quality";
    if (std::uint8_t* match = FindAndLog(TerrainLabel, TerrainQualityPattern))
    {
        pTerrainResumeAddress = reinterpret_cast<std::uintptr_t>(match + 16);
        static MidFunctionHook TerrainQualityMidHook;
        InstallHook(TerrainQualityMidHook, TerrainLabel, match, TerrainQualityCallback);
    }

    static const char* const CharacterLabel = "LOD: Character Draw Distance";
    if (std::uint8_t* match = FindAndLog(CharacterLabel, CharacterDrawDistancePattern))
    {
        static MidFunctionHook CharacterDrawDistanceMidHook;
        InstallHook(CharacterDrawDistanceMidHook, CharacterLabel, match, CharacterDrawDistanceCallback);
    }

    // Far and near are one setting of the game: both hooks or neither.
    static const char* const FarLabel = "LOD: Model Draw Distance: Far";
    static const char* const NearLabel = "LOD: Model Draw Distance: Near";
    std::uint8_t* farMatch = FindPattern(exeModule, ModelDrawDistanceFarPattern);
    std::uint8_t* nearMatch = FindPattern(exeModule, ModelDrawDistanceNearPattern);
    if (farMatch && nearMatch)
    {
        static MidFunctionHook ModelDrawDistanceFarMidHook;
        LogAddress(FarLabel, farMatch);
        InstallHook(ModelDrawDistanceFarMidHook, FarLabel, farMatch + 3, ModelDrawDistanceFarCallback);
        static MidFunctionHook ModelDrawDistanceNearMidHook;
        LogAddress(NearLabel, nearMatch);
        InstallHook(ModelDrawDistanceNearMidHook, NearLabel, nearMatch + 4, ModelDrawDistanceNearCallback);
    }
    else
    {
        spdlog::error("LOD: Model Draw Distance: Pattern scan(s) failed.");
    }

    static const char* const PartsLabel = "LOD: Parts Draw Distance";
    if (std::uint8_t* match = FindAndLog(PartsLabel, PartsDrawDistancePattern))
    {
        static MidFunctionHook PartsDrawDistanceMidHook;
        InstallHook(PartsDrawDistanceMidHook, PartsLabel, match + 2, PartsDrawDistanceCallback);
    }

    static const char* const HLODLabel = "LOD: HLOD Draw Distance";
    if (std::uint8_t* match = FindAndLog(HLODLabel, HLODDrawDistancePattern))
    {
        static MidFunctionHook HLODDrawDistanceMidHook;
        InstallHook(HLODDrawDistanceMidHook, HLODLabel, match, HLODDrawDistanceCallback);
    }
}
