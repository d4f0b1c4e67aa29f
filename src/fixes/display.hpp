#pragma once
// Display metrics: the game's current output resolution and what follows from it. Game threads write and
// read them from hook callbacks without a lock; each is one 32-bit value accessed whole (relaxed atomics).
#include <atomic>
#include <cstdint>

inline constexpr float fNativeAspect = 16.0f / 9.0f;

extern std::atomic<std::int32_t> iCurrentResX;
extern std::atomic<std::int32_t> iCurrentResY;
extern std::atomic<float> fAspectRatio;
extern std::atomic<float> fAspectMultiplier;
extern std::atomic<float> fHUDWidth;
extern std::atomic<float> fHUDHeight;
extern std::atomic<float> fHUDWidthOffset;
extern std::atomic<float> fHUDHeightOffset;

// Recomputes the metrics from iCurrentResX/iCurrentResY; with bLog writes their block of log lines.
void CalculateAspectRatio(bool bLog);

// Relaxed loads for callbacks: a reader may see one metric already updated and the next not yet.
inline float AspectRatio()
{
    return fAspectRatio.load(std::memory_order_relaxed);
}
inline float AspectMultiplier()
{
    return fAspectMultiplier.load(std::memory_order_relaxed);
}
inline std::int32_t CurrentResY()
{
    return iCurrentResY.load(std::memory_order_relaxed);
}
