/*
 * Runs the cutscene callback on a filled register record for a table of display sizes and checks
 * that the low lane of xmm4 becomes 1.0 on displays wider than 16:9 and keeps its value otherwise,
 * with the rest of the record unchanged.
 */
#include "fixes/fov.hpp"

#include "display_fixture.hpp"

namespace
{
struct FovCase
{
    Display display;
    bool forced;
    const char* why;
};

void PrintTo(const FovCase& c, std::ostream* os)
{
    *os << c.why;
}

const FovCase fovCases[] = {
    {{2560, 1080}, true, "21:9 is wider than 16:9"},    {{3440, 1440}, true, "wider"},
    {{1366, 768}, true, "a hair wider than 16:9"},      {{5760, 1080}, true, "48:9"},
    {{1920, 1080}, false, "exactly 16:9 is not wider"}, {{3840, 2160}, false, "exactly 16:9"},
    {{1280, 800}, false, "16:10 is narrower"},          {{1024, 768}, false, "4:3 is narrower"},
    {{0, 0}, false, "no resolution reported yet"},
};

class CutsceneFOV : public DisplayMetrics, public testing::WithParamInterface<FovCase>
{
};

TEST_P(CutsceneFOV, ForcesTheLowLaneOfXmm4OnlyWiderThan16By9)
{
    const FovCase& c = GetParam();
    SetDisplay(c.display);
    HookContext ctx = FilledContext();
    // Four different values, so a write that spills from lane 0 into its neighbours shows up.
    ctx.xmm4.f32[0] = 0.65f;
    ctx.xmm4.f32[1] = 2.0f;
    ctx.xmm4.f32[2] = 3.0f;
    ctx.xmm4.f32[3] = 4.0f;
    const HookContext before = ctx;
    CutsceneFOVCallback(ctx);
    EXPECT_EQ(ctx.xmm4.f32[0], c.forced ? 1.0f : 0.65f) << c.why;
    ExpectUnchangedOutside(before, ctx, offsetof(HookContext, xmm4), sizeof(float));
}

INSTANTIATE_TEST_SUITE_P(Displays, CutsceneFOV, testing::ValuesIn(fovCases));

TEST_F(DisplayMetrics, CutsceneFOVFollowsAResolutionChange)
{
    HookContext ctx = FilledContext();
    SetDisplay({2560, 1080});
    CutsceneFOVCallback(ctx);
    EXPECT_EQ(ctx.xmm4.f32[0], 1.0f);
    // A value other than 1.0, so the second call shows that the callback judges the display as it
    // is now and does not keep forcing after a change.
    ctx.xmm4.f32[0] = 0.5f;
    SetDisplay({1920, 1080});
    CutsceneFOVCallback(ctx);
    EXPECT_EQ(ctx.xmm4.f32[0], 0.5f);
}
} // namespace
