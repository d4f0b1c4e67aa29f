#pragma once
// Movies: the callback of the movie hook, declared for the unit tests.
#include "memory/hook/context.hpp"

// Puts 100 in rax on outputs wider than 16:9.
void MoviesCallback(HookContext& ctx);
