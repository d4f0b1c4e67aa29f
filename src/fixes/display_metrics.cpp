// The game's current output resolution and the display metrics derived from it. The game reports its
// resolution through one store; a hook there recomputes the metrics whenever the pair changes.
#include "fixes/common.hpp"
#include "fixes/display.hpp"
#include "fixes/resolution.hpp"
#include "fixes/steps.hpp"

#include <spdlog/spdlog.h>

// Until the game's first report the metrics describe a 1920x1080 output, so readers act as on 16:9.
std::atomic<std::int32_t> iCurrentResX{0};
std::atomic<std::int32_t> iCurrentResY{0};
std::atomic<float> fAspectRatio{fNativeAspect};
std::atomic<float> fAspectMultiplier{1.0f};
std::atomic<float> fHUDWidth{1920.0f};
std::atomic<float> fHUDHeight{1080.0f};
std::atomic<float> fHUDWidthOffset{0.0f};
std::atomic<float> fHUDHeightOffset{0.0f};

namespace
{
// The game's store of its output resolution: mov [reg+disp8], rcx with width | height << 32 in rcx.
constexpr StepChange kCurrentResolutionHook{ChangeKind::Hook, 0};
constexpr StepChange kCurrentResolutionChanges[] = {kCurrentResolutionHook};
constexpr PatternStep kCurrentResolution[] = {
    {"Current Resolution", "48 89 ?? ?? 75 ?? 8B ?? ?? ?? ?? ?? 4C 8D ?? ?? 89 ?? ?? ?? 45 33 ??",
     kCurrentResolutionChanges},
};
// Every other display fix reads the metrics this hook keeps, so it goes in whatever the settings say.
constexpr FixStep kCurrentResolutionSteps[] = {
    {"Current Resolution: Pattern scan failed.", kCurrentResolution, "", [] { return true; }},
};

struct Metrics
{
    float aspectRatio, aspectMultiplier, hudWidth, hudHeight, hudWidthOffset, hudHeightOffset;
};

// Single precision throughout, each step rounded on its own.
Metrics ComputeMetrics(float w, float h)
{
    Metrics m{};
    m.aspectRatio = w / h;
    m.aspectMultiplier = m.aspectRatio / fNativeAspect;
    if (m.aspectRatio < fNativeAspect)
    {
        // Narrower than 16:9: the HUD area spans the width, with letterbox bars above and below.
        m.hudWidth = w;
        m.hudHeight = w / fNativeAspect;
        m.hudWidthOffset = 0.0f;
        m.hudHeightOffset = (h - m.hudHeight) * 0.5f;
    }
    else
    {
        // 16:9 or wider: the HUD area spans the height, with pillarbox bars left and right.
        m.hudHeight = h;
        m.hudWidth = h * fNativeAspect;
        m.hudWidthOffset = (w - m.hudWidth) * 0.5f;
        m.hudHeightOffset = 0.0f;
    }
    return m;
}

void Publish(const Metrics& m)
{
    constexpr auto kRelaxed = std::memory_order_relaxed;
    fAspectRatio.store(m.aspectRatio, kRelaxed);
    fAspectMultiplier.store(m.aspectMultiplier, kRelaxed);
    fHUDWidth.store(m.hudWidth, kRelaxed);
    fHUDHeight.store(m.hudHeight, kRelaxed);
    fHUDWidthOffset.store(m.hudWidthOffset, kRelaxed);
    fHUDHeightOffset.store(m.hudHeightOffset, kRelaxed);
}

// Logs what this thread computed, so the block stays whole even if another thread recomputes meanwhile.
void LogMetrics(std::int32_t width, std::int32_t height, const Metrics& m)
{
    spdlog::info("----------");
    spdlog::info("Current Resolution: Resolution: {:d}x{:d}", width, height);
    spdlog::info("Current Resolution: fAspectRatio: {}", m.aspectRatio);
    spdlog::info("Current Resolution: fAspectMultiplier: {}", m.aspectMultiplier);
    spdlog::info("Current Resolution: fHUDWidth: {}", m.hudWidth);
    spdlog::info("Current Resolution: fHUDHeight: {}", m.hudHeight);
    spdlog::info("Current Resolution: fHUDWidthOffset: {}", m.hudWidthOffset);
    spdlog::info("Current Resolution: fHUDHeightOffset: {}", m.hudHeightOffset);
    spdlog::info("----------");
}
} // namespace

void CalculateAspectRatio(bool bLog)
{
    const std::int32_t width = iCurrentResX.load(std::memory_order_relaxed);
    const std::int32_t height = iCurrentResY.load(std::memory_order_relaxed);
    if (width <= 0 || height <= 0) return;
    const Metrics metrics = ComputeMetrics(static_cast<float>(width), static_cast<float>(height));
    Publish(metrics);
    if (bLog) LogMetrics(width, height, metrics);
}

// rcx: the game's packed output resolution, width in the low and height in the high 32 bits. Only a
// change is worth the recomputation; every other pass is two comparisons.
void CurrentResolutionCallback(HookContext& ctx)
{
    const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.rcx));
    const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.rcx >> 32));
    if (width == iCurrentResX.load(std::memory_order_relaxed) &&
        height == iCurrentResY.load(std::memory_order_relaxed))
        return;
    iCurrentResX.store(width, std::memory_order_relaxed);
    iCurrentResY.store(height, std::memory_order_relaxed);
    CalculateAspectRatio(true);
}

std::span<const FixStep> CurrentResolutionSteps()
{
    return kCurrentResolutionSteps;
}

void InstallCurrentResolutionHook()
{
    static MidFunctionHook CurrentResolutionMidHook;
    std::uint8_t* match = FindAndLog(kCurrentResolutionSteps[0]);
    if (match)
        InstallHook(CurrentResolutionMidHook, kCurrentResolution[0].label,
                    match + kCurrentResolutionHook.offset, CurrentResolutionCallback);
}
