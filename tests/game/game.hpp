#pragma once
// The stand-in game: an executable that loads Tarvosa.asi the way an ASI loader does, then runs its own
// game code through every hook point and prints what that code saw, one "key: value" line at a time.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using GameArgs = std::vector<std::string>;

// A scenario command: "game.exe <plugin> <command> [args...] [; <command> ...]".
struct GameCommand
{
    GameCommand(const char* name, int argCount, std::function<void(const GameArgs&)> run);
};

// A piece of game code that a fix looks for. `--break <name>` overwrites one fixed byte of it before the
// plugin loads, so the plugin's scan for that pattern fails.
struct GamePattern
{
    GamePattern(const char* name, const void* code, std::size_t fixedByteOffset);
};

template <typename... T> void Report(const char* key, const char* format, T... values)
{
    std::printf("%s: ", key);
    std::printf(format, values...);
    std::printf("\n");
}

std::int64_t ArgInt(const std::string& text);
float ArgFloat(const std::string& text);
