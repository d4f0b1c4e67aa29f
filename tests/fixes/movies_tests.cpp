/*
 * Runs the movies callback on a filled register context under several display sizes and checks
 * whether rax becomes 100 or keeps its value. SetDisplay must come before the callback, whose
 * result depends on the display. A copy taken before the call shows that nothing outside rax
 * changes.
 */
#include "fixes/movies.hpp"

#include "display_fixture.hpp"

namespace
{
struct MoviesCase
{
    Display display;
    bool replaced;
    const char* why;
};

void PrintTo(const MoviesCase& c, std::ostream* os)
{
    *os << c.why;
}

const MoviesCase moviesCases[] = {
    {{1366, 768}, true, "1366 / 768 lies just above 16:9"},
    {{2560, 1080}, true, "21:9"},
    {{3440, 1440}, true, "21:9"},
    {{1920, 1080}, false, "exactly 16:9"},
    {{2560, 1440}, false, "exactly 16:9"},
    {{3840, 2160}, false, "exactly 16:9"},
    {{1920, 1200}, false, "16:10 is narrower"},
    {{0, 0}, false, "no resolution reported yet: the load value 16:9"},
};

class MoviesRax : public DisplayMetrics, public testing::WithParamInterface<MoviesCase>
{
};

TEST_P(MoviesRax, Becomes100OnlyWiderThan16By9)
{
    const MoviesCase& c = GetParam();
    SetDisplay(c.display);
    HookContext ctx = FilledContext();
    // Writing only the low 32 bits would leave 0xFFFFFFFF00000064 and fail the comparison.
    ctx.rax = 0xFFFFFFFF00000037ull; // upper bits that 100 must clear
    const HookContext before = ctx;
    MoviesCallback(ctx);
    EXPECT_EQ(ctx.rax, c.replaced ? 100u : 0xFFFFFFFF00000037ull) << c.why;
    ExpectUnchangedOutside(before, ctx, offsetof(HookContext, rax), sizeof(ctx.rax));
}

INSTANTIATE_TEST_SUITE_P(Displays, MoviesRax, testing::ValuesIn(moviesCases));
} // namespace
