#pragma once
// The custom resolution and the current-resolution hook: callbacks and state the tests reach directly.
#include "memory/hook/context.hpp"

#include <cstdint>
#include <string>
#include <utility>

// The desktop display mode, width then height; queried at most once, 0 x 0 until then.
extern std::pair<std::int32_t, std::int32_t> DesktopDimensions;
// "<width> x <height>" of the custom resolution, built once by Resolution and only read afterwards.
extern std::wstring sCustomResString;

void CurrentResolutionCallback(HookContext& ctx);
void ResolutionStringCallback(HookContext& ctx);
void ResolutionListIndexCallback(HookContext& ctx);
void ResolutionListInternalCallback(HookContext& ctx);

// The last step of Resolution, whatever the settings say.
void InstallCurrentResolutionHook();
