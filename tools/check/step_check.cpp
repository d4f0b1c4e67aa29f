#include "step_check.hpp"

#include "memory/hook/decoder.hpp"
#include "memory/hook/site_check.hpp"
#include "memory/pattern.hpp"
#include "memory/scan.hpp"
#include "memory/scan_branches.hpp"

#include <algorithm>

namespace
{
// The kit's jump at a hook site: a 5-byte jmp rel32 to its slot, which it places within reach of the site.
constexpr std::size_t kHookJumpSize = 5;
constexpr std::size_t kMostBytesAJumpDisplaces = 14 + 14;

// Every match in the readable parts of the image, counted with the scanner's own search; the first
// `listed` of them kept.
std::size_t CountMatches(const MappedImage& image, const std::vector<PatternByte>& tokens,
                         std::vector<const std::uint8_t*>& listed)
{
    if (tokens.empty()) return 0;
    const std::uint8_t* end = image.Base() + image.Size();
    std::size_t count = 0;
    for (ReadableRun run = NextReadableRun(image.Base(), end); run.first != end;
         run = NextReadableRun(run.last, end))
        for (const std::uint8_t* from = run.first; from < run.last; ++count)
        {
            const std::uint8_t* hit = SearchRange(from, static_cast<std::size_t>(run.last - from), tokens);
            if (!hit) break;
            if (listed.size() < kListedMatches + 1) listed.push_back(hit);
            from = hit + 1;
        }
    return count;
}

// Length of the readable stretch that starts at `at`, 0 when `at` itself cannot be read.
std::size_t ReadableFrom(const MappedImage& image, const std::uint8_t* at)
{
    const std::uint8_t* end = image.Base() + image.Size();
    if (at < image.Base() || at >= end) return 0;
    const ReadableRun run = NextReadableRun(at, end);
    return run.first == at ? static_cast<std::size_t>(run.last - at) : 0;
}

std::size_t OffsetOf(const MappedImage& image, std::uintptr_t address)
{
    return static_cast<std::size_t>(address - reinterpret_cast<std::uintptr_t>(image.Base()));
}

bool InImage(const MappedImage& image, std::uintptr_t address)
{
    const auto base = reinterpret_cast<std::uintptr_t>(image.Base());
    return address >= base && address - base < image.Size();
}

// Whether decoding whole instructions from `from` lands on `to`: a place the game's code resumes at must
// start an instruction.
bool StartsInstruction(const MappedImage& image, const std::uint8_t* from, const std::uint8_t* to)
{
    constexpr std::size_t kMaxWalk = 256;
    if (to < from || static_cast<std::size_t>(to - from) > kMaxWalk) return false;
    const std::size_t readable = ReadableFrom(image, from);
    std::size_t offset = 0;
    while (offset < static_cast<std::size_t>(to - from))
    {
        const DecodedInstruction insn =
            DecodeInstruction(from + offset, readable - std::min(readable, offset));
        if (insn.length == 0) return false;
        offset += insn.length;
    }
    return offset == static_cast<std::size_t>(to - from);
}

struct Places
{
    const std::uint8_t* match;
    const std::uint8_t* lastHook;       // where the step's latest hook sits: resume points follow it
    const std::uint8_t* relativeTarget; // the target of the latest relative operand, null when none
};

ChangeResult CheckChange(const MappedImage& image, const StepChange& change, Places& places)
{
    ChangeResult result;
    result.change = &change;
    const std::uint8_t* from = change.base == ChangeBase::Target ? places.relativeTarget : places.match;
    if (!from) return result;
    const auto place = reinterpret_cast<std::uintptr_t>(from) + static_cast<std::uintptr_t>(change.offset);
    if (!InImage(image, place)) return result;
    const auto* at = reinterpret_cast<const std::uint8_t*>(place);
    result.at = OffsetOf(image, place);
    const std::size_t readable = ReadableFrom(image, at);
    switch (change.kind)
    {
    case ChangeKind::Hook:
    {
        result.inImage = readable != 0;
        places.lastHook = at;
        if (!result.inImage) break;
        RelocatedCode code;
        // As the plugin's start-up pass does: every direct branch of the image into the site's bytes.
        const CodeRange site{at + 1, at + kMostBytesAJumpDisplaces};
        SetImageBranches(FindBranchesInto(image.Base(), {&site, 1}));
        result.accepted = CheckHookSite(at, readable, FindImageFunctionExtent(image, at), kHookJumpSize, code,
                                        result.failure);
        SetImageBranches({});
        if (!result.accepted && result.failure.error == HookError::None)
            result.failure = {HookError::CannotRelocate, place};
        // Printed as a place in the image, like the site itself.
        if (!result.accepted)
            result.failure.at =
                InImage(image, result.failure.at) ? OffsetOf(image, result.failure.at) : result.at;
        break;
    }
    case ChangeKind::Store:
        result.inImage = readable >= change.width;
        if (result.inImage) result.bytes.assign(at, at + change.width);
        break;
    case ChangeKind::Relative:
    {
        result.inImage = readable >= 4;
        places.relativeTarget = nullptr;
        if (!result.inImage) break;
        const auto target = reinterpret_cast<std::uintptr_t>(ResolveRelative(at));
        result.targetInImage = InImage(image, target);
        if (!result.targetInImage) break;
        result.target = OffsetOf(image, target);
        places.relativeTarget = reinterpret_cast<const std::uint8_t*>(target);
        break;
    }
    case ChangeKind::Resume:
        result.inImage = readable != 0;
        result.instructionStart = result.inImage && StartsInstruction(image, places.lastHook, at);
        break;
    }
    return result;
}

// Off: the plugin would not make the change. Doubtful: it would, at a place that does not look right.
Verdict Judge(const ChangeResult& change)
{
    if (!change.inImage) return Verdict::Off;
    if (change.change->kind == ChangeKind::Hook && !change.accepted) return Verdict::Off;
    if (change.change->kind == ChangeKind::Relative && !change.targetInImage) return Verdict::Doubtful;
    if (change.change->kind == ChangeKind::Resume && !change.instructionStart) return Verdict::Doubtful;
    return Verdict::On;
}

Verdict Worse(Verdict a, Verdict b)
{
    if (a == Verdict::Off || b == Verdict::Off) return Verdict::Off;
    return a == Verdict::Doubtful || b == Verdict::Doubtful ? Verdict::Doubtful : Verdict::On;
}

PatternResult CheckPattern(const MappedImage& image, const FixStep& step, const PatternStep& pattern)
{
    PatternResult result;
    result.step = &step;
    result.pattern = &pattern;
    std::vector<const std::uint8_t*> listed;
    result.matches = CountMatches(image, ParsePattern(pattern.pattern), listed);
    // The address is the plugin's own answer; the count comes from the same search, run on.
    const std::uint8_t* lowest = FindPattern(reinterpret_cast<HMODULE>(image.Base()), pattern.pattern);
    if (!lowest || result.matches == 0) return result;
    result.address = static_cast<std::size_t>(lowest - image.Base());
    for (const std::uint8_t* other : listed)
        if (other != lowest && result.otherMatches.size() < kListedMatches)
            result.otherMatches.push_back(static_cast<std::size_t>(other - image.Base()));
    result.verdict = result.matches > 1 ? Verdict::Doubtful : Verdict::On;
    Places places{lowest, lowest, nullptr};
    for (const StepChange& change : pattern.changes)
    {
        result.changes.push_back(CheckChange(image, change, places));
        result.verdict = Worse(result.verdict, Judge(result.changes.back()));
    }
    return result;
}
} // namespace

std::vector<PatternResult> CheckSteps(const MappedImage& image, const std::vector<const FixStep*>& steps)
{
    std::vector<PatternResult> results;
    for (const FixStep* step : steps)
    {
        const std::size_t first = results.size();
        bool anyMissing = false;
        for (const PatternStep& pattern : step->patterns)
        {
            results.push_back(CheckPattern(image, *step, pattern));
            anyMissing = anyMissing || results.back().matches == 0;
        }
        // A step whose patterns are not all there applies nothing, not even what it found.
        for (std::size_t i = first; anyMissing && i < results.size(); ++i)
            if (results[i].matches != 0)
            {
                results[i].verdict = Verdict::Off;
                results[i].stepMissing = true;
            }
    }
    return results;
}

Summary Summarize(const std::vector<PatternResult>& results)
{
    Summary summary;
    for (std::size_t i = 0; i < results.size();)
    {
        Verdict step = Verdict::On;
        std::size_t j = i;
        for (; j < results.size() && results[j].step == results[i].step; ++j)
            step = Worse(step, results[j].verdict);
        (step == Verdict::On ? summary.on : step == Verdict::Off ? summary.off : summary.doubtful) += 1;
        i = j;
    }
    return summary;
}
