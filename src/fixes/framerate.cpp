#include "fixes/framerate.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

#include <cstdint>
#include <limits>

std::atomic<const std::int32_t*> pDynamicFPSSetting{nullptr};

namespace
{
// The jne at the start skips frame generation while a menu is open; two nops let it run there too.
constexpr StepChange kMenuFramegenJump{ChangeKind::Store, 0, 2};
constexpr StepChange kMenuFramegenChanges[] = {kMenuFramegenJump};
constexpr PatternStep kMenuFramegenPattern[] = {
    {"Framerate: Menu Framegen", "75 ?? E8 ?? ?? ?? ?? 41 ?? ?? 84 ?? 74 ?? 40 ?? ?? 49 8B ?? ?? ?? ?? ??",
     kMenuFramegenChanges},
};
// A test of a 32-bit field against an immediate, then the frame-skipping jne rel32 at +7.
constexpr StepChange kFrameskipHook{ChangeKind::Hook, 7};
constexpr StepChange kFrameskipChanges[] = {kFrameskipHook};
constexpr PatternStep kFrameskipPattern[] = {
    {"Framerate: Frameskip", "F7 ?? ?? ?? ?? ?? ?? 0F 85 ?? ?? ?? ?? 4D 8B ?? ?? ?? ?? ?? 4D 85 ??",
     kFrameskipChanges},
};
// cmp [rip + disp32], r8d..r15d: the displacement at +3 leads to the game's dynamic-FPS option.
constexpr StepChange kDynamicFPSSettingField{ChangeKind::Relative, 3};
constexpr StepChange kDynamicFPSSettingChanges[] = {kDynamicFPSSettingField};
// At +16 the game stores eax as its frame-rate target.
constexpr StepChange kDynamicFPSTargetHook{ChangeKind::Hook, 16};
constexpr StepChange kDynamicFPSTargetChanges[] = {kDynamicFPSTargetHook};
constexpr PatternStep kDynamicFPSPatterns[] = {
    {"Framerate: Dynamic FPS: Setting",
     "44 39 ?? ?? ?? ?? ?? 75 ?? 45 89 ?? ?? E9 ?? ?? ?? ?? 45 38 ?? ?? 0F 85 ?? ?? ?? ??",
     kDynamicFPSSettingChanges},
    {"Framerate: Dynamic FPS: Target",
     "45 89 ?? ?? 48 8B ?? ?? ?? ?? ?? 48 85 ?? 74 ?? 89 ?? ?? ?? ?? ?? 48 83 ?? ?? C3",
     kDynamicFPSTargetChanges},
};
// The menu input code, entered with the frame rate in eax and its time factor in xmm0.
constexpr StepChange kMenuInputHook{ChangeKind::Hook, 0};
constexpr StepChange kMenuInputChanges[] = {kMenuInputHook};
constexpr PatternStep kMenuInputPattern[] = {
    {"Framerate: Menu Input", "48 8B ?? ?? 0F 28 ?? 48 8B ?? 48 ?? ?? 74 ?? 48 8B ?? ??", kMenuInputChanges},
};

bool DynamicFPSEnabled()
{
    return bDynamicFPS;
}
constexpr FixStep kFramerateSteps[] = {
    {"Framerate: Menu Framegen: Pattern scan failed.", kMenuFramegenPattern, "bMenuFramegen",
     [] { return bMenuFramegen; }},
    {"Framerate: Frameskip: Pattern scan failed.", kFrameskipPattern, "bDynamicFPS", DynamicFPSEnabled},
    {"Framerate: Dynamic FPS: Pattern scan(s) failed.", kDynamicFPSPatterns, "bDynamicFPS",
     DynamicFPSEnabled},
    {"Framerate: Menu Input: Pattern scan failed.", kMenuInputPattern, "bDynamicFPS", DynamicFPSEnabled},
};
constexpr const FixStep& kMenuFramegenStep = kFramerateSteps[0];
constexpr const FixStep& kFrameskipStep = kFramerateSteps[1];
constexpr const FixStep& kDynamicFPSStep = kFramerateSteps[2];
constexpr const FixStep& kMenuInputStep = kFramerateSteps[3];
} // namespace

std::span<const FixStep> FramerateSteps()
{
    return kFramerateSteps;
}

namespace
{
constexpr std::uintptr_t kZeroFlag = 0x40;
constexpr std::int32_t kMinDerivedFPS = 30;
constexpr std::int32_t kMaxDerivedFPS = 500;
} // namespace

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

namespace
{
// The frame limiter's record: its frame time in milliseconds.
constexpr std::uintptr_t kFrameTimeOffset = 0x74;
} // namespace

// eax at the store of the game's frame-rate target, from the frame time in milliseconds at r8 + 0x74.
// The player's own target, when set, wins unclamped and the frame time is not even read.
void DynamicFPSTargetCallback(HookContext& ctx)
{
    std::int32_t target = iTargetFPS;
    if (target == 0)
    {
        const float frameTime = *reinterpret_cast<const float*>(ctx.r8 + kFrameTimeOffset);
        target = TruncateToInt32(1000.0f / frameTime);
        if (target > kMaxDerivedFPS)
            target = kMaxDerivedFPS;
        else if (target < kMinDerivedFPS)
            target = kMinDerivedFPS;
    }
    ctx.rax = static_cast<std::uintptr_t>(static_cast<std::int64_t>(target));
}

// std::round for 0 <= value < 2^31, in arithmetic alone: the run-time's roundf is a call, whose code the hook
// kit cannot see, and the callback would get the stub that keeps the whole extended state.
static float RoundNonNegative(float value)
{
    const float whole = static_cast<float>(static_cast<std::int32_t>(value)); // exact below 2^31
    return value - whole >= 0.5f ? whole + 1.0f : whole;
}

// xmm0's low float is the menu input code's time factor: it becomes 60 / eax (the game's frame rate) in
// quarter steps, so menu input follows the frame rate that dynamic FPS chose.
void MenuInputCallback(HookContext& ctx)
{
    if (!DynamicFPSOptionOn()) return;
    const auto frameRate = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.rax));
    if (frameRate <= 0) return;
    const float quarters = RoundNonNegative(60.0f / static_cast<float>(frameRate) * 4.0f);
    ctx.xmm0.f32[0] = quarters * 0.25f;
}

static void MenuFramegen()
{
    if (std::uint8_t* jump = FindAndLog(kMenuFramegenStep))
        PatchGame(kMenuFramegenPattern[0].label, jump + kMenuFramegenJump.offset, std::uint16_t{0x9090});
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
    const PatternStep& settingStep = kDynamicFPSPatterns[0];
    const PatternStep& targetStep = kDynamicFPSPatterns[1];
    std::uint8_t* setting = FindPattern(exeModule, settingStep.pattern);
    std::uint8_t* target = FindPattern(exeModule, targetStep.pattern);
    if (!setting || !target)
    {
        LogScanFailure(kDynamicFPSStep);
        return;
    }
    LogAddress(settingStep.label, setting);
    pDynamicFPSSetting.store(
        reinterpret_cast<const std::int32_t*>(ResolveRelative(setting + kDynamicFPSSettingField.offset)),
        std::memory_order_relaxed);
    LogAddress(targetStep.label, target);
    InstallHook(targetHook, targetStep.label, target + kDynamicFPSTargetHook.offset,
                DynamicFPSTargetCallback);
}

void Framerate()
{
    static MidFunctionHook FrameskipMidHook;
    static MidFunctionHook DynamicFPSTargetMidHook;
    static MidFunctionHook MenuInputMidHook;

    if (bMenuFramegen) MenuFramegen();
    if (!bDynamicFPS) return;
    HookPattern(FrameskipMidHook, kFrameskipStep, kFrameskipHook, FrameskipCallback);
    DynamicFPS(DynamicFPSTargetMidHook);
    HookPattern(MenuInputMidHook, kMenuInputStep, kMenuInputHook, MenuInputCallback);
}
