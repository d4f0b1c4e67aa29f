#pragma once
// The frame-rate fix's shared state and hook callbacks, declared for the unit tests.
#include "memory/hook/context.hpp"

#include <atomic>
#include <cstdint>

// The game's dynamic-FPS option (1 = on), found once by the worker while the frameskip hook is already live.
extern std::atomic<const std::int32_t*> pDynamicFPSSetting;

void FrameskipCallback(HookContext& ctx);
void DynamicFPSTargetCallback(HookContext& ctx);
void MenuInputCallback(HookContext& ctx);
