// The declared fix steps: every pattern once, in the order of the log, with what each step changes.
#include "core/settings.hpp"
#include "fixes/steps.hpp"
#include "memory/pattern.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
// One step as the log shows it: a label for each of its patterns, in scan order, and a single
// failure line that the patterns share.
struct ExpectedStep
{
    std::vector<std::string> labels;
    std::string failureLine;
};

// The address lines and failure lines as the log shows them, in the order the worker runs the fixes.
const std::vector<ExpectedStep> kLogOrder = {
    {{"Intro Skip: Logos"}, "Intro Skip: Pattern scan(s) failed."},
    {{"Resolution String"}, "Resolution String: Pattern scan failed."},
    {{"Resolution List: Window", "Resolution List: Internal"}, "Resolution List: Pattern scan(s) failed."},
    {{"Current Resolution"}, "Current Resolution: Pattern scan failed."},
    {{"FOV: Cutscene Ultrawide"}, "FOV: Cutscene Ultrawide: Pattern scan failed."},
    {{"Movies"}, "Movies: Pattern scan failed."},
    {{"HUD: Objects: Realtime", "HUD: Objects: Res Change"}, "HUD: Objects: Pattern scan(s) failed."},
    {{"HUD: Size"}, "HUD: Size: Pattern scan failed."},
    {{"HUD: Mouse Input: 1", "HUD: Mouse Input: 2"}, "HUD: Mouse Input: Pattern scan(s) failed."},
    {{"LOD: Background Mesh Quality"}, "LOD: Background Mesh Quality: Pattern scan failed."},
    {{"LOD: Terrain Quality"}, "LOD: Terrain Quality: Pattern scan failed."},
    {{"LOD: Character Draw Distance"}, "LOD: Character Draw Distance: Pattern scan failed."},
    {{"LOD: Model Draw Distance: Far", "LOD: Model Draw Distance: Near"},
     "LOD: Model Draw Distance: Pattern scan(s) failed."},
    {{"LOD: Parts Draw Distance"}, "LOD: Parts Draw Distance: Pattern scan failed."},
    {{"LOD: HLOD Draw Distance"}, "LOD: HLOD Draw Distance: Pattern scan failed."},
    {{"Framerate: Menu Framegen"}, "Framerate: Menu Framegen: Pattern scan failed."},
    {{"Framerate: Frameskip"}, "Framerate: Frameskip: Pattern scan failed."},
    {{"Framerate: Dynamic FPS: Setting", "Framerate: Dynamic FPS: Target"},
     "Framerate: Dynamic FPS: Pattern scan(s) failed."},
    {{"Framerate: Menu Input"}, "Framerate: Menu Input: Pattern scan failed."},
};

TEST(FixSteps, AreListedInTheOrderOfTheLogWithTheirLabelsAndFailureLines)
{
    const std::vector<const FixStep*> steps = AllFixSteps();
    // ASSERT ends the test on a different count, so the loop can't index past the end of
    // kLogOrder.
    ASSERT_EQ(steps.size(), kLogOrder.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        std::vector<std::string> labels;
        for (const PatternStep& pattern : steps[i]->patterns)
            labels.emplace_back(pattern.label);
        // The whole list is compared, so a missing, extra or swapped pattern within a step fails
        // as well.
        EXPECT_EQ(labels, kLogOrder[i].labels) << "step " << i;
        EXPECT_EQ(steps[i]->failureLine, kLogOrder[i].failureLine) << "step " << i;
    }
}

TEST(FixSteps, EveryPatternIsWrittenOnceAndParsesIntoBytesAndWildcards)
{
    std::set<std::string> seen;
    std::size_t patterns = 0;
    for (const FixStep* step : AllFixSteps())
        for (const PatternStep& pattern : step->patterns)
        {
            ++patterns;
            // insert reports false for a text already in the set, so two steps with the same
            // pattern text fail here.
            EXPECT_TRUE(seen.insert(pattern.pattern).second) << pattern.label;
            const std::vector<PatternByte> tokens = ParsePattern(pattern.pattern);
            // The bounds hold for the patterns as they are now; a new one that is shorter or
            // longer needs them adjusted.
            EXPECT_GE(tokens.size(), 19u) << pattern.label;
            EXPECT_LE(tokens.size(), 56u) << pattern.label;
            // -1 is the wildcard, and 0 to 0xFF are literal bytes.
            for (PatternByte token : tokens)
                EXPECT_TRUE(token >= -1 && token <= 0xFF) << pattern.label;
        }
    // kLogOrder has 19 steps, five of them with two labels: 19 + 5 = 24. A new pattern needs this
    // number raised along with both tables.
    EXPECT_EQ(patterns, 24u);
}

// What each pattern's match changes, as "kind offset [width] [from target]".
std::string Describe(const PatternStep& pattern)
{
    // Builds the text piece by piece, with a comma before each change but the first. A Store at
    // offset 8, 4 wide and based on Target, becomes "store 8 w4 of target"; the width is written
    // for stores only.
    std::string text;
    for (const StepChange& change : pattern.changes)
    {
        // Indexed by the enum's value, so the names must stay in the order of ChangeKind, and a
        // new kind needs a name here or the lookup runs past the array.
        static const char* const kKinds[] = {"hook", "store", "relative", "resume"};
        text += std::string(text.empty() ? "" : ", ") + kKinds[static_cast<int>(change.kind)] + " " +
                std::to_string(change.offset);
        if (change.kind == ChangeKind::Store) text += " w" + std::to_string(change.width);
        if (change.base == ChangeBase::Target) text += " of target";
    }
    return text;
}

TEST(FixSteps, DeclareWhatEachMatchChanges)
{
    struct Case
    {
        const char* label;
        const char* changes;
    };
    // The rows follow the steps in log order, and the patterns in order within each step, because
    // they are compared by position.
    const Case kCases[] = {
        {"Intro Skip: Logos", "store 4 w1, store 31 w1"}, // two stage constants, the second past the match
        {"Resolution String", "hook 0"},
        {"Resolution List: Window", "relative 20, store 8 w4 of target, store 12 w4 of target"},
        {"Resolution List: Internal", "hook 0, hook 29"}, // the mode, then the pair after the lookup
        {"Current Resolution", "hook 0"},
        {"FOV: Cutscene Ultrawide", "hook 0, hook 63"},
        {"Movies", "hook 0"},
        {"HUD: Objects: Realtime", "hook 0"},
        {"HUD: Objects: Res Change", "hook 0"},
        {"HUD: Size", "hook 0"},
        {"HUD: Mouse Input: 1", "hook 5"}, // after the call
        {"HUD: Mouse Input: 2", "hook 5"},
        {"LOD: Background Mesh Quality", "hook 0"},
        {"LOD: Terrain Quality", "hook 0, resume 16"},
        {"LOD: Character Draw Distance", "hook 0"},
        {"LOD: Model Draw Distance: Far", "hook 3"},
        {"LOD: Model Draw Distance: Near", "hook 4"},
        {"LOD: Parts Draw Distance", "hook 2"},
        {"LOD: HLOD Draw Distance", "hook 0"},
        {"Framerate: Menu Framegen", "store 0 w2"}, // the jne becomes two nops
        {"Framerate: Frameskip", "hook 7"},
        {"Framerate: Dynamic FPS: Setting", "relative 3"},
        {"Framerate: Dynamic FPS: Target", "hook 16"},
        {"Framerate: Menu Input", "hook 0"},
    };
    // The pointers lead into the steps themselves, so the steps must outlive the vector that
    // AllFixSteps returns.
    std::vector<const PatternStep*> patterns;
    for (const FixStep* step : AllFixSteps())
        for (const PatternStep& pattern : step->patterns)
            patterns.push_back(&pattern);
    ASSERT_EQ(patterns.size(), std::size(kCases));
    for (std::size_t i = 0; i < patterns.size(); ++i)
    {
        // Compares the characters; EXPECT_EQ on two const char* would compare addresses.
        EXPECT_STREQ(patterns[i]->label, kCases[i].label);
        EXPECT_EQ(Describe(*patterns[i]), kCases[i].changes) << kCases[i].label;
    }
}

// Settings that switch the steps, restored afterwards.
class FixStepSettings : public ::testing::Test
{
  protected:
    // Runs after a failed assertion too, so a failing test doesn't pass its settings on to the
    // next one.
    void TearDown() override
    {
        bIntroSkip = intro_, bCustomResolution = resolution_, bFixFOV = fov_, bFixMovies = movies_;
        bFixHUD = hud_, fLODMultiplier = lod_, bMenuFramegen = framegen_, bDynamicFPS = dynamic_;
    }
    static void SetAll(bool on)
    {
        bIntroSkip = bCustomResolution = bFixFOV = bFixMovies = bFixHUD = bMenuFramegen = bDynamicFPS = on;
        // The LOD multiplier has no switch of its own: 1.0 counts as off, and a value above it as
        // on.
        fLODMultiplier = on ? 1.5f : 1.0f;
    }
    static std::size_t EnabledSteps()
    {
        std::size_t count = 0;
        // enabled() is asked anew on each call, so the count follows the settings as they stand at
        // that moment.
        for (const FixStep* step : AllFixSteps())
            count += step->enabled() ? 1 : 0;
        return count;
    }

  private:
    // These initialisers run when the fixture is constructed, before the test body can change a
    // setting. GoogleTest builds a new fixture for each test, so the values are read afresh each
    // time.
    bool intro_ = bIntroSkip, resolution_ = bCustomResolution, fov_ = bFixFOV, movies_ = bFixMovies;
    bool hud_ = bFixHUD, framegen_ = bMenuFramegen, dynamic_ = bDynamicFPS;
    float lod_ = fLODMultiplier;
};

TEST_F(FixStepSettings, AllOnRunsEveryStepAllOffOnlyTheCurrentResolution)
{
    SetAll(true);
    EXPECT_EQ(EnabledSteps(), kLogOrder.size());
    SetAll(false);
    EXPECT_EQ(EnabledSteps(), 1u) << "the current-resolution hook goes in whatever the settings say";
}

TEST_F(FixStepSettings, EachSettingSwitchesItsOwnSteps)
{
    struct Case
    {
        const char* settings;
        std::size_t steps;
    };
    // The counts add up to 19, the number of steps in kLogOrder, so a step with a settings text
    // not listed here would leave one of the counts short. The empty text belongs to the step that
    // no setting switches.
    const Case kCases[] = {
        {"bIntroSkip", 1},    {"bCustomResolution", 2}, {"bFixFOV", 1},
        {"bFixMovies", 1},    {"bFixHUD", 3},           {"fLODMultiplier > 1", 6},
        {"bMenuFramegen", 1}, {"bDynamicFPS", 3},       {"", 1},
    };
    for (const Case& c : kCases)
    {
        std::size_t count = 0;
        for (const FixStep* step : AllFixSteps())
            count += std::string(step->settings) == c.settings ? 1 : 0;
        EXPECT_EQ(count, c.steps) << c.settings;
    }
    SetAll(false);
    fLODMultiplier = 1.0f; // exactly the game's own distances: no LOD step
    EXPECT_EQ(EnabledSteps(), 1u);
    fLODMultiplier = 1.01f;
    // Six LOD steps and the one that is always on. The smallest step above 1.0 is enough, as the
    // limit itself is excluded.
    EXPECT_EQ(EnabledSteps(), 7u);
    // Back to 1.0 first, or the six LOD steps would be counted again: what remains is three
    // bDynamicFPS steps and the one always on, 3 + 1 = 4.
    fLODMultiplier = 1.0f;
    bDynamicFPS = true;
    EXPECT_EQ(EnabledSteps(), 4u);
}
} // namespace
