#include "fixes/hud.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/display.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace
{
// The realtime HUD code stores a packed size (89, 3 bytes), loads the object through r13 (49 8B), its
// virtual table (48 8B), makes a virtual call (FF 90), then a 32-bit move and xor.
constexpr StepChange kHUDObjectsRealtimeHook{ChangeKind::Hook, 0};
constexpr StepChange kHUDObjectsRealtimeChanges[] = {kHUDObjectsRealtimeHook};
// The resolution-change code loads into r8-r15 (4C 8B), tests a byte flag, takes a jne rel32, does a byte
// operation with 0 and moves 1 into r8d-r15d; the blur background's packed size is in r10 here.
constexpr StepChange kHUDObjectsResChangeHook{ChangeKind::Hook, 0};
constexpr StepChange kHUDObjectsResChangeChanges[] = {kHUDObjectsResChangeHook};
constexpr PatternStep kHUDObjects[] = {
    {"HUD: Objects: Realtime", "89 ?? ?? 49 8B ?? ?? 48 8B ?? FF 90 ?? ?? ?? ?? 8B ?? 33 ??",
     kHUDObjectsRealtimeChanges},
    {"HUD: Objects: Res Change", "4C 8B ?? 45 84 ?? 0F 85 ?? ?? ?? ?? 80 ?? ?? ?? 00 41 ?? 01 00 00 00",
     kHUDObjectsResChangeChanges},
};

// The HUD area code: a 5-byte F3 0F instruction while width and height are in xmm1 and xmm2, then moves,
// a test and je, an add with a 32-bit immediate (48 81) and a 64-bit store.
constexpr StepChange kHUDSizeHook{ChangeKind::Hook, 0};
constexpr StepChange kHUDSizeChanges[] = {kHUDSizeHook};
constexpr PatternStep kHUDSize[] = {
    {"HUD: Size",
     "F3 0F ?? ?? ?? 48 8B ?? 89 ?? ?? ?? 48 8B ?? ?? ?? 48 85 ?? 74 ?? 48 81 ?? ?? ?? ?? ?? 48 89 ?? ?? ??",
     kHUDSizeChanges},
};

// The two mouse mappings each start with a call that returns a float in xmm0; the hooks sit right after it.
constexpr StepChange kHUDMouseInputHook{ChangeKind::Hook, 5};
constexpr StepChange kHUDMouseInputChanges[] = {kHUDMouseInputHook};
constexpr PatternStep kHUDMouseInput[] = {
    {"HUD: Mouse Input: 1", "E8 ?? ?? ?? ?? F3 0F ?? ?? ?? ?? ?? ?? F7 ?? 66 0F ?? ?? 0F ?? ??",
     kHUDMouseInputChanges},
    {"HUD: Mouse Input: 2", "E8 ?? ?? ?? ?? 0F 57 ?? 44 0F ?? ?? F3 0F ?? ?? 0F 28 ?? F3 ?? 0F ?? ?? ??",
     kHUDMouseInputChanges},
};

bool HUDEnabled()
{
    return bFixHUD;
}
constexpr FixStep kHUDSteps[] = {
    {"HUD: Objects: Pattern scan(s) failed.", kHUDObjects, "bFixHUD", HUDEnabled},
    {"HUD: Size: Pattern scan failed.", kHUDSize, "bFixHUD", HUDEnabled},
    {"HUD: Mouse Input: Pattern scan(s) failed.", kHUDMouseInput, "bFixHUD", HUDEnabled},
};
} // namespace

std::span<const FixStep> HUDSteps()
{
    return kHUDSteps;
}

namespace
{
// The widest shape that the background objects cover at their authored width.
constexpr float kHUDBackgroundAspect = 32.0f / 9.0f;

// Unscaled sizes above which an object counts as a full-screen background.
constexpr float kRealtimeMinWidth = 3840.0f;
constexpr float kResChangeMinWidth = 7670.0f;
constexpr float kBackgroundMinHeight = 2150.0f;

// The blur background's authored size, from which every resolution change starts.
constexpr float kBlurBaseWidth = 7680.0f;
constexpr float kBlurBaseHeight = 2160.0f;
constexpr std::uint16_t kBlurBaseWidthU16 = 7680;
constexpr std::uint16_t kBlurBaseHeightU16 = 2160;

// The game's HUD object record, read in place.
constexpr std::size_t kHUDObjectName = 0xB0;    // const char*, may be null
constexpr std::size_t kHUDObjectWidth = 0xF0;   // int16
constexpr std::size_t kHUDObjectHeight = 0xF2;  // int16
constexpr std::size_t kHUDObjectScale = 0x168;  // float
constexpr std::size_t kHUDDrawRecordObject = 8; // r13 + 8: the object

constexpr std::string_view kBackgroundObjectNames[] = {
    "bg_black",  "bg_black_0000", "bg_black_0001",  "bg_blackout",  "bg_screen",         "cmn_black",
    "list_mask", "map_BG",        "area_common_bg", "skilltree_bg", "copy_RenderTarget",
};
constexpr std::size_t kLongestBackgroundName = []
{
    std::size_t longest = 0;
    for (std::string_view name : kBackgroundObjectNames)
        longest = std::max(longest, name.size());
    return longest;
}();
constexpr std::string_view kBlurBackgroundName = "Blur_bg";
} // namespace

template <typename T> static T ReadField(std::uintptr_t record, std::size_t offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(record + offset), sizeof(T));
    return value;
}

struct HUDObjectSize
{
    std::int16_t width;
    std::int16_t height;
    float scale;
};

static HUDObjectSize ReadObjectSize(std::uintptr_t object)
{
    return {ReadField<std::int16_t>(object, kHUDObjectWidth),
            ReadField<std::int16_t>(object, kHUDObjectHeight), ReadField<float>(object, kHUDObjectScale)};
}

static bool IsLargerThan(const HUDObjectSize& size, float minWidth, float minHeight)
{
    return static_cast<float>(size.width) / size.scale > minWidth &&
           static_cast<float>(size.height) / size.scale > minHeight;
}

// Length of a game string, counted no further than `limit` + 1: anything longer matches no name.
static std::size_t BoundedLength(const char* text, std::size_t limit)
{
    std::size_t length = 0;
    while (length <= limit && text[length] != '\0')
        ++length;
    return length;
}

static bool IsBackgroundName(const char* name)
{
    const std::size_t length = BoundedLength(name, kLongestBackgroundName);
    for (std::string_view candidate : kBackgroundObjectNames)
        if (candidate.size() == length && std::memcmp(candidate.data(), name, length) == 0) return true;
    return false;
}

static bool IsBlurName(const char* name)
{
    return BoundedLength(name, kBlurBackgroundName.size()) == kBlurBackgroundName.size() &&
           std::memcmp(kBlurBackgroundName.data(), name, kBlurBackgroundName.size()) == 0;
}

// Ceiling, truncated, low 16 bits: a size that outgrows 16 bits keeps only those.
static std::uint16_t CeilToSize(float value)
{
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(std::ceil(value)));
}

// The game's packed size: width in bits 0-15, height in bits 16-31.
static std::uintptr_t PackSize(std::uint16_t width, std::uint16_t height)
{
    return static_cast<std::uintptr_t>(width) | (static_cast<std::uintptr_t>(height) << 16);
}

// rax at the realtime store: the packed size of the object at [r13 + 8]. Full-screen backgrounds grow
// with the display beyond 32:9 (width) or below 16:9 (height) so no edge of the screen is left uncovered.
void HUDObjectsRealtimeCallback(HookContext& ctx)
{
    if (!ctx.r13) return;
    const float aspect = AspectRatio();
    const bool wider = aspect > kHUDBackgroundAspect;
    if (!wider && !(aspect < fNativeAspect)) return;
    const auto object = ReadField<std::uintptr_t>(ctx.r13, kHUDDrawRecordObject);
    const HUDObjectSize size = ReadObjectSize(object);
    if (!IsLargerThan(size, kRealtimeMinWidth, kBackgroundMinHeight)) return;
    const auto* name = ReadField<const char*>(object, kHUDObjectName);
    if (!name || !IsBackgroundName(name)) return;
    const auto width = static_cast<std::uint16_t>(size.width);
    const auto height = static_cast<std::uint16_t>(size.height);
    if (wider)
        ctx.rax =
            PackSize(CeilToSize(aspect / kHUDBackgroundAspect * static_cast<float>(size.width)), height);
    else
        ctx.rax = PackSize(width, CeilToSize(static_cast<float>(size.height) / AspectMultiplier()));
}

// r10 on a resolution change: the packed size the game gives the object in rdx. The blur background is
// sized afresh from its authored 7680 x 2160 for the new display shape.
void HUDObjectsResChangeCallback(HookContext& ctx)
{
    const std::uintptr_t object = ctx.rdx;
    if (!object) return;
    if (!IsLargerThan(ReadObjectSize(object), kResChangeMinWidth, kBackgroundMinHeight)) return;
    const auto* name = ReadField<const char*>(object, kHUDObjectName);
    if (!name || !IsBlurName(name)) return;
    const float aspect = AspectRatio();
    if (aspect > kHUDBackgroundAspect)
        ctx.r10 = PackSize(CeilToSize(aspect / kHUDBackgroundAspect * kBlurBaseWidth), kBlurBaseHeightU16);
    else if (aspect < fNativeAspect)
        ctx.r10 = PackSize(kBlurBaseWidthU16, CeilToSize(kBlurBaseHeight / AspectMultiplier()));
    else
        ctx.r10 = PackSize(kBlurBaseWidthU16, kBlurBaseHeightU16);
}

// xmm1 and xmm2 (low floats): the HUD area's width and height. A shape narrower than 16:9 gets the 16:9
// height of its width, so the HUD keeps its proportions and sits letterboxed.
void HUDSizeCallback(HookContext& ctx)
{
    const float width = ctx.xmm1.f32[0];
    const float height = ctx.xmm2.f32[0];
    if (width / height < fNativeAspect) ctx.xmm2.f32[0] = width / fNativeAspect;
}

// xmm0 (low float): the value the mouse mapping's call returned. Below 16:9 the mapping needs the real
// output height instead.
void HUDMouseInputCallback(HookContext& ctx)
{
    if (AspectRatio() < fNativeAspect) ctx.xmm0.f32[0] = static_cast<float>(CurrentResY());
}

void HUD()
{
    if (!bFixHUD) return;

    const PatternStep& realtimeStep = kHUDObjects[0];
    const PatternStep& resChangeStep = kHUDObjects[1];
    std::uint8_t* realtime = FindPattern(exeModule, realtimeStep.pattern);
    std::uint8_t* resChange = FindPattern(exeModule, resChangeStep.pattern);
    if (realtime && resChange)
    {
        LogAddress(realtimeStep.label, realtime);
        static MidFunctionHook HUDObjectsRealtimeMidHook;
        InstallHook(HUDObjectsRealtimeMidHook, realtimeStep.label, realtime + kHUDObjectsRealtimeHook.offset,
                    HUDObjectsRealtimeCallback);
        LogAddress(resChangeStep.label, resChange);
        static MidFunctionHook HUDObjectsResChangeMidHook;
        InstallHook(HUDObjectsResChangeMidHook, resChangeStep.label,
                    resChange + kHUDObjectsResChangeHook.offset, HUDObjectsResChangeCallback);
    }
    else
        LogScanFailure(kHUDSteps[0]);

    if (std::uint8_t* size = FindAndLog(kHUDSteps[1]))
    {
        static MidFunctionHook HUDSizeMidHook;
        InstallHook(HUDSizeMidHook, kHUDSize[0].label, size + kHUDSizeHook.offset, HUDSizeCallback);
    }

    const PatternStep& input1Step = kHUDMouseInput[0];
    const PatternStep& input2Step = kHUDMouseInput[1];
    std::uint8_t* input1 = FindPattern(exeModule, input1Step.pattern);
    std::uint8_t* input2 = FindPattern(exeModule, input2Step.pattern);
    if (!input1 || !input2)
    {
        LogScanFailure(kHUDSteps[2]);
        return;
    }
    LogAddress(input1Step.label, input1);
    static MidFunctionHook HUDMouseInput1MidHook;
    InstallHook(HUDMouseInput1MidHook, input1Step.label, input1 + kHUDMouseInputHook.offset,
                HUDMouseInputCallback);
    LogAddress(input2Step.label, input2);
    static MidFunctionHook HUDMouseInput2MidHook;
    InstallHook(HUDMouseInput2MidHook, input2Step.label, input2 + kHUDMouseInputHook.offset,
                HUDMouseInputCallback);
}
