#include "fixes/movies.hpp"

#include "core/settings.hpp"
#include "fixes/common.hpp"
#include "fixes/display.hpp"
#include "fixes/fixes.hpp"
#include "fixes/steps.hpp"

namespace
{
// The movie player stores eax into its state (89, 6 bytes), then moves a slot index (8B), multiplies it by
// the slot size (48 69), does a byte operation with 0 on the indexed slot (80 .. 00) and branches on the
// result (75).
constexpr StepChange kMoviesHook{ChangeKind::Hook, 0};
constexpr StepChange kMoviesChanges[] = {kMoviesHook};
constexpr PatternStep kMoviesPattern[] = {
    {"Movies", "89 ?? ?? ?? ?? ?? 8B ?? 48 69 ?? ?? ?? ?? ?? 80 ?? ?? ?? ?? ?? ?? 00 75 ??", kMoviesChanges},
};
constexpr FixStep kMoviesSteps[] = {
    {"Movies: Pattern scan failed.", kMoviesPattern, "bFixMovies", [] { return bFixMovies; }},
};
} // namespace

std::span<const FixStep> MoviesSteps()
{
    return kMoviesSteps;
}

// rax at the movie player's store: on outputs wider than 16:9 the value becomes 100, which the store and
// the code after it then use.
void MoviesCallback(HookContext& ctx)
{
    if (AspectRatio() > fNativeAspect) ctx.rax = 100;
}

void Movies()
{
    if (!bFixMovies) return;
    std::uint8_t* movies = FindAndLog(kMoviesSteps[0]);
    if (!movies) return;
    static MidFunctionHook MoviesMidHook;
    InstallHook(MoviesMidHook, kMoviesPattern[0].label, movies + kMoviesHook.offset, MoviesCallback);
}
