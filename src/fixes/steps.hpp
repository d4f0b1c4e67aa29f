#pragma once
// To list every fix step: call AllFixSteps() (plugin order); each FixStep names its patterns, their
// changes and whether the current settings run it (`enabled`). Each fix file declares its own steps.
//
// A step is what one address line (or two, for steps that need two patterns) and its failure line stand
// for in the log. The fix routines read their patterns and offsets from these declarations, the start-up
// scan reads the patterns of the enabled steps, and maintainers' tools read the same: a pattern is
// written once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

enum class ChangeKind : std::uint8_t
{
    Hook,     // a mid-function hook at the place
    Store,    // a store of `width` bytes at the place
    Relative, // the place holds a signed 32-bit displacement; the plugin takes its target (ResolveRelative)
    Resume,   // where a hook's callback sends the game on (not written; must be an instruction start)
};

// Where a change's offset counts from.
enum class ChangeBase : std::uint8_t
{
    Match,  // the match address
    Target, // the target of the step's Relative change before it (data of the game, not its code)
};

struct StepChange
{
    ChangeKind kind;
    std::ptrdiff_t offset;
    std::uint8_t width = 0; // bytes of a Store; 0 for the other kinds
    ChangeBase base = ChangeBase::Match;
};

// One pattern of a step and the address-line label it is logged with.
struct PatternStep
{
    const char* label;
    const char* pattern;
    std::span<const StepChange> changes; // in the order the plugin makes them
};

struct FixStep
{
    const char* failureLine;               // logged at error level when a pattern is missing
    std::span<const PatternStep> patterns; // one or two; two only apply together
    const char* settings;                  // the settings that run the step, as the player writes them
    bool (*enabled)();                     // whether the settings in force run the step
};

// Each fix file's steps, in its own order.
std::span<const FixStep> IntroSkipSteps();
std::span<const FixStep> CustomResolutionSteps();
std::span<const FixStep> CurrentResolutionSteps();
std::span<const FixStep> FOVSteps();
std::span<const FixStep> MoviesSteps();
std::span<const FixStep> HUDSteps();
std::span<const FixStep> GraphicsSteps();
std::span<const FixStep> FramerateSteps();

// Every step of the plugin in the order its log shows them.
std::vector<const FixStep*> AllFixSteps();
