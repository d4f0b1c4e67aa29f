#include "fixes/common.hpp"

#include "fixes/fixes.hpp"

#include "core/log.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

#include <vector>

void LogAddress(std::string_view label, const std::uint8_t* match)
{
    const auto offset = static_cast<std::uint64_t>(match - reinterpret_cast<const std::uint8_t*>(exeModule));
    spdlog::info("{}: Address is {:s}+{:x}", label, sGameExeName, offset);
}

std::uint8_t* FindAndLog(std::string_view label, const char* pattern)
{
    std::uint8_t* match = FindPattern(exeModule, pattern);
    if (match)
        LogAddress(label, match);
    else
        spdlog::error("{}: Pattern scan failed.", label);
    return match;
}

std::uint8_t* FindAndLog(const FixStep& step)
{
    const PatternStep& only = step.patterns[0];
    std::uint8_t* match = FindPattern(exeModule, only.pattern);
    if (match)
        LogAddress(only.label, match);
    else
        LogScanFailure(step);
    return match;
}

void LogScanFailure(const FixStep& step)
{
    spdlog::error("{}", step.failureLine);
}

namespace
{
void LogHookFailure(std::string_view label, const HookFailure& failure)
{
    spdlog::error("{}: Hook creation failed.", label);
    const auto base = reinterpret_cast<std::uintptr_t>(exeModule);
    if (failure.at >= base)
        spdlog::info("{}: Hook creation: {} at {:s}+{:x}.", label, DescribeHookError(failure.error),
                     sGameExeName, static_cast<std::uint64_t>(failure.at - base));
    else
        spdlog::info("{}: Hook creation: {} at 0x{:x}.", label, DescribeHookError(failure.error),
                     static_cast<std::uint64_t>(failure.at));
}

// The labels of the hooks prepared, for the rare one that fails when they are written and for one that
// another plugin's hook covers when it is removed (when the plugin is unloaded while the game runs).
struct HookLabel
{
    const void* site;
    std::string_view label;
};
std::vector<HookLabel> preparedHooks;

std::string_view LabelOf(const void* site)
{
    for (const HookLabel& hook : preparedHooks)
        if (hook.site == site) return hook.label;
    return {};
}

void ReportUnwrittenHook(const void* site, const HookFailure& failure)
{
    if (const std::string_view label = LabelOf(site); !label.empty()) LogHookFailure(label, failure);
}

// What a removed hook left behind, for the log: only when the plugin is unloaded while the game runs.
std::string_view RemovalText(HookRemovalNote note)
{
    switch (note)
    {
    case HookRemovalNote::LeftToNeighbour:
        return "left in place: another plugin's hook lies over it and goes on through it into the game's own "
               "code.";
    case HookRemovalNote::SiteNotWritable:
        return "left in place: its code could not be made writable; it goes on into the game's own code.";
    case HookRemovalNote::ThreadNotHeld:
        return "left in place: a game thread could not be held still; it goes on into the game's own code.";
    case HookRemovalNote::CallbackStillRunning:
        return "taken out, but a game thread was still inside the fix's code.";
    case HookRemovalNote::TakenOut:
        break;
    }
    return "taken out.";
}

void ReportHookRemoval(const void* site, HookRemovalNote note)
{
    const auto offset = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(site) -
                                                   reinterpret_cast<const std::uint8_t*>(exeModule));
    spdlog::warn("{}: Hook at {:s}+{:x} {}", LabelOf(site), sGameExeName, offset, RemovalText(note));
}
} // namespace

namespace
{
// Prepares the hook (written at once outside the fixes' batch); a failure is the caller's to log.
bool PrepareHook(MidFunctionHook& hook, std::string_view label, std::uint8_t* at, MidHookCallback callback,
                 HookFailure& failure)
{
    // The jump (5 or 14 bytes) and the int3 after it up to the end of the last instruction it covers.
    constexpr std::size_t kMostBytesAHookWrites = 32;
    NoteImageWrite(at, kMostBytesAHookWrites);
    NoteFixHook(label, at);
    hook = CreateMidFunctionHook(at, callback, &failure);
    if (hook) preparedHooks.push_back({at, label});
    return static_cast<bool>(hook);
}

HookFailure PartnerFailed(const std::uint8_t* partner)
{
    return {HookError::PartnerNotWritten, reinterpret_cast<std::uintptr_t>(partner)};
}
} // namespace

void InstallHook(MidFunctionHook& hook, std::string_view label, std::uint8_t* at, MidHookCallback callback)
{
    HookFailure failure;
    if (!PrepareHook(hook, label, at, callback, failure)) LogHookFailure(label, failure);
}

void InstallHookPair(std::string_view label, const HookPoint& first, const HookPoint& second)
{
    HookFailure failure;
    if (!PrepareHook(first.hook, label, first.at, first.callback, failure))
    {
        LogHookFailure(label, failure);
        LogHookFailure(label, PartnerFailed(first.at));
        return;
    }
    if (!PrepareHook(second.hook, label, second.at, second.callback, failure))
    {
        first.hook.Reset(); // within the fixes' batch it waits still: the game never sees it
        LogHookFailure(label, PartnerFailed(second.at));
        LogHookFailure(label, failure);
        return;
    }
    WriteTogether(first.hook, second.hook);
}

void PrepareFixHooks()
{
    SetHookRemovalReport(ReportHookRemoval);
    BeginHookBatch();
}

void WriteFixHooks()
{
    EndHookBatch(ReportUnwrittenHook);
}
