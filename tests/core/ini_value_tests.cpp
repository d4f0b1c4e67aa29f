// Which value texts read as a flag, an integer or a float, and as what.
#include "core/ini.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace
{
// Turns ReadValue's result and output parameter into one optional, so a table row can expect a
// refusal or a value in the same field. T cannot be deduced from the text and must be named by the
// caller.
template <typename T> std::optional<T> Read(const std::string& text)
{
    T value{};
    if (!ReadValue(text, value)) return std::nullopt;
    return value;
}

template <typename T> struct ValueCase
{
    // A plain C string ends at its first NUL, so texts with NUL bytes have a test of their own
    // below.
    const char* text;
    std::optional<T> expected; // nullopt: does not read
    const char* reason;
};

// nullopt_t converts to an optional of any type, so one name serves the flag, integer and float
// tables.
const std::nullopt_t kNo = std::nullopt;

// White space around the word is skipped; what is left must be exactly "true" or "false".
const ValueCase<bool> kFlagCases[] = {
    {"true", true, "lower-case word"},
    {"false", false, "lower-case word"},
    {"true  \t", true, "trailing white space is fine"},
    {" false", false, "leading white space is fine"},
    {"1", kNo, "no numbers"},
    {"0", kNo, "no numbers"},
    {"True", kNo, "case matters"},
    {"TRUE", kNo, "case matters"},
    {"yes", kNo, "no other words"},
    {"tru", kNo, "a prefix is not the word"},
    {"truex", kNo, "trailing text"},
    {"true false", kNo, "a second word"},
    {"true # x", kNo, "# starts no comment"},
    {"true ; x", kNo, "comments are stripped by the reader, not here"},
    {"", kNo, "empty"},
};

// The whole text must be one number: "60fps" is refused, not read as 60. Values out of range are
// refused too, neither wrapped nor clamped: 2147483647 reads, 2147483648 does not. At most one
// sign is taken, with a digit right behind it.
const ValueCase<int> kIntegerCases[] = {
    {"0", 0, "zero"},
    {"60", 60, "plain digits"},
    {"+60", 60, "plus sign"},
    {"-1", -1, "minus sign"},
    {"-0", 0, "negative zero"},
    {"007", 7, "leading zeros"},
    {"2147483647", 2147483647, "largest 32-bit value"},
    {"-2147483648", std::numeric_limits<int>::min(), "smallest 32-bit value"},
    {" 42 \t", 42, "white space around"},
    {"2147483648", kNo, "above 32 bits"},
    {"-2147483649", kNo, "below 32 bits"},
    {"99999999999999999999999", kNo, "far out of range"},
    {"0x10", kNo, "no hexadecimal"},
    {"60fps", kNo, "trailing text"},
    {"1.5", kNo, "no fraction"},
    {"1e3", kNo, "no exponent"},
    {"1 2", kNo, "two numbers"},
    {"+", kNo, "sign alone"},
    {"-", kNo, "sign alone"},
    {"+-1", kNo, "two signs"},
    {"--1", kNo, "two signs"},
    {"+ 1", kNo, "blank after the sign"},
    {"sixty", kNo, "words"},
    {"", kNo, "empty"},
};

// The two ends of the range differ: 1e39 is too large and refused, while 1e-50 is too small and
// reads as 0. Near the top, 3.4028235e38 rounds to the largest float and reads, but 3.5e38 lies
// above it. Results are compared exactly, so "0.1" must give the very float that 0.1f is.
const ValueCase<float> kFloatCases[] = {
    {"2", 2.0f, "an integer"},
    {"1.5", 1.5f, "a fraction"},
    {".5", 0.5f, "no integer part"},
    {"1.", 1.0f, "no fraction digits"},
    {"1e1", 10.0f, "an exponent"},
    {"1E1", 10.0f, "a capital exponent"},
    {"25e-1", 2.5f, "a negative exponent"},
    {"1.5e+1", 15.0f, "a signed exponent"},
    {"-0.25", -0.25f, "minus sign"},
    {"+1.5", 1.5f, "plus sign"},
    {"0.1", 0.1f, "the nearest float to 0.1"},
    {"3.4028235e38", std::numeric_limits<float>::max(), "largest float"},
    {" 1.5 \t", 1.5f, "white space around"},
    {"1,5", kNo, "a comma is no decimal mark"},
    {"0x10", kNo, "no hexadecimal"},
    {"1.5f", kNo, "trailing text"},
    {"1 .5", kNo, "two numbers"},
    {"1e", kNo, "exponent without digits"},
    {"1e+", kNo, "exponent without digits"},
    {".", kNo, "a point alone"},
    {"e5", kNo, "no digits before the exponent"},
    {"+-1", kNo, "two signs"},
    {"nan", kNo, "not a number is refused"},
    {"-nan", kNo, "not a number is refused"},
    {"inf", kNo, "infinity is refused"},
    {"-infinity", kNo, "infinity is refused"},
    {"1e39", kNo, "overflow is refused"},
    {"-1e39", kNo, "overflow is refused"},
    {"3.5e38", kNo, "just above the largest float"},
    {"1e-50", 0.0f, "too small for a float reads as zero, as a stream reads it"},
    {"1e99999999999999999999", kNo, "a huge exponent"},
    {"1e-99999999999999999999", 0.0f, "a huge negative exponent is zero"},
    {"", kNo, "empty"},
};

template <typename T> void Check(const ValueCase<T>& c)
{
    // The quotes make leading and trailing blanks of the text visible in a failure message.
    SCOPED_TRACE(std::string(c.reason) + ": \"" + c.text + "\"");
    EXPECT_EQ(Read<T>(c.text), c.expected);
}

TEST(IniValue, Flags)
{
    // Check takes its T from the row's type, so the table alone decides which kind of value is
    // read.
    for (const auto& c : kFlagCases)
        Check(c);
}

TEST(IniValue, Integers)
{
    for (const auto& c : kIntegerCases)
        Check(c);
}

TEST(IniValue, Floats)
{
    for (const auto& c : kFloatCases)
        Check(c);
}

// The sign of a zero needs its own check: -0.0f == 0.0f is true, so a comparison as in Check would
// not notice a lost minus.
TEST(IniValue, ZeroReadsAsZero)
{
    const std::optional<float> zero = Read<float>("0.0");
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0.0f);
    EXPECT_TRUE(std::signbit(*Read<float>("-0")));
}

TEST(IniValue, FailedReadLeavesTheValue)
{
    // None of the start values is zero or false, so a ReadValue that cleared its output before
    // failing would be noticed.
    int integer = 7;
    float number = 7.0f;
    bool flag = true;
    EXPECT_FALSE(ReadValue("x", integer));
    EXPECT_FALSE(ReadValue("x", number));
    EXPECT_FALSE(ReadValue("x", flag));
    EXPECT_EQ(integer, 7);
    EXPECT_EQ(number, 7.0f);
    EXPECT_TRUE(flag);
}

TEST(IniValue, NulByteIsNoWhiteSpace)
{
    using namespace std::string_literals;
    // The s suffix keeps the NUL as a fifth character. Without it the text would be plain "true",
    // which reads.
    EXPECT_EQ(Read<bool>("true\0"s), std::nullopt);
    EXPECT_EQ(Read<int>("1\0"s), std::nullopt);
    EXPECT_EQ(Read<float>("1\0"s), std::nullopt);
}
} // namespace
