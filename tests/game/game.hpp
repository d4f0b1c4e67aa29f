#pragma once
// The stand-in game: an executable that loads Tarvosa.asi the way an ASI loader does, then runs its own
// game code through every hook point and prints what that code saw, one "key: value" line at a time.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using GameArgs = std::vector<std::string>;

// A scenario command: "game.exe <plugin> <command> [args...] [<command> [args...]]...".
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

using GamePatternVisitor = std::function<void(const std::string& name, const std::uint8_t* code)>;
void ForEachGamePattern(const GamePatternVisitor& visit);
void BreakGamePattern(const std::string& name);

// An option "--<name> <args>" that acts before the plugin is loaded.
struct GameOption
{
    GameOption(const char* name, int argCount, std::function<void(const GameArgs&)> act);
};

// Called over and over by the main thread while it waits for the plugin's worker thread to end (each tick
// added, in order).
void AddLoaderTick(void (*tick)());

// Called on each new thread of a plugin as it starts, from the game's thread-start callback (under the
// loader's lock, before the thread's first instruction), with its number among the plugins' threads in the
// order they started: 0 is the first plugin's worker.
void AddPluginThreadStart(void (*starting)(std::size_t number));

// One pass of a piece of game code with fixed inputs, run over and over by the live mode's game threads.
// Says whether what the game code saw is a value the game may see there: the unfixed one, or the fixed
// one for one of the display shapes the live mode switches between (kLiveShapes).
struct GameProbe
{
    GameProbe(const char* name, std::function<bool()> pass);
};
// Stops the live mode's spawners from starting further threads and waits until the short-lived threads
// they started have ended (the spawners themselves stay, waiting). Under Wine, a process that ends while
// one of its threads is starting or ending dies by a signal now and then, whatever is loaded into it: a
// game that ends the process on purpose calls this first, so that its own exit code is what comes back.
void QuietGameThreadStarts();
// A game thread that ran probes calls this as it ends, to add what its passes saw to the live mode's totals.
void GameProbeThreadEnds();
inline constexpr int kLiveShapes[][2] = {{1920, 1080}, {2560, 1080}, {1920, 1200}};
// The output resolution the live mode's main thread last handed to the game (width | height << 32), 0 before
// its first change: what the game's other threads report at the current-resolution store.
std::uint64_t LiveOutputResolution();

// A routine of the game that chooses its first start-up stage (code/intro_skip.S). IntroStageCopy gives the
// second copy of it that --intro-copy makes before the plugin loads (intro_skip.cpp), null without it.
using GameStage = void (*)(std::uint8_t* state);
GameStage IntroStageCopy();

template <typename... T> void Report(const char* key, const char* format, T... values)
{
    std::printf("%s: ", key);
    std::printf(format, values...);
    std::printf("\n");
}

std::int64_t ArgInt(const std::string& text);
float ArgFloat(const std::string& text);
