#pragma once
// Runs the plugin's declared fix steps against an image: where each pattern matches, how often, and whether
// what the step changes there could be changed.
#include "fixes/steps.hpp"
#include "memory/hook/mid_hook.hpp"
#include "pe_image.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

enum class Verdict : std::uint8_t
{
    On,       // found once, and every change would be made
    Off,      // missing, or a change would be refused
    Doubtful, // found more than once: the plugin takes the lowest match, which may be the wrong code
};

struct ChangeResult
{
    const StepChange* change = nullptr;
    std::size_t at = 0;              // offset of the place in the image
    bool inImage = false;            // the place (and the bytes the change needs) lie in readable image
    bool accepted = false;           // hooks: the kit would install it
    HookFailure failure;             // hooks: why not; `at` is an offset in the image here
    std::vector<std::uint8_t> bytes; // stores: the bytes at the place now
    std::size_t target = 0;          // relative operands: the offset of the target in the image
    bool targetInImage = false;
    bool instructionStart = false; // resume points: an instruction starts there
};

// One pattern of a step.
struct PatternResult
{
    const FixStep* step = nullptr;
    const PatternStep* pattern = nullptr;
    std::size_t matches = 0;
    std::size_t address = 0;               // offset of the lowest match, as the plugin logs it
    std::vector<std::size_t> otherMatches; // the next few, in ascending order
    std::vector<ChangeResult> changes;     // empty when the pattern is missing
    Verdict verdict = Verdict::Off;
    bool stepMissing = false; // found, but another pattern of its step is missing: nothing is applied
};

inline constexpr std::size_t kListedMatches = 8;

// Every pattern of every step, in the steps' order, whatever the settings say.
std::vector<PatternResult> CheckSteps(const MappedImage& image, const std::vector<const FixStep*>& steps);

struct Summary
{
    std::size_t on = 0, off = 0, doubtful = 0;
};
// One count per step: a step is off when any of its patterns is off, else doubtful when any is.
Summary Summarize(const std::vector<PatternResult>& results);
