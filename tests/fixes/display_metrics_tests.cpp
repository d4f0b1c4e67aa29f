// The display metrics computed from the game's output resolution, and their block of log lines.
#include "fixes/display.hpp"

#include "common/log_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace
{
// Sets the input size and puts the six results back to their 16:9 defaults, so a metric that the
// next computation leaves alone shows a default and not the previous case's value.
void ResetMetrics(std::int32_t width, std::int32_t height)
{
    iCurrentResX = width;
    iCurrentResY = height;
    fAspectRatio = fNativeAspect;
    fAspectMultiplier = 1.0f;
    fHUDWidth = 1920.0f;
    fHUDHeight = 1080.0f;
    fHUDWidthOffset = 0.0f;
    fHUDHeightOffset = 0.0f;
}

// The metrics as the log prints them: the shortest text that reads back to the same float, so equal
// text means an equal value.
std::vector<std::string> MetricTexts()
{
    // The order is a contract: Block reads these texts by index, and each `values` row of
    // kMetricCases is written in the same order.
    return {fmt::format("{}", fAspectRatio.load()),    fmt::format("{}", fAspectMultiplier.load()),
            fmt::format("{}", fHUDWidth.load()),       fmt::format("{}", fHUDHeight.load()),
            fmt::format("{}", fHUDWidthOffset.load()), fmt::format("{}", fHUDHeightOffset.load())};
}

// Needs six texts in `values`, which are read by index without a check. The dashed lines belong to
// the expected block, so one missing or extra log line fails the comparison.
std::vector<std::string> Block(std::int32_t width, std::int32_t height,
                               const std::vector<std::string>& values)
{
    return {"[info] ----------",
            fmt::format("[info] Current Resolution: Resolution: {}x{}", width, height),
            "[info] Current Resolution: fAspectRatio: " + values[0],
            "[info] Current Resolution: fAspectMultiplier: " + values[1],
            "[info] Current Resolution: fHUDWidth: " + values[2],
            "[info] Current Resolution: fHUDHeight: " + values[3],
            "[info] Current Resolution: fHUDWidthOffset: " + values[4],
            "[info] Current Resolution: fHUDHeightOffset: " + values[5],
            "[info] ----------"};
}

struct MetricCase
{
    std::int32_t width, height;
    std::vector<std::string>
        values; // aspect ratio, multiplier, HUD width, height, width offset, height offset
    const char* why;
};

// For 2560x1080, 2560 / 1080 = 2.3703704, and dividing by 16/9 gives 1.3333334. The HUD keeps the
// full height, is 1080 * 16/9 = 1920 wide, and half of the 640 left over is the offset of 320. For
// 1280x800 the width is kept instead: 1280 / (16/9) = 720 high, and (800 - 720) / 2 = 40.
const MetricCase kMetricCases[] = {
    {1920, 1080, {"1.7777778", "1", "1920", "1080", "0", "0"}, "exactly 16:9: neither wider nor narrower"},
    {2560, 1080, {"2.3703704", "1.3333334", "1920", "1080", "320", "0"}, "wider: pillarbox bars"},
    {3440, 1440, {"2.3888888", "1.34375", "2560", "1440", "440", "0"}, "wider"},
    {1280, 800, {"1.6", "0.90000004", "1280", "720", "0", "40"}, "narrower: letterbox bars"},
    {1366, 768, {"1.7786459", "1.0004883", "1365.3334", "768", "0.333313", "0"}, "a hair wider, not rounded"},
    {1080, 1920, {"0.5625", "0.31640625", "1080", "607.5", "0", "656.25"}, "portrait"},
};

TEST(CalculateAspectRatio, ComputesAndLogsTheMetricsOfEachShape)
{
    for (const MetricCase& c : kMetricCases)
    {
        SCOPED_TRACE(fmt::format("{}x{}: {}", c.width, c.height, c.why));
        ResetMetrics(c.width, c.height);
        // Built anew for each case and before the call, so the lines compared below come from this
        // one computation.
        LogCapture log;
        CalculateAspectRatio(true);
        EXPECT_EQ(MetricTexts(), c.values);
        EXPECT_EQ(log.Lines(), Block(c.width, c.height, c.values));
    }
}

TEST(CalculateAspectRatio, WithoutLogFlagComputesTheSameAndWritesNothing)
{
    // A wider display moves the ratio, the multiplier and the width offset off their defaults,
    // which shows that the computation still runs without the flag.
    ResetMetrics(2560, 1080);
    LogCapture log;
    CalculateAspectRatio(false);
    EXPECT_EQ(MetricTexts(),
              (std::vector<std::string>{"2.3703704", "1.3333334", "1920", "1080", "320", "0"}));
    EXPECT_TRUE(log.Lines().empty());
}

// A zero or negative value in either dimension has to stop the computation before it writes a
// metric, and nothing is logged even though the flag is true.
TEST(CalculateAspectRatio, NonPositiveSizesChangeNothing)
{
    const std::int32_t sizes[][2] = {{0, 0}, {0, 1080}, {2560, 0}, {-2560, 1080}, {2560, -1080}, {-1, -1}};
    for (const auto& size : sizes)
    {
        SCOPED_TRACE(fmt::format("{}x{}", size[0], size[1]));
        ResetMetrics(size[0], size[1]);
        fAspectRatio = 2.0f; // a previous computation's value must survive
        LogCapture log;
        CalculateAspectRatio(true);
        EXPECT_EQ(MetricTexts(), (std::vector<std::string>{"2", "1", "1920", "1080", "0", "0"}));
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(CalculateAspectRatio, NativeAspectIsSixteenNinthsInSinglePrecision)
{
    // The float nearest to 16/9, written out exactly. Dividing 1920 by 1080 gives the same bits,
    // which is what lets the 1920x1080 row count as neither wider nor narrower.
    EXPECT_EQ(fNativeAspect, 1.77777779102325439453125f);
    EXPECT_EQ(1920.0f / 1080.0f, fNativeAspect);
}
} // namespace
