// How pattern text turns into tokens.
#include "memory/pattern.hpp"

#include "common/fix_patterns.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace
{
// A case holds the text, the tokens expected in order, and the reason shown when it fails; -1
// among the tokens stands for a wildcard.
struct ParseCase
{
    const char* text;
    std::vector<PatternByte> tokens;
    const char* why;
};

const ParseCase kParseCases[] = {
    {"48 8B ?? 05", {0x48, 0x8B, -1, 0x05}, "bytes and a wildcard"},
    {"48 ? 05", {0x48, -1, 0x05}, "a single ? is a wildcard too"},
    {"?? 48", {-1, 0x48}, "a leading wildcard"},
    {"48 ??", {0x48, -1}, "a trailing wildcard"},
    {"?", {-1}, "a lone ? at the very end"},
    {"e8 Ab cD EF", {0xE8, 0xAB, 0xCD, 0xEF}, "hex digits of either case"},
    {"48  8B", {0x48, 0x8B}, "two spaces read like one"},
    {"48   8B", {0x48, 0x8B}, "three spaces too"},
    {"100 48", {0x100, 0x48}, "a value above FF is kept (and never matches)"},
    {"5 0", {0x05, 0x00}, "one digit is a whole token"},
    {"123456789ABC", {INT_MAX}, "a value too big for 32 bits stays out of byte range"},
    {"", {}, "the empty text has no tokens"},
    {"48 ", {0x48}, "one trailing separator is stepped over"},
    {"??48", {-1, 0x08}, "the character after ?? is taken as a separator"},
    {"GG", {0, 0}, "no digit: value 0, and the cursor still moves on"},
};

TEST(ParsePattern, TokenRules)
{
    for (const ParseCase& c : kParseCases)
        EXPECT_EQ(ParsePattern(c.text), c.tokens) << '"' << c.text << "\": " << c.why;
}

TEST(ParsePattern, TheGamePatternsAreWellFormed)
{
    int leadingWildcards = 0;
    for (const PatternStep& p : AllFixPatterns())
    {
        const std::vector<PatternByte> tokens = ParsePattern(p.pattern);
        EXPECT_GE(tokens.size(), 19u) << p.label;
        EXPECT_LE(tokens.size(), 56u) << p.label;
        // A token above 0xFF equals no byte, so a pattern holding one could never be found in the
        // game.
        for (PatternByte t : tokens)
            EXPECT_TRUE(t >= -1 && t <= 0xFF) << p.label;
        // The comparison adds 1 or 0, which makes this a count over all patterns.
        leadingWildcards += tokens.front() == -1;
    }
    EXPECT_EQ(leadingWildcards, 1);
}
} // namespace
