#pragma once
// A register record in which every byte holds a different known value, so a callback test can tell
// exactly which bits the callback changed.
#include "memory/hook/context.hpp"

#include <cstddef>
#include <cstdint>

inline HookContext FilledContext()
{
    HookContext ctx;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&ctx);
    for (std::size_t i = 0; i < sizeof(ctx); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x5A + i * 7);
    return ctx;
}
