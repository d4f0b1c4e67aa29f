// Commands that look at the game process itself rather than at a fix.
#include "game.hpp"

#include <windows.h>

#include <cstring>

namespace
{
std::uint32_t OwnTimestamp()
{
    const auto* image = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    std::int32_t peOffset = 0;
    std::uint32_t timestamp = 0;
    std::memcpy(&peOffset, image + 0x3C, 4);
    std::memcpy(&timestamp, image + peOffset + 8, 4);
    return timestamp;
}

GameCommand timestamp("timestamp", 0, [](const GameArgs&) { Report("timestamp", "%u", OwnTimestamp()); });
GameCommand base("base", 0,
                 [](const GameArgs&) {
                     Report("base", "0x%llx",
                            reinterpret_cast<unsigned long long>(GetModuleHandleW(nullptr)));
                 });
GameCommand pid("pid", 0, [](const GameArgs&) { Report("pid", "%lu", GetCurrentProcessId()); });
GameCommand sleep("sleep", 1, [](const GameArgs& a) { Sleep(static_cast<DWORD>(ArgInt(a[0]))); });
} // namespace
