#pragma once
// Cutscene field of view: the callback both cutscene hooks share, declared for the unit tests.
#include "memory/hook/context.hpp"

// Forces the low lane of xmm4 to 1.0 on outputs wider than 16:9.
void CutsceneFOVCallback(HookContext& ctx);
