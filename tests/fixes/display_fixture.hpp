#pragma once
// Display metrics as the current-resolution hook would leave them, and a check that a callback changed
// no more of the register record than it should.
#include "common/filled_context.hpp"
#include "fixes/display.hpp"
#include "memory/hook/context.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

struct Display
{
    int width;
    int height;
};

// The metrics the callbacks read, computed as the game's resolution report would compute them; 0 x 0
// stands for "not reported yet" (the metrics' load values).
inline void SetDisplay(Display display)
{
    if (display.width <= 0 || display.height <= 0)
    {
        fAspectRatio = fNativeAspect;
        fAspectMultiplier = 1.0f;
        iCurrentResX = 0;
        iCurrentResY = 0;
        return;
    }
    const float aspect = static_cast<float>(display.width) / static_cast<float>(display.height);
    fAspectRatio = aspect;
    fAspectMultiplier = aspect / fNativeAspect;
    iCurrentResX = display.width;
    iCurrentResY = display.height;
}

// Every byte outside [offset, offset + size) is as before.
inline void ExpectUnchangedOutside(const HookContext& before, const HookContext& after, std::size_t offset,
                                   std::size_t size)
{
    const auto* a = reinterpret_cast<const unsigned char*>(&before);
    const auto* b = reinterpret_cast<const unsigned char*>(&after);
    std::size_t changed = sizeof(HookContext);
    for (std::size_t i = 0; i < sizeof(HookContext) && changed == sizeof(HookContext); ++i)
    {
        if ((i < offset || i >= offset + size) && a[i] != b[i]) changed = i;
    }
    EXPECT_EQ(changed, sizeof(HookContext)) << "byte " << changed << " of the register record changed";
}

inline void ExpectUnchanged(const HookContext& before, const HookContext& after)
{
    ExpectUnchangedOutside(before, after, 0, 0);
}

class DisplayMetrics : public testing::Test
{
  protected:
    void TearDown() override { SetDisplay({0, 0}); }
};
