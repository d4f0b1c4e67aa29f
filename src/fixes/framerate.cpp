#include "fixes/framerate.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

std::atomic<const std::int32_t*> pDynamicFPSSetting{nullptr};

// The jne at the start skips frame generation while a menu is open; two nops let it run there too.
static constexpr StepChange MenuFramegenJump{ChangeKind::Store, 0, 2};
static constexpr StepChange MenuFramegenChanges[] = {MenuFramegenJump};
static constexpr PatternStep MenuFramegenPattern[] = {
    {"Framerate: Menu Framegen", "75 ?? E8 ?? ?? ?? ?? 41 ?? ?? 84 ?? 74 ?? 40 ?? ?? 49 8B ?? ?? ?? ?? ??",
     MenuFramegenChanges},
};
// A test of a 32-bit field against an immediate, then the frame-skipping jne rel32 at +7.
static constexpr StepChange FrameskipHook{ChangeKind::Hook, 7};
static constexpr StepChange FrameskipChanges[] = {FrameskipHook};
static constexpr PatternStep FrameskipPattern[] = {
    {"Framerate: Frameskip", "F7 ?? ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ?? 4D 8B ?? ?? ?? ?? ?? 4D 85 ??",
     FrameskipChanges},
};
// cmp [rip + disp32], r8d..r15d: the displacement at +3 leads to the game's dynamic-FPS option.
static constexpr StepChange DynamicFPSSettingField{ChangeKind::Relative, 3};
static constexpr StepChange DynamicFPSSettingChanges[] = {DynamicFPSSettingField};
// At +16 the game stores eax as its frame-rate target.
static constexpr StepChange DynamicFPSTargetHook{ChangeKind::Hook, 16};
static constexpr StepChange DynamicFPSTargetChanges[] = {DynamicFPSTargetHook};
static constexpr PatternStep DynamicFPSPatterns[] = {
    {"Framerate: Dynamic FPS: Setting",
     "44 39 ?? ?? ?? ?? ?? 75 ?? 45 89 ?? ?? E9 ?? ?? ?? ?? 45 38 ?? ?? 0F 85 ?? ?? ?? ??",
     DynamicFPSSettingChanges},
    {"Framerate: Dynamic FPS: Target",
     "45 89 ?? ?? 48 8B ?? ?? ?? ?? ?? 48 85 ?? 74 ?? 89 ?? ?? ?? ?? ?? 48 83 ?? ?? C3",
     DynamicFPSTargetChanges},
};
// The menu input code, entered with the frame rate in eax and its time factor in xmm0.
static constexpr StepChange MenuInputHook{ChangeKind::Hook, 0};
static constexpr StepChange MenuInputChanges[] = {MenuInputHook};
static constexpr PatternStep MenuInputPattern[] = {
    {"Framerate: Menu Input", "48 8B ?? ?? 0F 28 ?? 48 8B ?? 48 ?? ?? 74 ?? 48 8B ?? ??", MenuInputChanges},
};

static bool DynamicFPSEnabled()
{
    return bDynamicFPS;
}
static constexpr FixStep FramerateStepList[] = {
    {"Framerate: Menu Framegen: Pattern scan failed.", MenuFramegenPattern, "bMenuFramegen",
     [] { return bMenuFramegen; }},
    {"Framerate: Frameskip: Pattern scan failed.", FrameskipPattern, "bDynamicFPS", DynamicFPSEnabled},
    {"Framerate: Dynamic FPS: Pattern scan(s) failed.", DynamicFPSPatterns, "bDynamicFPS", DynamicFPSEnabled},
    {"Framerate: Menu Input: Pattern scan failed.", MenuInputPattern, "bDynamicFPS", DynamicFPSEnabled},
};
static const FixStep& MenuFramegenStep = FramerateStepList[0];
static const FixStep& FrameskipStep = FramerateStepList[1];
static const FixStep& DynamicFPSStep = FramerateStepList[2];
static const FixStep& MenuInputStep = FramerateStepList[3];

std::span<const FixStep> FramerateSteps()
{
    return FramerateStepList;
}

constexpr std::uintptr_t kZeroFlag = 0x40;
constexpr std::int32_t kMinDerivedFPS = 30;
constexpr std::int32_t kMaxDerivedFPS = 500;

// Only the address is shared between threads; the value behind it belongs to the game.
static bool DynamicFPSOptionOn()
{
    const std::int32_t* option = pDynamicFPSSetting.load(std::memory_order_relaxed);
    return option && *option == 1;
}

// rflags at the jne of the game's frame-skipping code: with frameskip turned off and the game's own
// dynamic FPS on, clearing ZF forces the jump.
void FrameskipCallback(HookContext& ctx)
{
    if (!bFrameskip && DynamicFPSOptionOn()) ctx.rflags &= ~kZeroFlag;
}

// Truncating conversion that yields INT32_MIN for NaN, infinities and values outside the 32-bit range,
// as the processor's cvttss2si does.
static std::int32_t TruncateToInt32(float value)
{
    constexpr float kTwoTo31 = 2147483648.0f;
    if (value >= -kTwoTo31 && value < kTwoTo31) return static_cast<std::int32_t>(value);
    return std::numeric_limits<std::int32_t>::min();
}

// The frame limiter's record: its frame time in milliseconds.
static constexpr std::uintptr_t FrameTimeOffset = 0x74;

// eax at the store of the game's frame-rate target, from the frame time in milliseconds at r8 + 0x74.
// The player's own target, when set, wins unclamped and the frame time is not even read.
void DynamicFPSTargetCallback(HookContext& ctx)
{
    std::int32_t target = iTargetFPS;
    if (target == 0)
    {
        const float frameTime = *reinterpret_cast<const float*>(ctx.r8 + FrameTimeOffset);
        target = TruncateToInt32(1000.0f / frameTime);
        if (target > kMaxDerivedFPS)
            target = kMaxDerivedFPS;
        else if (target < kMinDerivedFPS)
            target = kMinDerivedFPS;
    }
    ctx.rax = static_cast<std::uintptr_t>(static_cast<std::int64_t>(target));
}

// xmm0's low float is the menu input code's time factor: it becomes 60 / eax (the game's frame rate) in
// quarter steps, so menu input follows the frame rate that dynamic FPS chose.
void MenuInputCallback(HookContext& ctx)
{
    if (!DynamicFPSOptionOn()) return;
    const auto frameRate = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.rax));
    if (frameRate <= 0) return;
    const float quarters = std::round(60.0f / static_cast<float>(frameRate) * 4.0f);
    ctx.xmm0.f32[0] = quarters * 0.25f;
}

static void MenuFramegen()
{
    if (std::uint8_t* jump = FindAndLog(MenuFramegenStep))
        PatchGame(jump + MenuFramegenJump.offset, std::uint16_t{0x9090});
}

// A one-pattern step with one hook at `change`, or the step's failure line.
static void HookPattern(MidFunctionHook& hook, const FixStep& step, const StepChange& change,
                        MidHookCallback callback)
{
    if (std::uint8_t* match = FindAndLog(step))
        InstallHook(hook, step.patterns[0].label, match + change.offset, callback);
}

// The option's address and the target hook go in together or not at all.
static void DynamicFPS(MidFunctionHook& targetHook)
{
    const PatternStep& settingStep = DynamicFPSPatterns[0];
    const PatternStep& targetStep = DynamicFPSPatterns[1];
    std::uint8_t* setting = FindPattern(exeModule, settingStep.pattern);
    std::uint8_t* target = FindPattern(exeModule, targetStep.pattern);
    if (!setting || !target)
    {
        LogScanFailure(DynamicFPSStep);
        return;
    }
    LogAddress(settingStep.label, setting);
    pDynamicFPSSetting.store(
        reinterpret_cast<const std::int32_t*>(ResolveRelative(setting + DynamicFPSSettingField.offset)),
        std::memory_order_relaxed);
    LogAddress(targetStep.label, target);
    InstallHook(targetHook, targetStep.label, target + DynamicFPSTargetHook.offset, DynamicFPSTargetCallback);
}

void Framerate()
{
    static MidFunctionHook FrameskipMidHook;
    static MidFunctionHook DynamicFPSTargetMidHook;
    static MidFunctionHook MenuInputMidHook;

    if (bMenuFramegen) MenuFramegen();
    if (!bDynamicFPS) return;
    HookPattern(FrameskipMidHook, FrameskipStep, FrameskipHook, FrameskipCallback);
    DynamicFPS(DynamicFPSTargetMidHook);
    HookPattern(MenuInputMidHook, MenuInputStep, MenuInputHook, MenuInputCallback);
}
