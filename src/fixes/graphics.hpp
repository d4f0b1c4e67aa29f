#pragma once
// Level-of-detail distances: the callbacks of the seven rendering hooks, open to unit tests.
#include "memory/hook/context.hpp"

#include <cstdint>

// Where the terrain code goes on after its callback: the store 16 bytes past the match. Set by the worker
// before the terrain hook exists.
extern std::uintptr_t pTerrainResumeAddress;

void BackgroundMeshQualityCallback(HookContext& ctx);
void TerrainQualityCallback(HookContext& ctx);
void CharacterDrawDistanceCallback(HookContext& ctx);
void ModelDrawDistanceFarCallback(HookContext& ctx);
void ModelDrawDistanceNearCallback(HookContext& ctx);
void PartsDrawDistanceCallback(HookContext& ctx);
void HLODDrawDistanceCallback(HookContext& ctx);
