#pragma once
// HUD: the callbacks of the five HUD hooks, declared for the unit tests.
#include "memory/hook/context.hpp"

// Packs the size of a full-screen HUD background (r13 + 8 -> object) into rax for displays wider than
// 32:9 or narrower than 16:9.
void HUDObjectsRealtimeCallback(HookContext& ctx);
// Packs the size of the blur background (object in rdx) into r10 on a resolution change.
void HUDObjectsResChangeCallback(HookContext& ctx);
// Keeps the HUD area (width in xmm1, height in xmm2) at 16:9 when the game hands it a narrower shape.
void HUDSizeCallback(HookContext& ctx);
// Gives the mouse mapping the output height in xmm0 on displays narrower than 16:9.
void HUDMouseInputCallback(HookContext& ctx);
