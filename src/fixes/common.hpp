#pragma once
// What every fix does the same way: report a found pattern, install a hook and say when that failed.
#include "core/fault_log.hpp"
#include "fixes/steps.hpp"
#include "memory/hook/mid_hook.hpp"
#include "memory/pattern.hpp"
#include "memory/scan_snapshot.hpp"

#include <cstdint>
#include <string_view>

// Scans for a step's one pattern and writes its address line, or "<label>: Pattern scan failed." at
// error level when the game does not hold it. Steps that need two patterns scan with FindPattern and
// write their own shared failure line.
std::uint8_t* FindAndLog(std::string_view label, const char* pattern);
// The same for a declared one-pattern step, with the step's own failure line.
std::uint8_t* FindAndLog(const FixStep& step);

// A step's failure line, at error level.
void LogScanFailure(const FixStep& step);

// "<label>: Address is <exe name>+<offset from the module base in lowercase hex>"
void LogAddress(std::string_view label, const std::uint8_t* match);

// WriteProtected into the game, noted so that the start-up pass's later answers see the change, and so
// that a fault in those bytes is logged with the fix's label.
template <typename T> void PatchGame(std::string_view label, void* at, T value)
{
    NoteImageWrite(at, sizeof(T));
    NoteFixPatch(label, at, sizeof(T));
    WriteProtected(at, value);
}

// Installs `callback` at `at` into `hook`; on failure writes "<label>: Hook creation failed." and the
// kit's reason, so the log never shows a fix as found while it silently does nothing.
void InstallHook(MidFunctionHook& hook, std::string_view label, std::uint8_t* at, MidHookCallback callback);

struct HookPoint
{
    MidFunctionHook& hook;
    std::uint8_t* at;
    MidHookCallback callback;
};

// Installs two hooks of which the second works only after the first has run (it reads what the first
// left in a register): they go into the game together or not at all. When either cannot go in, both
// get the failure line and a reason, the first hook's lines first; the one that could have gone in is
// said to wait for the other.
void InstallHookPair(std::string_view label, const HookPoint& first, const HookPoint& second);
