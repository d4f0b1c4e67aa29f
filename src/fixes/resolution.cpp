// Custom resolution: the player's resolution takes the place of the game's 3840x2160 entry in its window
// list, in the text shown for that entry and in the pairs its internal-resolution lookup hands out.
#include "fixes/resolution.hpp"

#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"
#include "plugin.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <cwchar>

std::pair<std::int32_t, std::int32_t> DesktopDimensions{0, 0};
std::wstring sCustomResString;

namespace
{
// The game formats the text of a resolution entry; at the first lea, rax holds the finished text.
constexpr StepChange kResolutionStringHook{ChangeKind::Hook, 0};
constexpr StepChange kResolutionStringChanges[] = {kResolutionStringHook};
constexpr PatternStep kResolutionString[] = {
    {"Resolution String",
     "48 8D ?? ?? ?? 48 89 ?? ?? ?? 48 8D ?? ?? ?? ?? ?? 48 89 ?? ?? ?? 66 0F ?? ?? ?? ?? "
     "48 C7 ?? ?? ?? 0C 00 00 00 48 FF ?? 48 8D ?? ?? 66 ?? ?? 75 ?? E9 ?? ?? ?? ?? 32 ??",
     kResolutionStringChanges},
};

// The game builds its window-resolution list; the lea at offset 17 loads the list's address, and the
// list's 3840x2160 entry holds its width 8 and its height 12 bytes in.
constexpr StepChange kWindowListDisplacement{ChangeKind::Relative, 20};
constexpr StepChange kReplacedEntryWidth{ChangeKind::Store, 8, 4, ChangeBase::Target};
constexpr StepChange kReplacedEntryHeight{ChangeKind::Store, 12, 4, ChangeBase::Target};
constexpr StepChange kWindowListChanges[] = {kWindowListDisplacement, kReplacedEntryWidth,
                                             kReplacedEntryHeight};
// The game looks up a pair in its internal-resolution list: the lookup's mode is in rax at the first
// byte, the pair it found is in rax right after the matched bytes.
constexpr StepChange kInternalIndexHook{ChangeKind::Hook, 0};
constexpr StepChange kInternalPairHook{ChangeKind::Hook, 29};
constexpr StepChange kInternalListChanges[] = {kInternalIndexHook, kInternalPairHook};
constexpr PatternStep kResolutionLists[] = {
    {"Resolution List: Window",
     "4C 8D ?? ?? ?? ?? ?? 49 8B ?? 4C 8D ?? ?? ?? ?? ?? 48 8D ?? ?? ?? ?? ?? E8 ?? ?? ?? ?? 48 3B ?? 74 ??",
     kWindowListChanges},
    {"Resolution List: Internal",
     "48 8B ?? 49 ?? ?? 48 ?? ?? 04 48 ?? ?? 48 63 ?? ?? ?? ?? ?? ?? 48 8B ?? ?? ?? ?? ?? ??",
     kInternalListChanges},
};

constexpr FixStep kCustomResolutionSteps[] = {
    {"Resolution String: Pattern scan failed.", kResolutionString, "bCustomResolution",
     [] { return bCustomResolution; }},
    {"Resolution List: Pattern scan(s) failed.", kResolutionLists, "bCustomResolution",
     [] { return bCustomResolution; }},
};
constexpr const FixStep& kResolutionStringStep = kCustomResolutionSteps[0];
constexpr const FixStep& kResolutionListStep = kCustomResolutionSteps[1];

constexpr wchar_t kGameResolutionText[] = L"3840 x 2160";
constexpr std::size_t kGameResolutionTextLength = 11;
constexpr std::uint32_t kCustomLookupMode = 1;

static_assert(sizeof(DEVMODEA) == 156);

// The desktop's current display mode. A failed query, or one that reports no size, gives false.
bool QueryDesktopResolution()
{
    DEVMODEA mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode)) return false;
    DesktopDimensions = {static_cast<std::int32_t>(mode.dmPelsWidth),
                         static_cast<std::int32_t>(mode.dmPelsHeight)};
    return DesktopDimensions.first > 0 && DesktopDimensions.second > 0;
}

// An unset width or height means "the desktop's", and then both come from the desktop. Without a usable
// desktop mode there is nothing sensible to put into the game, so it keeps its own resolutions.
bool ChooseCustomResolution()
{
    if (iCustomResX > 0 && iCustomResY > 0) return true;
    if (!QueryDesktopResolution())
    {
        spdlog::error(
            "Custom Resolution: Desktop Resolution: Query failed; resolution list, text and internal "
            "resolution left unchanged.");
        return false;
    }
    iCustomResX = DesktopDimensions.first;
    iCustomResY = DesktopDimensions.second;
    spdlog::info("Custom Resolution: Desktop Resolution: {}x{}", iCustomResX, iCustomResY);
    return true;
}

float InternalScale(std::int32_t index)
{
    if (index <= 2) return 1.0f / 3.0f;
    if (index <= 5) return 0.5f;
    return (static_cast<float>(index) * 5.0f + 25.0f) / 100.0f;
}

// Truncated toward zero. Through 64 bits, because a large index scales past 32 bits; the pair keeps the
// low half.
std::uint32_t ScaledDimension(int dimension, float scale)
{
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(static_cast<float>(dimension) * scale));
}
} // namespace

// rax: the game's UTF-16 text of a resolution entry. Its 3840x2160 text is rewritten in place, and only
// when the custom text fits, since the buffer is the game's.
void ResolutionStringCallback(HookContext& ctx)
{
    auto* text = reinterpret_cast<wchar_t*>(ctx.rax);
    if (!text || std::wcsncmp(text, kGameResolutionText, kGameResolutionTextLength + 1) != 0) return;
    if (sCustomResString.size() > kGameResolutionTextLength) return;
    std::wmemcpy(text, sCustomResString.c_str(), sCustomResString.size() + 1);
    // Digits and " x " only: the run-time's conversion gives the same characters, without an allocation.
    std::array<char, kGameResolutionTextLength + 1> narrow{};
    std::size_t converted = 0;
    wcstombs_s(&converted, narrow.data(), narrow.size(), sCustomResString.c_str(), _TRUNCATE);
    spdlog::info("Resolution String: Replaced 3840 x 2160 with {:s}", narrow.data());
}

// rax: the mode of the game's internal-resolution lookup. Kept in r10, which the game does not use until
// the pair has been looked up, for the callback after the lookup.
void ResolutionListIndexCallback(HookContext& ctx)
{
    ctx.r10 = ctx.rax;
}

// r10 (low half): the lookup's mode; r11 (low half, signed): the index of the entry the game picked;
// rax: the pair found, width in the low and height in the high half. In the custom mode the pair becomes
// the custom resolution scaled as the game scales that entry.
void ResolutionListInternalCallback(HookContext& ctx)
{
    if (static_cast<std::uint32_t>(ctx.r10) != kCustomLookupMode) return;
    const float scale = InternalScale(static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.r11)));
    const std::uint64_t width = ScaledDimension(iCustomResX, scale);
    const std::uint64_t height = ScaledDimension(iCustomResY, scale);
    ctx.rax = height << 32 | width;
}

namespace
{
void ReplaceResolutionString()
{
    static MidFunctionHook ResolutionStringMidHook;
    std::uint8_t* match = FindAndLog(kResolutionStringStep);
    if (match)
        InstallHook(ResolutionStringMidHook, kResolutionString[0].label, match + kResolutionStringHook.offset,
                    ResolutionStringCallback);
}

void ReplaceResolutionLists()
{
    static MidFunctionHook ResolutionListIndexMidHook;
    static MidFunctionHook ResolutionListInternalMidHook;
    const PatternStep& windowStep = kResolutionLists[0];
    const PatternStep& internalStep = kResolutionLists[1];
    std::uint8_t* window = FindPattern(exeModule, windowStep.pattern);
    std::uint8_t* internal = FindPattern(exeModule, internalStep.pattern);
    if (!window || !internal)
    {
        LogScanFailure(kResolutionListStep);
        return;
    }
    LogAddress(windowStep.label, window);
    std::uint8_t* list = ResolveRelative(window + kWindowListDisplacement.offset);
    PatchGame("Resolution List", list + kReplacedEntryWidth.offset, static_cast<std::uint32_t>(iCustomResX));
    PatchGame("Resolution List", list + kReplacedEntryHeight.offset, static_cast<std::uint32_t>(iCustomResY));
    spdlog::info("Resolution List: Replaced 3840x2160 with {}x{}", iCustomResX, iCustomResY);

    LogAddress(internalStep.label, internal);
    // Without the index hook r10 holds whatever the game left there, so the pair must not be touched.
    InstallHookPair(
        internalStep.label,
        {ResolutionListIndexMidHook, internal + kInternalIndexHook.offset, ResolutionListIndexCallback},
        {ResolutionListInternalMidHook, internal + kInternalPairHook.offset, ResolutionListInternalCallback});
}
} // namespace

std::span<const FixStep> CustomResolutionSteps()
{
    return kCustomResolutionSteps;
}

void Resolution()
{
    if (bCustomResolution && ChooseCustomResolution())
    {
        sCustomResString = std::to_wstring(iCustomResX) + L" x " + std::to_wstring(iCustomResY);
        ReplaceResolutionString();
        ReplaceResolutionLists();
    }
    InstallCurrentResolutionHook();
}
